#pragma once
// One WinUSB interface over a device that a USB host opened, and what the WinUSB calls do with
// it once its handle is found. The Linux body's WinUSB and, on Windows, the tests' fake behind
// the SDK's WinUSB both answer with these, so the two cannot drift apart; each keeps its own
// handle table.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "platform/usb_hosts/usb_host.h"
#include "platform/winusb.h"

namespace platform {

class WinUsbInterface {
  public:
    explicit WinUsbInterface(std::shared_ptr<UsbHostDevice> device) : device_(std::move(device)) {}

    UsbHostDevice& Device() const { return *device_; }
    void SetTimeout(UCHAR pipeId, std::uint32_t milliseconds);
    // 0 (no limit) for a pipe whose time limit was never set, as on a fresh WinUSB interface.
    std::uint32_t Timeout(UCHAR pipeId) const;

  private:
    std::shared_ptr<UsbHostDevice> device_;
    mutable std::mutex lock_;
    std::map<UCHAR, std::uint32_t> timeouts_;
};

// The bodies of WinUsb_GetDescriptor, WinUsb_SetPipePolicy, WinUsb_ReadPipe and
// WinUsb_WritePipe. Each returns the call's Windows error (ERROR_SUCCESS on success) and puts
// what moved into *lengthTransferred, when given, also on failure.
DWORD GetInterfaceDescriptor(const WinUsbInterface& usb, UCHAR type, UCHAR index, USHORT languageId,
                             UCHAR* buffer, ULONG bufferLength, ULONG* lengthTransferred);
DWORD SetInterfacePipePolicy(WinUsbInterface& usb, UCHAR pipeId, ULONG policyType,
                             ULONG valueLength, const void* value);
DWORD ReadInterfacePipe(const WinUsbInterface& usb, UCHAR pipeId, UCHAR* buffer, ULONG bufferLength,
                        ULONG* lengthTransferred, bool overlapped);
DWORD WriteInterfacePipe(const WinUsbInterface& usb, UCHAR pipeId, const UCHAR* buffer,
                         ULONG bufferLength, ULONG* lengthTransferred, bool overlapped);

}  // namespace platform
