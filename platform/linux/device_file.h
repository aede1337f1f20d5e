#pragma once
// The kernel object behind a handle that CreateFileW returned for a device interface path.
// Internal to the platform layer.

#include <memory>

#include "platform/linux/kernel_object.h"
#include "platform/usb_host/usb_host.h"

namespace platform {

// Shares the opened device with the WinUSB interfaces made from it, so the device stays open
// until both the file handle and those interfaces are released, in either order.
class DeviceFile : public KernelObject {
  public:
    explicit DeviceFile(std::shared_ptr<UsbHostDevice> opened) : device(std::move(opened)) {}
    const std::shared_ptr<UsbHostDevice>& Device() const { return device; }

  private:
    std::shared_ptr<UsbHostDevice> device;
};

}  // namespace platform
