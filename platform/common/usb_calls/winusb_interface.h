#pragma once
// WinUSB over a device that a USB host opened. The Linux body's WinUSB and, on Windows, the
// tests' fake behind the SDK's WinUSB both answer with these calls, so the two cannot drift
// apart.

#include <memory>

#include "platform/usb_host/usb_host.h"
#include "platform/winusb_calls.h"

namespace platform {

// The WinUSB calls on an interface handle, handle table included: each sets the last error as
// its namesake does and returns TRUE or FALSE. *lengthTransferred, when given, gets what moved,
// also on failure.

// WinUsb_Initialize over the device that a device file handle holds; the caller resolves the
// handle (ERROR_INVALID_HANDLE when it is none of its device files).
BOOL InitializeWinUsb(std::shared_ptr<UsbHostDevice> device, void** interfaceHandle);
BOOL FreeWinUsb(void* interfaceHandle);
BOOL GetWinUsbDescriptor(void* interfaceHandle, UCHAR type, UCHAR index, USHORT languageId,
                         UCHAR* buffer, ULONG bufferLength, ULONG* lengthTransferred);
// Only the time limit of a data pipe is modelled: any other policy would promise what does
// not happen.
BOOL SetWinUsbPipePolicy(void* interfaceHandle, UCHAR pipeId, ULONG policyType, ULONG valueLength,
                         const void* value);
// Every transfer is synchronous: an OVERLAPPED gives ERROR_NOT_SUPPORTED.
BOOL ReadWinUsbPipe(void* interfaceHandle, UCHAR pipeId, UCHAR* buffer, ULONG bufferLength,
                    ULONG* lengthTransferred, bool overlapped);
BOOL WriteWinUsbPipe(void* interfaceHandle, UCHAR pipeId, const UCHAR* buffer, ULONG bufferLength,
                     ULONG* lengthTransferred, bool overlapped);

}  // namespace platform
