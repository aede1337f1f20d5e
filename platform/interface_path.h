#pragma once
// The device interface class our devices register under, and the rules for the paths formed
// from the interfaces the USB hosts report. Internal to the platform layer.

#include <string>
#include <string_view>

#include "platform/usb_host.h"
#include "platform/windows_types.h"

namespace platform {

// The class that the device's driver package registers its interface under. The tool has its
// own copy; this one stands for the registration on the machine.
extern const GUID kDeviceInterfaceClassGuid;

// False for an interface whose path would not split back into its tokens: an empty instance,
// one with "#", "\", upper case, blanks or non-ASCII, or an interface number outside 0-255.
// Such an interface is enumerated but cannot be queried or opened.
bool HasValidPath(const UsbInterfaceInfo& info);

// "\\?\usb#", the start of every device interface path, ASCII case ignored.
bool LooksLikeInterfacePath(std::u16string_view path);

}  // namespace platform
