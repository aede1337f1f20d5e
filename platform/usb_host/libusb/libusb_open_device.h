#pragma once
// One claimed vendor-specific interface of a device on this machine's USB.

#include <cstdint>
#include <memory>

#include "platform/usb_host/libusb/libusb_handles.h"
#include "platform/usb_host/usb_host.h"

namespace platform::libusb {

class LibUsbOpenDevice final : public UsbHostDevice {
  public:
    // Opens `device` and claims interface `interfaceNumber`. A device unplugged since the scan
    // gives ERROR_FILE_NOT_FOUND; a node the user may not open, ERROR_ACCESS_DENIED.
    static DWORD Open(ContextPtr context, libusb_device* device, int interfaceNumber,
                      std::unique_ptr<UsbHostDevice>* opened);

    DWORD GetDescriptor(std::uint8_t type, std::uint8_t index, std::uint16_t languageId,
                        std::uint8_t* buffer, std::uint32_t length,
                        std::uint32_t* transferred) override;
    DWORD BulkOut(std::uint8_t endpoint, const std::uint8_t* buffer, std::uint32_t length,
                  std::uint32_t timeoutMs, std::uint32_t* transferred) override;
    DWORD BulkIn(std::uint8_t endpoint, std::uint8_t* buffer, std::uint32_t length,
                 std::uint32_t timeoutMs, std::uint32_t* transferred) override;

  private:
    LibUsbOpenDevice(ContextPtr context, HandlePtr handle, ClaimedInterface claim);

    DWORD BulkInPieces(std::uint8_t endpoint, std::uint8_t* buffer, std::uint32_t length,
                       std::uint32_t timeoutMs, std::uint32_t* transferred);
    DWORD Finish(std::uint8_t endpoint, int rc, std::uint32_t length, int moved,
                 std::uint32_t* transferred);
    // After a transfer error: whether the device left the bus (within a second).
    bool LeftTheBus();

    // Declared in this order so that they go in reverse: interface, handle, then context.
    ContextPtr context;
    HandlePtr handle;
    ClaimedInterface claim;
};

}  // namespace platform::libusb
