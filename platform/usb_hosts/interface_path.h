#pragma once
// The device interface class our devices register under, and the rules for the paths formed
// from the interfaces the USB hosts report. Internal to the platform layer.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/usb_hosts/usb_host.h"
#include "platform/windows_types.h"

namespace platform {

// The class that the device's driver package registers its interface under. The tool has its
// own copy; this one stands for the registration on the machine.
extern const GUID kDeviceInterfaceClassGuid;

// False for an interface whose path would not split back into its tokens: an empty instance,
// one with "#", "\", upper case, blanks or non-ASCII, or an interface number outside 0-255.
// Such an interface is enumerated but cannot be queried or opened.
bool HasValidPath(const UsbInterfaceInfo& info);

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

// "\\?\usb#", the start of every device interface path, ASCII case ignored.
bool LooksLikeInterfacePath(std::u16string_view path);

}  // namespace platform
