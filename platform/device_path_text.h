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

}  // namespace platform
