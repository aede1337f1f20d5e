#include "platform/usbip/usbip_host.h"

namespace platform::usbip {
std::unique_ptr<UsbHost> CreateUsbIpHost() { return nullptr; }  // placeholder until the client lands
}  // namespace platform::usbip
