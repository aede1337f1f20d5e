#pragma once
// The device interface class our devices register under, and the paths that SetupAPI hands out
// for the interfaces the USB hosts report, written once: how a path is formed around a host's
// instance (instance_names.h), parsed back and matched.

#include <string>
#include <string_view>

#include "platform/usb_host/instance_names.h"
#include "platform/usb_host/usb_host.h"
#include "platform/windows_types.h"

namespace platform {

// The class that the device's driver package registers its interface under. The tool has its
// own copy; this one stands for the registration on the machine.
extern const GUID DEVICE_INTERFACE_CLASS_GUID;

// False for an interface whose path would not split back into its tokens: an empty instance,
// one with "#", "\", upper case, blanks or non-ASCII, or an interface number outside 0-255.
// Such an interface is enumerated but cannot be queried or opened.
bool HasValidPath(const UsbInterfaceInfo& info);

// "\\?\usb#vid_1d7c&pid_02b4[&mi_NN]#<instance>#{5e0d2a71-8b3c-4f19-a6d2-0c93e17b4a58}"
std::u16string InterfacePath(const UsbInterfaceInfo& info);

// "\\?\usb#", the start of every device interface path, ASCII case ignored.
bool LooksLikeInterfacePath(std::u16string_view path);
// Whether two paths name the same interface: ASCII case is ignored, as Windows does.
bool SameInterfacePath(std::u16string_view a, std::u16string_view b);

// The instance part of a path ("" when the path has none), in lower case as the paths are formed.
std::string InstanceInPath(std::u16string_view path);
// What the instance part of a path says (ParseInstanceName); Kind::None for a path without one.
InstanceParts ParseInstance(std::u16string_view path);

}  // namespace platform
