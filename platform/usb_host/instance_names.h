#pragma once
// How the USB hosts name what they list, written once for every backend: which interfaces of a
// device are shown, and the instance part of their paths (UsbInterfaceInfo::instance), formed,
// escaped and parsed back. The path around an instance is the Windows calls' (interface_path.h
// in common/usb_calls/).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// One interface of a device as Windows shows it: a function the tool may open.
struct ShownInterface {
    std::size_t index;  // its position in the configuration's list of interfaces
    bool namedInPath;   // the device was split into its interfaces: the path says "&mi_NN"
};

// Which interfaces of a device Windows shows to this tool. Windows splits a device into its
// interfaces only when it has several and leaves their classes to them (device class 0x00, or
// 0xEF with interface association descriptors); any other device is one function, driven
// through its first interface. Of what is shown, only vendor-specific interfaces (class 0xFF)
// are this tool's. `interfaceClasses` holds each interface's class in configuration order.
// Both USB host backends list devices by this one rule, so a device gets the same path
// whichever of them sees it.
std::vector<ShownInterface> VendorInterfacesShown(
    std::uint8_t deviceClass, const std::vector<std::uint8_t>& interfaceClasses);

// A USB string descriptor, a serial number among them, holds at most 126 UTF-16 units.
constexpr std::size_t MAX_SERIAL_LENGTH = 126;

// "libusb&sn&<serial in lower case>", or nothing when the serial cannot name the device in a
// path: empty, longer than a string descriptor (126 units), or holding a character outside
// printable ASCII, a blank, or one of '#', ',', '/', '\'.
std::optional<std::string> SerialInstance(std::string_view serial);
// "libusb&port&<bus>-<port>.<port>...", from the kernel's name for the device's place.
std::string PortInstance(std::string_view sysfsDeviceName);
// "usbip&<server>&<busid>", each part escaped ([a-z0-9.-] kept, every other byte as "_xx") so
// that the result is lower-case ASCII without '#' and two different pairs never share a name.
std::string UsbIpInstance(std::string_view serverEntry, std::string_view busid);

// The server entry and bus id of a "usbip&<server>&<busid>" instance, unescaped; false for an
// instance of another form.
bool ParseUsbIpInstance(std::string_view instance, std::string* server, std::string* busid);

// What an instance says, parsed back: which of the forms above it has and its parts (the USB/IP
// ones unescaped). Kind::None for an instance of no such form.
struct InstanceParts {
    enum class Kind { None, Serial, Port, UsbIp, Other };
    Kind kind = Kind::None;
    std::string first;   // the serial number, the port, the USB/IP server; Other: the instance
    std::string second;  // the USB/IP bus id
};
InstanceParts ParseInstanceName(std::string_view instance);

}  // namespace platform
