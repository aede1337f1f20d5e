// Linked into px-k31a-read's own main to make the Windows tests' build of the tool: before main
// runs, one device that answers the command protocol is attached to the fake USB host behind
// SetupAPI, CreateFileW and WinUSB, so the whole run (discovery, the driver, the save through
// the file mapping, 7-Zip, the result) goes through the SDK's calls under Wine, where no real
// WinUSB device can be. The test that starts it says through the environment what the device
// holds and how it misbehaves:
//
//   PX_FAKE_ARCHIVE     a file whose bytes region 0 stores; without it the memory is all zeros
//   PX_FAKE_AT_ARCHIVE  what the device does when the archive's data is asked for:
//                         unplug     it is unplugged (the read fails as for a pulled cable)
//                         no-answer  it stops answering (the read runs out of time, and so
//                                    does every later request)
//                         hold       it creates PX_FAKE_HOLD_DIR/reached, then answers once
//                                    PX_FAKE_HOLD_DIR/release exists or the run has noted a
//                                    console control event (60 s at most), so a test can act
//                                    while the run is in the middle of its read
//                       without it, it answers.

#include <QByteArray>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QString>
#include <QThread>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "platform/console_control.h"
#include "sim/memory_image.h"
#include "tests/support/answering_device.h"
#include "tests/support/device_image.h"
#include "tests/support/fake_usb_host.h"
#include "wire/device_protocol.h"

namespace {

namespace dw = wire::device;
using pxtest::FakeUsbDevice;
using pxtest::FakeUsbHost;
using pxtest::MemoryRead;
using pxtest::ScopedUsbHosts;

constexpr int HOLD_BOUND_MS = 60000;

std::vector<std::uint8_t> ReadAll(const QString& path) {
    QFile file(path);
    if (path.isEmpty() || !file.open(QIODevice::ReadOnly)) return {};
    const QByteArray bytes = file.readAll();
    return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

// Waits until the test lets the read go on, or until an interrupt that the test sent has
// reached the run; the mark tells the test that the run got this far.
void Hold(const QString& dir) {
    QFile reached(QDir(dir).filePath(QStringLiteral("reached")));
    if (!reached.open(QIODevice::WriteOnly)) return;
    reached.close();
    QElapsedTimer clock;
    clock.start();
    while (!QFile::exists(QDir(dir).filePath(QStringLiteral("release"))) &&
           platform::ConsoleControlSignal() == 0 && clock.elapsed() < HOLD_BOUND_MS)
        QThread::msleep(20);
}

class FakeDeviceFromEnvironment {
  public:
    FakeDeviceFromEnvironment() : hosts({&host}) {
        const std::vector<std::uint8_t> archive = ReadAll(qEnvironmentVariable("PX_FAKE_ARCHIVE"));
        // The stored file at region 0's header, zeros everywhere else.
        auto memory = std::make_shared<const sim::MemoryImage>(
            REGION0.headerAddress,
            archive.empty() ? std::vector<std::uint8_t>{} : pxtest::StoredFile(archive));
        const QString atArchive = qEnvironmentVariable("PX_FAKE_AT_ARCHIVE");
        const QString holdDir = qEnvironmentVariable("PX_FAKE_HOLD_DIR");

        FakeUsbDevice& device = host.Attach(dw::VENDOR_ID, dw::PRODUCT_ID, "fake-tool");
        pxtest::AnswerCommands(
            device, [] {},
            [this, atArchive, holdDir](FakeUsbDevice& asked, std::uint32_t address,
                                       std::uint32_t /*length*/) {
                const std::uint32_t dataStart = REGION0.headerAddress + dw::HEADER_SIZE;
                const bool archiveData =
                    address >= dataStart && address < dataStart + REGION0.maxDataSize;
                if (archiveData && atArchive == QLatin1String("unplug")) {
                    host.Detach(asked);
                    return MemoryRead::Withhold;
                }
                if (archiveData && atArchive == QLatin1String("no-answer")) {
                    // From here on it answers nothing at all, as a hung device.
                    asked.OnBulkOut([](const std::vector<std::uint8_t>&) {});
                    return MemoryRead::Withhold;
                }
                if (archiveData && atArchive == QLatin1String("hold")) Hold(holdDir);
                return MemoryRead::Answer;
            },
            std::move(memory));
    }

  private:
    static constexpr dw::Region REGION0 = dw::REGIONS[0];

    FakeUsbHost host;
    ScopedUsbHosts hosts;
};

// Never destroyed: the tool's own statics (its connection among them) may still use the device
// while the process ends.
[[maybe_unused]] const FakeDeviceFromEnvironment* const FAKE_DEVICE = new FakeDeviceFromEnvironment;

}  // namespace
