#pragma once
// How a device on this machine's USB is named in its interface path. The instance must stay the
// same whether or not the user may open the device, so it is made only from what the kernel
// shows everyone: the serial number it cached at enumeration, or the bus and port numbers.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::libusb {

// The kernel's name for the device behind these ports of this bus, e.g. "1-2.3".
std::string SysfsDeviceName(std::uint8_t bus, const std::vector<std::uint8_t>& ports);

// The serial number that the kernel read at enumeration (sysfs, readable by every user), or
// nothing when the device has none.
std::optional<std::string> ReadKernelSerial(const std::string& sysfsDeviceName);

}  // namespace platform::libusb
