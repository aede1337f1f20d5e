// One Run of the job against the fake USB host: what it prints for every number of devices
// found after the open, and that it closes the connection exactly when that number is not 0.

#include "app/level_corr_reader.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QStringList>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/answering_device.h"
#include "tests/support/fake_usb_host.h"
#include "tests/support/stdout_capture.h"
#include "tests/support/temp_dir.h"
#include "wire/device_protocol.h"

namespace {

using pxtest::AnswerCommands;
using pxtest::FakeCall;
using pxtest::FakeUsbDevice;
using pxtest::FakeUsbHost;
using pxtest::ScopedUsbHosts;
using pxtest::TakeOverAbandonedDriverMutex;
using wire::device::PRODUCT_ID;
using wire::device::VENDOR_ID;

// What happens to the attached devices while the device answers the status command, the last
// step of the open; the count is taken right after it.
enum class Change { None, Unplug, PlugOneMore, PlugTwoMore };

#ifdef _WIN32
// There a device that another program holds is refused with the same code: no hint.
const char* const NO_ACCESS_HINT = "";
#else
const char* const NO_ACCESS_HINT =
    "px-k31a-read: no access to the USB device; see the README's udev section or man "
    "px-k31a-read.\n";
#endif

struct RunCase {
    const char* name;
    int attached;     // devices attached before the run
    DWORD openFails;  // the error of the first device's open, or ERROR_SUCCESS
    Change change;
    const char* output;       // stdout, byte for byte
    bool opened;              // the first device was opened
    bool leftOpen;            // ... and its connection is still open after the run
    const char* errors = "";  // stderr, byte for byte
};

TEST(LevelCorrReaderRun, ClosesTheConnectionExactlyWhenDevicesWereCounted) {
    TakeOverAbandonedDriverMutex();
    // The connection outlives Run, so a connection left open would be reused by a later row:
    // the only row that leaves it open comes last.
    const RunCase cases[] = {
        {"nothing attached", 0, ERROR_SUCCESS, Change::None, "Error: Device not found.\n", false,
         false},
        {"two attached", 2, ERROR_SUCCESS, Change::None, "Error: Device not found.\n", false,
         false},
        // The device node's permissions: the line stays, and stderr says where to look.
        {"open refused for access", 1, ERROR_ACCESS_DENIED, Change::None,
         "Error: Device not found.\n", false, false, NO_ACCESS_HINT},
        {"open refused as busy", 1, ERROR_BUSY, Change::None, "Error: Device not found.\n", false,
         false},
        {"one device holding nothing", 1, ERROR_SUCCESS, Change::None,
         "Error: The device holds no archive.\n", true, false},
        {"a second one plugged in after the open", 1, ERROR_SUCCESS, Change::PlugOneMore,
         "Error: 2 devices are attached; attach exactly one.\n", true, false},
        {"two more plugged in after the open", 1, ERROR_SUCCESS, Change::PlugTwoMore,
         "Error: 3 devices are attached; attach exactly one.\n", true, false},
        {"unplugged after the open", 1, ERROR_SUCCESS, Change::Unplug,
         "Error: The device was disconnected after it was opened.\n", true, true},
    };
    for (const RunCase& c : cases) {
        SCOPED_TRACE(c.name);
        pxtest::TempDir sandbox;
        ASSERT_TRUE(sandbox.Made()) << sandbox.Error();
        const QString folder = sandbox.QChild("current");
        ASSERT_TRUE(QDir().mkdir(folder));
        const QString previous = QDir::currentPath();
        ASSERT_TRUE(QDir::setCurrent(folder));

        FakeUsbHost host;
        ScopedUsbHosts hosts({&host});
        std::vector<FakeUsbDevice*> devices;
        for (int i = 0; i < c.attached; ++i)
            devices.push_back(&host.Attach(VENDOR_ID, PRODUCT_ID, "fake-" + std::to_string(i)));
        if (c.attached == 1) {
            FakeUsbDevice& device = *devices.front();
            if (c.openFails != ERROR_SUCCESS) device.Fail(FakeCall::Open, c.openFails);
            AnswerCommands(device, [&host, &device, change = c.change] {
                if (change == Change::Unplug) host.Detach(device);
                if (change == Change::PlugOneMore || change == Change::PlugTwoMore)
                    host.Attach(VENDOR_ID, PRODUCT_ID, "fake-late-1");
                if (change == Change::PlugTwoMore)
                    host.Attach(VENDOR_ID, PRODUCT_ID, "fake-late-2");
            });
        }

        pxtest::StdoutCapture out;
        ::testing::internal::CaptureStderr();
        bool produced = true;
        {
            CLevelCorrReader reader;
            produced = reader.Run();
        }
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.errors);
        EXPECT_EQ(out.Take(), c.output);
        EXPECT_FALSE(produced);
        for (std::size_t i = 0; i < devices.size(); ++i) {
            SCOPED_TRACE(i);
            const bool opened = i == 0 && c.opened;
            EXPECT_EQ(devices[i]->OpenCount(), opened ? 1 : 0);
            EXPECT_EQ(devices[i]->OpenHandles(), opened && c.leftOpen ? 1 : 0);
        }

        ASSERT_TRUE(QDir::setCurrent(previous));
        EXPECT_EQ(QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System |
                                         QDir::NoDotAndDotDot),
                  QStringList());
        EXPECT_EQ(
            QDir(sandbox.QPath())
                .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
            QStringList{"current"});
    }
}

}  // namespace
