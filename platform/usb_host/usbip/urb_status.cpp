#include "platform/usb_host/usbip/urb_status.h"

#include <cstdint>

#include "platform/last_error.h"
#include "wire/usbip_codec.h"

namespace {

namespace usbip = wire::usbip;

// The codec names the values a device model sends; these come only from other servers.
constexpr std::int32_t STATUS_ETIME = -62;
constexpr std::int32_t STATUS_EILSEQ = -84;
constexpr std::int32_t STATUS_ETIMEDOUT = -110;

struct UrbStatusRow {
    std::int32_t status;
    DWORD code;
};

// A stalled or babbling endpoint is ERROR_GEN_FAILURE, as WinUSB reports a halted pipe.
constexpr UrbStatusRow URB_STATUS_TABLE[] = {
    {usbip::STATUS_OK, ERROR_SUCCESS},
    {usbip::STATUS_EPIPE, ERROR_GEN_FAILURE},
    {usbip::STATUS_EPROTO, ERROR_GEN_FAILURE},
    {usbip::STATUS_EOVERFLOW, ERROR_GEN_FAILURE},
    {STATUS_EILSEQ, ERROR_GEN_FAILURE},
    {usbip::STATUS_EREMOTEIO, ERROR_GEN_FAILURE},
    {STATUS_ETIME, ERROR_SEM_TIMEOUT},
    {STATUS_ETIMEDOUT, ERROR_SEM_TIMEOUT},
    {usbip::STATUS_ENOENT, ERROR_OPERATION_ABORTED},
    {usbip::STATUS_ECONNRESET, ERROR_OPERATION_ABORTED},
    {usbip::STATUS_ENODEV, ERROR_DEVICE_NOT_CONNECTED},
    {usbip::STATUS_ESHUTDOWN, ERROR_DEVICE_NOT_CONNECTED},
    {usbip::STATUS_EINVAL, ERROR_INVALID_PARAMETER},
};

}  // namespace

DWORD WinErrorFromUrbStatus(std::int32_t status) {
    for (const UrbStatusRow& row : URB_STATUS_TABLE)
        if (row.status == status) return row.code;
    return ERROR_GEN_FAILURE;
}
