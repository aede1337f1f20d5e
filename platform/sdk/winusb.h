#pragma once
// WinUSB on Windows: the SDK (winusb.dll through libwinusb.a), plus a const buffer for writes.

// sdk.h sets NOMINMAX and WIN32_LEAN_AND_MEAN before windows.h: it comes first.
// clang-format off
#include "platform/sdk/sdk.h"
#include <winusb.h>
// clang-format on

// The SDK takes the buffer of a write as non-const although WinUSB only reads it. The overload
// keeps the SDK's name.
// NOLINTNEXTLINE(readability-identifier-naming)
inline BOOL WinUsb_WritePipe(WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR pipeId,
                             const UCHAR* buffer, ULONG bufferLength, ULONG* lengthTransferred,
                             LPOVERLAPPED overlapped) {
    return ::WinUsb_WritePipe(interfaceHandle, pipeId, const_cast<UCHAR*>(buffer), bufferLength,
                              lengthTransferred, overlapped);
}
