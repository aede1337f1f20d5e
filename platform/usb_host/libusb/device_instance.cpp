#include "platform/usb_host/libusb/device_instance.h"

#include <fstream>
#include <iterator>

#include "platform/usb_host/instance_names.h"

namespace platform::libusb {

std::string SysfsDeviceName(std::uint8_t bus, const std::vector<std::uint8_t>& ports) {
    std::string name = std::to_string(bus);
    char separator = '-';
    for (std::uint8_t port : ports) {
        name += separator;
        name += std::to_string(port);
        separator = '.';
    }
    return name;
}

std::optional<std::string> ReadKernelSerial(const std::string& sysfsDeviceName) {
    std::ifstream file("/sys/bus/usb/devices/" + sysfsDeviceName + "/serial", std::ios::binary);
    if (!file) return std::nullopt;
    // Read a little more than a valid serial can be, so an overlong one is still seen as such.
    std::string text;
    text.resize(4 * MAX_SERIAL_LENGTH);
    file.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(file.gcount()));
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

}  // namespace platform::libusb
