// The paths that SetupAPI hands out for the interfaces the USB hosts report.

#include "platform/common/usb_calls/interface_path.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using platform::HasValidPath;
using platform::InterfacePath;
using platform::UsbInterfaceInfo;

// Every interface number a device can have is named in a path, "mi_00" to "mi_ff"; -1 names the
// device itself; anything else forms no path.
TEST(InterfacePath, NamesEveryInterfaceNumberAUsbDeviceCanHave) {
    struct Row {
        int compositeInterface;
        bool valid;
        const char* ids;
    };
    const Row rows[] = {
        {-1, true, "vid_1d7c&pid_02b4#"},
        {0, true, "vid_1d7c&pid_02b4&mi_00#"},
        {255, true, "vid_1d7c&pid_02b4&mi_ff#"},
        {256, false, ""},
        {-2, false, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.compositeInterface);
        const UsbInterfaceInfo info{0x1d7c, 0x02b4, "libusb&sn&k31a0042", row.compositeInterface};
        EXPECT_EQ(HasValidPath(info), row.valid);
        if (row.valid) {
            const std::u16string path = InterfacePath(info);
            EXPECT_NE(path.find(std::u16string(row.ids,
                                               row.ids + std::char_traits<char>::length(row.ids))),
                      std::u16string::npos);
        }
    }
}

}  // namespace
