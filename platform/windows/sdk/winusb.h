#pragma once
// WinUSB on Windows: the SDK (winusb.dll through libwinusb.a), plus a const buffer for writes.

#include "platform/windows/sdk/sdk.h"

#include <winusb.h>

// The SDK takes the buffer of a write as non-const although WinUSB only reads it.
inline BOOL WinUsb_WritePipe(WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR pipeId,
                             const UCHAR* buffer, ULONG bufferLength, ULONG* lengthTransferred,
                             LPOVERLAPPED overlapped) {
    return ::WinUsb_WritePipe(interfaceHandle, pipeId, const_cast<UCHAR*>(buffer), bufferLength,
                              lengthTransferred, overlapped);
}
