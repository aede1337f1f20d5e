// What --list tells about a device from its interface path.

#include "platform/device_path_text.h"

#include <gtest/gtest.h>

#include <QString>
#include <string>

namespace {

TEST(DescribeDevicePath, TellsWhatTheInstanceNames) {
    struct Row {
        std::u16string path;
        std::string expected;
    };
    const std::u16string head = u"\\\\?\\usb#vid_1d7c&pid_02b4#";
    const std::u16string tail = u"#{5e0d2a71-8b3c-4f19-a6d2-0c93e17b4a58}";
    const Row rows[] = {
        {head + u"libusb&sn&k31a-0042" + tail, "serial number k31a-0042"},
        {head + u"libusb&port&3-1.4.2" + tail, "USB port 3-1.4.2"},
        {head + u"usbip&unix_3a_2frun_2f_53im.sock&1-2" + tail,
         "USB/IP server unix:/run/Sim.sock, bus id 1-2"},
        {head + u"usbip&127.0.0.1_3a3240&2-1.4" + tail,
         "USB/IP server 127.0.0.1:3240, bus id 2-1.4"},
        // A busid with '&' in it is escaped, so the server part still ends at the first '&'.
        {head + u"usbip&h_3a1&a_26b" + tail, "USB/IP server h:1, bus id a&b"},
        // What the server sent is shown, never obeyed: one device, one line, no escape sequence.
        {head + u"usbip&h_3a1&1-1_0a2-2_1b_5b2J_07_08_0d_7f" + tail,
         "USB/IP server h:1, bus id 1-1\\x0a2-2\\x1b[2J\\x07\\x08\\x0d\\x7f"},
        {head + u"usbip&h_0a_1b_3a1&b_ffc_c3_a9" + tail,
         "USB/IP server h\\x0a\\x1b:1, bus id b\\xffc\xc3\xa9"},
        // Nothing invisible or reordering reaches the terminal, and a backslash cannot forge
        // an escape.
        {head + u"usbip&h_3a1&1-_e2_80_ae1_e2_80_8b_5cx1b" + tail,
         "USB/IP server h:1, bus id 1-\\xe2\\x80\\xae1\\xe2\\x80\\x8b\\\\x1b"},
        // Paths that name their device in no way we know, or are damaged: nothing to tell.
        {head + u"usbip&h_3a1&a_2" + tail, ""},
        {head + u"usbip&h_3a1&a_zz" + tail, ""},
        {head + u"usbip&h_3a1" + tail, ""},
        {head + u"usbip&&1-1" + tail, ""},
        {head + u"libusb&sn&" + tail, ""},
        {head + u"other&thing" + tail, ""},
        {head + u"libusb&sn&\u00e9t\u00e9" + tail, ""},
        {u"\\\\?\\usb#vid_1d7c&pid_02b4#libusb&sn&x", ""},
        {u"", ""},
#ifdef _WIN32
        // Windows names a device by its serial number where it has one; the ids it makes up
        // for the others hold '&'.
        {head + u"k31a-0042" + tail, "serial number k31a-0042"},
        {head + u"6&2a3b4c5d&0&1" + tail, ""},
#else
        // Elsewhere an instance of no backend of ours tells nothing.
        {head + u"k31a-0042" + tail, ""},
#endif
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.path.begin(), row.path.end()));
        EXPECT_EQ(platform::DescribeDevicePath(row.path), row.expected);
    }
}

// --list prints a path as it is where it can, and --device takes back whatever --list printed:
// an escaped path (outside text of a system whose paths may hold anything) included.
TEST(PrintableDevicePath, RoundTripsThroughDevice) {
    struct Row {
        const char* label;
        std::u16string path;
        std::string printed;
    };
    const Row rows[] = {
        {"our own grammar", u"\\\\?\\usb#vid_1d7c&pid_02b4#usbip&h_3a1&1-1#{guid}",
         "\\\\?\\usb#vid_1d7c&pid_02b4#usbip&h_3a1&1-1#{guid}"},
        {"other scripts", u"\\\\?\\usb#vid_1d7c&pid_02b4#sn\u00e9\u6e2c#{guid}",
         "\\\\?\\usb#vid_1d7c&pid_02b4#sn\xc3\xa9\xe6\xb8\xac#{guid}"},
        {"a control", u"\\\\?\\usb#vid_1d7c&pid_02b4#a\x1b[2J#{guid}",
         "\\\\\\\\?\\\\usb#vid_1d7c&pid_02b4#a\\x1b[2J#{guid}"},
        {"an override beside a backslash", u"\\\\?\\usb#vid_1d7c&pid_02b4#a\u202e\\x1b#{guid}",
         "\\\\\\\\?\\\\usb#vid_1d7c&pid_02b4#a\\xe2\\x80\\xae\\\\x1b#{guid}"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        const std::string printed = platform::PrintableDevicePath(row.path);
        EXPECT_EQ(printed, row.printed);
        // As the shell hands it over: the command line's UTF-8 as wide text.
        const std::u16string typed = QString::fromStdString(printed).toStdU16String();
        EXPECT_EQ(platform::DevicePathFromPrinted(typed), row.path);
    }
    // Text that is no escaped path is taken as it is.
    for (const std::u16string& typed :
         {std::u16string(u"PX-K31A"), std::u16string(u"\\\\\\\\?\\\\usb#\\q"),
          std::u16string(u"\\\\?\\usb#\\x1b")})
        EXPECT_EQ(platform::DevicePathFromPrinted(typed), typed);
}

}  // namespace
