#pragma once
#include <memory>

#include "platform/usb_host/usb_host.h"

namespace platform::libusb {

// The backend for devices plugged into this machine, on libusb-1.0.
std::unique_ptr<UsbHost> CreateLibUsbHost();

}  // namespace platform::libusb
