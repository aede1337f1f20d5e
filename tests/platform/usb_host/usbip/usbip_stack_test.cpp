// The whole USB stack (discovery, CHwAccessWinUsbDriver, CUsbDevice) over the USB/IP client
// against a real px-k31a-sim process.

#include <gtest/gtest.h>

#include <QProcess>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/last_error.h"
#include "platform/usb_host/usb_host.h"
#include "platform/usb_host/usbip/usbip_host.h"
#include "tests/platform/usb_host/usbip/memory_pattern.h"
#include "tests/platform/usb_host/usbip/scripted_server.h"
#include "tests/support/sim_process.h"
#include "tests/support/stdout_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_seams.h"
#include "tests/support/time_slack.h"
#include "usb/device_discovery.h"
#include "usb/usb_device.h"
#include "wire/device_protocol.h"

namespace {

using Clock = std::chrono::steady_clock;
using pxtest::ScopedEnv;
using pxtest::SimProcess;
using TqUsb::CUsbDevice;
namespace dw = wire::device;

constexpr const char* SERVERS = "USBIP_SERVERS";

long long MillisecondsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// A memory image of the device's full size holding the test pattern.
class PatternImage {
  public:
    PatternImage() : path(dir.QChild("image.bin").toStdString()) {
        const std::vector<std::uint8_t> bytes = pxtest::PatternBytes(0, dw::MEMORY_SIZE);
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
        ok = static_cast<bool>(out);
    }
    bool Ok() const { return ok && dir.Made(); }
    const std::string& Path() const { return path; }

  private:
    pxtest::TempDir dir;
    std::string path;
    bool ok = false;
};

// One px-k31a-sim for a test, named in USBIP_SERVERS, with the hosts limited to the USB/IP
// client so that no device of this machine joins in.
class SimFixture : public ::testing::Test {
  protected:
    void TearDown() override { platform::SetUsbHostsForTesting({}); }

    void Start(std::vector<std::string> arguments) {
        sim.reset();
        sim = std::make_unique<SimProcess>(PX_SIM_BINARY, arguments);
        ASSERT_TRUE(sim->Ready()) << sim->Error();
        env.reset();
        env = std::make_unique<ScopedEnv>(SERVERS, sim->UsbipServers().c_str());
        platform::SetUsbHostsForTesting({host.get()});
    }

    std::unique_ptr<platform::UsbHost> host = platform::usbip::CreateUsbIpHost();
    std::unique_ptr<SimProcess> sim;
    std::unique_ptr<ScopedEnv> env;
};

TEST_F(SimFixture, OpensByDiscoveryAndReadsTheWholeMemoryByteForByte) {
    PatternImage image;
    ASSERT_TRUE(image.Ok());
    Start({"--image", image.Path()});

    const std::vector<std::u16string> paths = TqUsb::FindDevicePaths();
    ASSERT_EQ(paths.size(), 1u);
    EXPECT_NE(paths[0].find(u"\\\\?\\usb#vid_1d7c&pid_02b4#usbip&unix_3a"), std::u16string::npos);

    CUsbDevice device;
    ASSERT_EQ(device.Open(u""), 0);
    EXPECT_EQ(device.DevicePath(), paths[0]);
    EXPECT_EQ(device.Version(), 4u);
    std::vector<std::uint8_t> memory(dw::MEMORY_SIZE);
    ASSERT_EQ(device.ReadMemory(0, dw::MEMORY_SIZE, memory.data()), 0);
    EXPECT_TRUE(memory == pxtest::PatternBytes(0, dw::MEMORY_SIZE));
    EXPECT_EQ(device.Close(), 0);
}

// The device never answers memory reads: each read ends at the IN pipe's 2000 ms limit, and
// the commands after it still get their own answers.
TEST_F(SimFixture, SLOW_AReadWithoutAnswerEndsAfterTheTimeLimitAndTheNextCommandIsAnswered) {
    Start({"--no-answer", "3"});
    CUsbDevice device;
    ASSERT_EQ(device.Open(u""), 0);
    std::vector<std::uint8_t> buffer(24);
    const auto start = Clock::now();
    EXPECT_EQ(device.ReadMemory(0x20000, 24, buffer.data()),
              static_cast<std::int32_t>(ERROR_SEM_TIMEOUT));
    const auto elapsed = MillisecondsSince(start);
    EXPECT_GE(elapsed, 1900);
    EXPECT_LT(elapsed, pxtest::WithSlackMs(6000));

    std::uint32_t version = 0;
    EXPECT_EQ(device.QueryVersion(&version), 0);
    EXPECT_EQ(version, 4u);
    EXPECT_EQ(device.QueryStatus(), 0);
}

TEST_F(SimFixture, AnUnplugInTheMiddleOfAChunkFailsWithAWindowsCode) {
    PatternImage image;
    ASSERT_TRUE(image.Ok());
    // The handshake's two answers come first; the cut falls inside the first memory chunk.
    Start({"--image", image.Path(), "--unplug-after", "300000"});
    CUsbDevice device;
    ASSERT_EQ(device.Open(u""), 0);
    std::vector<std::uint8_t> memory(2 * dw::MAX_CHUNK);
    // A client that waited for the rest would end at the time limit with ERROR_SEM_TIMEOUT.
    EXPECT_EQ(device.ReadMemory(0, 2 * dw::MAX_CHUNK, memory.data()),
              static_cast<std::int32_t>(ERROR_DEVICE_NOT_CONNECTED));
    EXPECT_EQ(device.ReadMemory(0, 16, memory.data()),
              static_cast<std::int32_t>(ERROR_DEVICE_NOT_CONNECTED));
}

TEST_F(SimFixture, TwoDevicesAreCountedAndNeitherIsOpened) {
    Start({"--devices", "2"});
    EXPECT_EQ(TqUsb::GetDeviceCount(), 2);
    CUsbDevice device;
    pxtest::StdoutCapture out;
    EXPECT_EQ(device.Open(u""), HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND));
    EXPECT_EQ(out.Take(), "");
    EXPECT_EQ(device.Version(), 0u);
}

