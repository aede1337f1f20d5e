#include "platform/libusb/libusb_host.h"

namespace platform::libusb {
std::unique_ptr<UsbHost> CreateLibUsbHost() { return nullptr; }  // placeholder until the backend lands
}  // namespace platform::libusb
