#pragma once
// The libusb-1.0 error code (LIBUSB_ERROR_*, negative) -> Windows error table of the libusb
// backend, the only code that sees libusb's codes.

#include "platform/last_error.h"

DWORD WinErrorFromLibUsb(int libusbError);
