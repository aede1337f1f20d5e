#include "platform/device_path_text.h"

#include "platform/printable_text.h"
#include "platform/usb_hosts/interface_path.h"

namespace platform {

std::string DescribeDevicePath(std::u16string_view path) {
    const InstanceParts parts = ParseInstance(path);
    switch (parts.kind) {
        case InstanceParts::Kind::Serial:
            return "serial number " + PrintableText(parts.first);
        case InstanceParts::Kind::Port:
            return "USB port " + PrintableText(parts.first);
        case InstanceParts::Kind::UsbIp:
            // Both are the server's words (its address as the user gave it, the bus id as it
            // sent it).
            return "USB/IP server " + PrintableText(parts.first) + ", bus id " +
                   PrintableText(parts.second);
        case InstanceParts::Kind::Other:
#ifdef _WIN32
            // Windows names a device by its serial number where it has one; its own made-up
            // instance ids hold '&'.
            if (parts.first.find('&') == std::string::npos)
                return "serial number " + PrintableText(parts.first);
#endif
            return {};
        case InstanceParts::Kind::None:
            break;
    }
    return {};
}

}  // namespace platform
