#pragma once
// WinUSB stand-ins over the USB host backend that opened the device handle.
// On Windows: the SDK, with an adapter for the const buffer of a write. Named apart from the
// SDK's <winusb.h>, which that adapter includes.

#ifdef _WIN32
#include "platform/sdk/winusb.h"
#else

#include "platform/last_error.h"
#include "platform/windows_types.h"

// The SDK's own names.
// NOLINTBEGIN(readability-identifier-naming)
using WINUSB_INTERFACE_HANDLE = void*;

constexpr UCHAR USB_DEVICE_DESCRIPTOR_TYPE = 0x01;
constexpr ULONG PIPE_TRANSFER_TIMEOUT = 0x03;

struct OVERLAPPED;
using LPOVERLAPPED = OVERLAPPED*;

BOOL WinUsb_Initialize(HANDLE deviceHandle, WINUSB_INTERFACE_HANDLE* interfaceHandle);
BOOL WinUsb_Free(WINUSB_INTERFACE_HANDLE interfaceHandle);
BOOL WinUsb_GetDescriptor(WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR descriptorType,
                          UCHAR index, USHORT languageId, UCHAR* buffer, ULONG bufferLength,
                          ULONG* lengthTransferred);
BOOL WinUsb_SetPipePolicy(WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR pipeId, ULONG policyType,
                          ULONG valueLength, PVOID value);
BOOL WinUsb_ReadPipe(WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR pipeId, UCHAR* buffer,
                     ULONG bufferLength, ULONG* lengthTransferred, LPOVERLAPPED overlapped);
BOOL WinUsb_WritePipe(WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR pipeId, const UCHAR* buffer,
                      ULONG bufferLength, ULONG* lengthTransferred, LPOVERLAPPED overlapped);
// NOLINTEND(readability-identifier-naming)

#endif  // _WIN32
