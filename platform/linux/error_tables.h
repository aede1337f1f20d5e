#pragma once
// The Linux body's tables from its systems' error codes to Windows errors: errno, libusb-1.0
// and USB/IP URB statuses. Every table of the layer is declared here, so that one place says
// what a caller above can be told.

#include <cstdint>

#include "platform/last_error.h"

// The errno -> Windows error table of the platform layer. 0 gives ERROR_SUCCESS, unknown
// values ERROR_GEN_FAILURE.
DWORD WinErrorFromErrno(int err);

// The libusb-1.0 error code (LIBUSB_ERROR_*, negative) -> Windows error table. Defined by the
// libusb backend (platform/linux/libusb/), the only code that sees libusb's codes.
DWORD WinErrorFromLibUsb(int libusbError);

// The USB/IP URB status (a Linux errno number, 0 or negative, as RET_SUBMIT carries it) ->
// Windows error table; unknown values give ERROR_GEN_FAILURE. Defined by the USB/IP backend
// (platform/linux/usbip/).
DWORD WinErrorFromUrbStatus(std::int32_t urbStatus);
