// The libusb error code -> Windows error table.

#include "platform/usb_host/libusb/libusb_errors.h"

#include <libusb.h>

#include "platform/last_error.h"

DWORD WinErrorFromLibUsb(int libusbError) {
    if (libusbError >= 0) return ERROR_SUCCESS;
    switch (libusbError) {
        case LIBUSB_ERROR_ACCESS:
            return ERROR_ACCESS_DENIED;
        case LIBUSB_ERROR_NO_DEVICE:
            return ERROR_DEVICE_NOT_CONNECTED;
        case LIBUSB_ERROR_NOT_FOUND:
            return ERROR_FILE_NOT_FOUND;
        case LIBUSB_ERROR_TIMEOUT:
            return ERROR_SEM_TIMEOUT;
        case LIBUSB_ERROR_BUSY:
            return ERROR_BUSY;
        case LIBUSB_ERROR_INVALID_PARAM:
            return ERROR_INVALID_PARAMETER;
        case LIBUSB_ERROR_NO_MEM:
            return ERROR_NOT_ENOUGH_MEMORY;
        case LIBUSB_ERROR_NOT_SUPPORTED:
            return ERROR_NOT_SUPPORTED;
        case LIBUSB_ERROR_INTERRUPTED:
            return ERROR_OPERATION_ABORTED;
        // WinUSB reports a stalled pipe, babble (more bytes than the buffer holds) and other
        // device-side transfer errors all as ERROR_GEN_FAILURE.
        case LIBUSB_ERROR_PIPE:
        case LIBUSB_ERROR_OVERFLOW:
        case LIBUSB_ERROR_IO:
        default:
            return ERROR_GEN_FAILURE;
    }
}
