// A Run on a device named by its path (--device), against the fake USB host: it opens that
// device and no other, other devices attached beside it do not refuse the job, and its own
// unplugging after the open still does. Its own program: the connection outlives Run, and the
// last row leaves it open.

#include <gtest/gtest.h>

#include <QDir>
#include <QStringList>
#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "app/level_corr_reader.h"
#include "tests/support/answering_device.h"
#include "tests/support/fake_usb_host.h"
#include "tests/support/stdout_capture.h"
#include "tests/support/temp_dir.h"
#include "wire/device_protocol.h"

namespace {

using pxtest::FakeUsbDevice;
using pxtest::FakeUsbHost;
using pxtest::ScopedUsbHosts;
using wire::device::PRODUCT_ID;
using wire::device::VENDOR_ID;

const char NOT_FOUND[] = "Error: Device not found.\n";
const char NOTHING_STORED[] = "Error: The device holds no archive.\n";

std::u16string PathOf(const std::string& idsAndInstance) {
    const std::string path =
        "\\\\?\\usb#" + idsAndInstance + "#{5e0d2a71-8b3c-4f19-a6d2-0c93e17b4a58}";
    return std::u16string(path.begin(), path.end());
}

enum class Change { None, UnplugChosen, PlugOneMore };

struct ChosenCase {
    const char* name;
    std::u16string path;
    Change change;
    const char* output;  // stdout, byte for byte
    int opened;  // index of the one device opened (0 fake-0, 1 fake-1, 2 the composite), -1: none
    bool leftOpen;
};

TEST(ChosenDeviceRun, OpensTheNamedDeviceAndCountsOnlyIt) {
    pxtest::TakeOverAbandonedDriverMutex();
    std::u16string upperCase = PathOf("vid_1d7c&pid_02b4#fake-1");
    std::transform(upperCase.begin(), upperCase.end(), upperCase.begin(),
                   [](char16_t c) { return c < 0x80 ? std::toupper(c) : c; });
    const ChosenCase cases[] = {
        {"a path that names no attached device", PathOf("vid_1d7c&pid_02b4#fake-9"), Change::None,
         NOT_FOUND, -1, false},
        // Discovery never offers a composite device's interface; naming it does not get around
        // that.
        {"a composite device's interface", PathOf("vid_1d7c&pid_02b4&mi_00#fake-c"), Change::None,
         NOT_FOUND, -1, false},
        {"not a device path at all", u"fake-1", Change::None, NOT_FOUND, -1, false},
        {"the second of two", PathOf("vid_1d7c&pid_02b4#fake-1"), Change::None, NOTHING_STORED, 1,
         false},
        {"the second of two in upper case", upperCase, Change::None, NOTHING_STORED, 1, false},
        {"the second of two, a third plugged in after the open", PathOf("vid_1d7c&pid_02b4#fake-1"),
         Change::PlugOneMore, NOTHING_STORED, 1, false},
        {"the first of two, unplugged after the open", PathOf("vid_1d7c&pid_02b4#fake-0"),
         Change::UnplugChosen, "Error: The device was disconnected after it was opened.\n", 0,
         true},
    };
    for (const ChosenCase& c : cases) {
        SCOPED_TRACE(c.name);
        pxtest::TempDir sandbox;
        ASSERT_TRUE(sandbox.Made()) << sandbox.Error();
        const QString previous = QDir::currentPath();
        ASSERT_TRUE(QDir::setCurrent(sandbox.QPath()));

        FakeUsbHost host;
        ScopedUsbHosts hosts({&host});
        std::vector<FakeUsbDevice*> devices = {&host.Attach(VENDOR_ID, PRODUCT_ID, "fake-0"),
                                               &host.Attach(VENDOR_ID, PRODUCT_ID, "fake-1"),
                                               &host.Attach(VENDOR_ID, PRODUCT_ID, "fake-c", 0)};
        for (FakeUsbDevice* device : devices) {
            pxtest::AnswerCommands(*device, [&host, device, change = c.change] {
                if (change == Change::UnplugChosen) host.Detach(*device);
                if (change == Change::PlugOneMore) host.Attach(VENDOR_ID, PRODUCT_ID, "fake-late");
            });
        }

        pxtest::StdoutCapture out;
        {
            CLevelCorrReader reader;
            EXPECT_FALSE(reader.Run(c.path));
        }
        EXPECT_EQ(out.Take(), c.output);
        for (int i = 0; i < static_cast<int>(devices.size()); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(devices[i]->OpenCount(), i == c.opened ? 1 : 0);
            EXPECT_EQ(devices[i]->OpenHandles(), i == c.opened && c.leftOpen ? 1 : 0);
        }

        ASSERT_TRUE(QDir::setCurrent(previous));
        EXPECT_EQ(
            QDir(sandbox.QPath())
                .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
            QStringList());
    }
}

}  // namespace
