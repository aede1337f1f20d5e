#pragma once
// libusb's error codes in Windows terms, so every backend reports failures the same way.

#include "platform/windows_types.h"

// LIBUSB_SUCCESS and any positive value (a byte count) give ERROR_SUCCESS; unknown codes give
// ERROR_GEN_FAILURE.
DWORD WinErrorFromLibUsb(int libusbError);
