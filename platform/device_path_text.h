#pragma once
// What a device interface path says about its device, in words for a person: the serial
// number, the USB port, or the USB/IP server and bus id that its instance part carries.

#include <string>
#include <string_view>

namespace platform {

// "serial number sim00001", "USB port 1-2.3", "USB/IP server unix:/run/sim.sock, bus id 1-1";
// empty when the path names its device in no such way. Paths are lower case, so a serial
// number is shown in lower case too.
std::string DescribeDevicePath(std::u16string_view path);

// A device path as --list prints it, which --device takes back: the path itself while it holds
// nothing that needs escaping ("\\?\usb#..." as it is, its backslashes included), else the
// whole path escaped as PrintableText escapes outside text, its backslashes doubled, so that
// an escape in it cannot be forged. Printed paths of the two forms never look alike: every
// device path starts with "\\?\", which the escaped form writes "\\\\?\\".
std::string PrintableDevicePath(std::u16string_view path);
// The path that a printed path stands for: PrintableDevicePath undone for an escaped one, any
// other text as it is.
std::u16string DevicePathFromPrinted(std::u16string_view printed);

}  // namespace platform
