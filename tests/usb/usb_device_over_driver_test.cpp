// The device connection over the real WinUSB driver and discovery, with the platform's fake
// USB host standing in for the device: the whole usb layer as the application uses it.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "platform/last_error.h"
#include "tests/support/fake_usb_host.h"
#include "tests/support/scripted_usb.h"
#include "tests/support/stdout_capture.h"
#include "usb/device_discovery.h"
#include "usb/usb_device.h"
#include "wire/device_protocol.h"

namespace {

using pxtest::Bytes;
using pxtest::FakeUsbDevice;
using pxtest::FakeUsbHost;
using pxtest::Le32s;
using pxtest::ScopedUsbHosts;
using pxtest::StdoutCapture;
using TqUsb::CUsbDevice;
namespace dw = wire::device;

// A device that answers the three commands: version `version`, the status acknowledgement,
// and memory whose byte at address a is Pattern(..)[a].
void AnswerCommands(FakeUsbDevice& device, std::uint32_t version) {
    device.OnBulkOut([&device, version](const Bytes& sent) {
        auto field = [&sent](std::size_t i) {
            return static_cast<std::uint32_t>(sent[4 * i]) | sent[4 * i + 1] << 8 |
                   sent[4 * i + 2] << 16 | static_cast<std::uint32_t>(sent[4 * i + 3]) << 24;
        };
        if (sent.size() == 8 && field(0) == dw::CMD_VERSION) {
            device.QueueIn(Le32s({dw::VERSION_ECHO, version}));
        } else if (sent.size() == 8 && field(0) == dw::CMD_STATUS) {
            device.QueueIn(Le32s({dw::STATUS_ACK}));
        } else if (sent.size() == 12 && field(0) == dw::CMD_READ_MEMORY) {
            Bytes data(field(2));
            for (std::size_t i = 0; i < data.size(); ++i)
                data[i] = static_cast<std::uint8_t>((field(1) + i) * 7u);
            device.QueueIn(std::move(data));
        }
    });
}

class UsbDeviceOverDriverTest : public ::testing::Test {
  protected:
    FakeUsbHost host;
    ScopedUsbHosts hosts{{&host}};
};

TEST_F(UsbDeviceOverDriverTest, OpensTheOnlyDeviceAndReadsMemoryInChunks) {
    FakeUsbDevice& device = host.Attach(0x1d7c, 0x02b4, "fake-1");
    AnswerCommands(device, 4);
    CUsbDevice connection;
    StdoutCapture out;

    ASSERT_EQ(connection.Open(u""), 0);
    EXPECT_EQ(connection.DevicePath(), device.Path());
    EXPECT_EQ(connection.Version(), 4u);

    const std::uint32_t length = dw::MAX_CHUNK + 100;
    Bytes buffer(length);
    EXPECT_EQ(connection.ReadMemory(0x20018, length, buffer.data()), 0);
    for (std::size_t i = 0; i < length; i += 4099)
        ASSERT_EQ(buffer[i], static_cast<std::uint8_t>((0x20018 + i) * 7u)) << i;
    EXPECT_EQ(buffer[length - 1], static_cast<std::uint8_t>((0x20018 + length - 1) * 7u));
    EXPECT_EQ(connection.Close(), 0);

    const std::vector<Bytes> expected = {
        Le32s({2, 0}),
        Le32s({9, 2}),
        Le32s({3, 0x20018, dw::MAX_CHUNK}),
        Le32s({3, 0x20018 + dw::MAX_CHUNK, 100}),
    };
    EXPECT_EQ(device.Written(), expected);
    EXPECT_EQ(device.InTimeouts(), std::vector<std::uint32_t>(4, 2000));
    EXPECT_EQ(device.OpenHandles(), 0);
    EXPECT_EQ(out.Take(), "");
}

// With no device or more than one the driver is asked to open the empty path, which fails;
// nothing is opened and nothing is sent.
TEST_F(UsbDeviceOverDriverTest, NoSingleDeviceMeansNotFound) {
    for (int attached : {0, 2}) {
        SCOPED_TRACE(attached);
        FakeUsbHost local;
        ScopedUsbHosts localHosts({&local});
        std::vector<FakeUsbDevice*> devices;
        for (int i = 0; i < attached; ++i)
            devices.push_back(&local.Attach(0x1d7c, 0x02b4, "fake-" + std::to_string(i)));
        CUsbDevice connection;
        StdoutCapture out;
        EXPECT_EQ(connection.Open(u""), HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND));
        EXPECT_TRUE(connection.DevicePath().empty());
        for (FakeUsbDevice* device : devices) {
            EXPECT_EQ(device->OpenCount(), 0);
            EXPECT_TRUE(device->Transfers().empty());
        }
        EXPECT_EQ(out.Take(), "");
    }
}

