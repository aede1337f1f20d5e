// WinUSB on Linux: the calls of platform/common/usb_calls/winusb_interface.h over the device
// that a device file handle (CreateFileW on an interface path) holds.

#include <memory>

#include "platform/common/usb_calls/winusb_interface.h"
#include "platform/linux/device_file.h"
#include "platform/winusb_calls.h"

// Only a handle whose object is a platform::DeviceFile is accepted; any other gives FALSE without
// calling InitializeWinUsb. The interface handle is made from the device that the file holds.
BOOL WinUsb_Initialize(HANDLE deviceHandle, WINUSB_INTERFACE_HANDLE* interfaceHandle) {
    const auto file = platform::ObjectFromHandleAs<platform::DeviceFile>(deviceHandle);
    if (!file) return FALSE;
    return platform::InitializeWinUsb(file->Device(), interfaceHandle);
}

BOOL WinUsb_Free(WINUSB_INTERFACE_HANDLE interfaceHandle) {
    return platform::FreeWinUsb(interfaceHandle);
}

// This and the other calls that take an interface handle forward it as is; of these calls, only
// Initialize needs the device file handle.
BOOL WinUsb_GetDescriptor(WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR descriptorType,
                          UCHAR index, USHORT languageId, UCHAR* buffer, ULONG bufferLength,
                          ULONG* lengthTransferred) {
    return platform::GetWinUsbDescriptor(interfaceHandle, descriptorType, index, languageId, buffer,
                                         bufferLength, lengthTransferred);
}

BOOL WinUsb_SetPipePolicy(WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR pipeId, ULONG policyType,
                          ULONG valueLength, PVOID value) {
    return platform::SetWinUsbPipePolicy(interfaceHandle, pipeId, policyType, valueLength, value);
}

BOOL WinUsb_ReadPipe(WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR pipeId, UCHAR* buffer,
                     ULONG bufferLength, ULONG* lengthTransferred, LPOVERLAPPED overlapped) {
    // Only whether an OVERLAPPED was given is passed on, as a flag; the structure itself is not
    // handed to ReadWinUsbPipe.
    return platform::ReadWinUsbPipe(interfaceHandle, pipeId, buffer, bufferLength,
                                    lengthTransferred, overlapped != nullptr);
}

BOOL WinUsb_WritePipe(WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR pipeId, const UCHAR* buffer,
                      ULONG bufferLength, ULONG* lengthTransferred, LPOVERLAPPED overlapped) {
    // As with reads, the OVERLAPPED is reduced to a flag before the call.
    return platform::WriteWinUsbPipe(interfaceHandle, pipeId, buffer, bufferLength,
                                     lengthTransferred, overlapped != nullptr);
}
