#pragma once
#include <memory>

#include "platform/usb_host/usb_host.h"

namespace platform::usbip {

// The USB/IP client backend over the servers named in USBIP_SERVERS ("unix:/path" or
// "host:port", comma-separated). Without the variable it reports no devices and touches
// nothing.
std::unique_ptr<UsbHost> CreateUsbIpHost();

}  // namespace platform::usbip