// Opened without a path, the connection finds its device in one look at the hosts and opens
// the device that look listed without another; the run's count after the open makes the second.
// A device unplugged between the look and the open is looked for again, and not found.
TEST_F(UsbDeviceOverDriverTest, OpenWithoutPathLooksAtTheHostsOnce) {
    FakeUsbDevice& device = host.Attach(0x1d7c, 0x02b4, "fake-1");
    AnswerCommands(device, 4);
    {
        CUsbDevice connection;
        ASSERT_EQ(connection.Open(u""), 0);
        EXPECT_EQ(host.EnumerateCount(), 1);
        EXPECT_EQ(device.OpenCount(), 1);
        EXPECT_EQ(TqUsb::GetDeviceCount(), 1);
        EXPECT_EQ(host.EnumerateCount(), 2);
        connection.Close();
    }
    // The count listed it; it goes before the open.
    host.Detach(device);
    CUsbDevice connection;
    EXPECT_EQ(connection.Open(device.Path()), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(host.EnumerateCount(), 3);
}

// A given path is opened as it is, without a search.
TEST_F(UsbDeviceOverDriverTest, GivenPathIsOpenedWithoutDiscovery) {
    host.Attach(0x1d7c, 0x02b4, "fake-1");
    const int enumerations = host.EnumerateCount();
    auto scripted = std::make_unique<pxtest::ScriptedUsb>(pxtest::OpenWithHandshake(u"x", 4));
    CUsbDevice connection(std::move(scripted));
    EXPECT_EQ(connection.Open(u"x"), 0);
    EXPECT_EQ(host.EnumerateCount(), enumerations);
}

// A silent device still opens (the handshake's failure is not Open's), but every transfer
// ends at the pipe limit and memory reads are refused.
TEST_F(UsbDeviceOverDriverTest, SilentDeviceOpensButCannotBeRead) {
    FakeUsbDevice& device = host.Attach(0x1d7c, 0x02b4, "fake-1");
    CUsbDevice connection;
    EXPECT_EQ(connection.Open(u""), 0);
    EXPECT_EQ(connection.Version(), 0u);
    Bytes buffer(16, 0xEE);
    EXPECT_EQ(connection.ReadMemory(0x20000, 16, buffer.data()),
              CUsbDevice::STATUS_VERSION_TOO_OLD);
    EXPECT_EQ(buffer, Bytes(16, 0xEE));
    EXPECT_EQ(device.Written().size(), 2u);  // version and status requests only
    EXPECT_EQ(device.UnboundedWaits(), 0);
}

// Unplugged between chunks: the read reports the driver's error, never success.
TEST_F(UsbDeviceOverDriverTest, UnplugDuringAReadIsReported) {
    FakeUsbDevice& device = host.Attach(0x1d7c, 0x02b4, "fake-1");
    AnswerCommands(device, 4);
    CUsbDevice connection;
    ASSERT_EQ(connection.Open(u""), 0);
    device.OnBulkOut([&](const Bytes&) { host.Detach(device); });
    Bytes buffer(2 * dw::MAX_CHUNK, 0xEE);
    EXPECT_EQ(connection.ReadMemory(0, 2 * dw::MAX_CHUNK, buffer.data()),
              static_cast<std::int32_t>(ERROR_DEVICE_NOT_CONNECTED));
    EXPECT_EQ(buffer, Bytes(2 * dw::MAX_CHUNK, 0xEE));
}

}  // namespace