// The USB/IP client lists these devices, and discovery leaves them out.
TEST_F(SimFixture, OtherIdsAndACompositeInterfaceAreNotMatched) {
    const std::vector<std::vector<std::string>> rows = {
        {"--vid", "1d7d"}, {"--pid", "02b5"}, {"--composite"}};
    for (const auto& arguments : rows) {
        SCOPED_TRACE(arguments[0]);
        Start(arguments);
        std::vector<platform::UsbInterfaceInfo> listed;
        ASSERT_EQ(host->Enumerate(&listed), ERROR_SUCCESS);
        EXPECT_FALSE(listed.empty());
        EXPECT_TRUE(TqUsb::FindDevicePaths().empty());
        EXPECT_EQ(TqUsb::GetDeviceCount(), 0);
        CUsbDevice device;
        EXPECT_NE(device.Open(u""), 0);
        sim.reset();
    }
}

TEST_F(SimFixture, AShortDescriptorFailsTheOpenWithTheDriversMessage) {
    Start({"--short-device-descriptor"});
    CUsbDevice device;
    pxtest::StdoutCapture out;
    EXPECT_EQ(device.Open(u""), 1);
    // The code is whatever the last failed call left: discovery's end of the list.
    EXPECT_EQ(out.Take(), "Open device error: 259");
    std::uint8_t byte = 0;
    EXPECT_EQ(device.ReadMemory(0, 1, &byte), CUsbDevice::STATUS_VERSION_TOO_OLD);
}

TEST_F(SimFixture, ProtocolVersionThreeRefusesMemoryReads) {
    Start({"--protocol-version", "3"});
    CUsbDevice device;
    ASSERT_EQ(device.Open(u""), 0);
    EXPECT_EQ(device.Version(), 3u);
    std::vector<std::uint8_t> buffer(24, 0xEE);
    EXPECT_EQ(device.ReadMemory(0x20000, 24, buffer.data()), CUsbDevice::STATUS_VERSION_TOO_OLD);
    EXPECT_EQ(buffer, std::vector<std::uint8_t>(24, 0xEE));
}

// Two processes import the one device and read at once, the named mutex taking turns between
// their transfers; each gets the bytes of its own range, every pass.
TEST_F(SimFixture, TwoProcessesReadingAtOnceEachGetTheirOwnBytes) {
    PatternImage image;
    ASSERT_TRUE(image.Ok());
    Start({"--image", image.Path(), "--shared"});

    const std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges = {
        {0, 8 * dw::MAX_CHUNK}, {8 * dw::MAX_CHUNK + 5, 8 * dw::MAX_CHUNK - 5}};
    std::vector<std::unique_ptr<QProcess>> readers;
    for (const auto& range : ranges) {
        auto reader = std::make_unique<QProcess>();
        reader->setReadChannel(QProcess::StandardError);
        reader->start(PX_USBIP_READER_BINARY,
                      {QString::number(range.first), QString::number(range.second), "4"});
        ASSERT_TRUE(reader->waitForStarted(pxtest::WithSlackMs(10000)));
        readers.push_back(std::move(reader));
    }
    // Both hold an imported device before either starts reading.
    for (auto& reader : readers) {
        QByteArray said;
        while (!(said += reader->readAll()).contains("opened")) {
            ASSERT_EQ(reader->state(), QProcess::Running) << "exit " << reader->exitCode();
            ASSERT_TRUE(reader->waitForReadyRead(pxtest::WithSlackMs(10000)));
        }
    }
    for (auto& reader : readers) {
        reader->write("go\n");
        ASSERT_TRUE(reader->waitForBytesWritten(10000));
    }
    for (auto& reader : readers) {
        ASSERT_TRUE(reader->waitForFinished(pxtest::WithSlackMs(60000)));
        EXPECT_EQ(reader->exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(reader->exitCode(), 0);
    }
}

}  // namespace
