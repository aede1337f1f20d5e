#include <cstdint>

#include "platform/last_error.h"
#include "platform/usbip/usbip_wire.h"

namespace {

namespace wire = platform::usbip::wire;

// The codec names the values a device model sends; these come only from other servers.
constexpr std::int32_t STATUS_ETIME = -62;
constexpr std::int32_t STATUS_EILSEQ = -84;
constexpr std::int32_t STATUS_ETIMEDOUT = -110;

struct UrbStatusRow {
    std::int32_t status;
    DWORD code;
};

// A stalled or babbling endpoint is ERROR_GEN_FAILURE, as WinUSB reports a halted pipe.
constexpr UrbStatusRow kUrbStatusTable[] = {
    {wire::STATUS_OK, ERROR_SUCCESS},
    {wire::STATUS_EPIPE, ERROR_GEN_FAILURE},
    {wire::STATUS_EPROTO, ERROR_GEN_FAILURE},
    {wire::STATUS_EOVERFLOW, ERROR_GEN_FAILURE},
    {STATUS_EILSEQ, ERROR_GEN_FAILURE},
    {wire::STATUS_EREMOTEIO, ERROR_GEN_FAILURE},
    {STATUS_ETIME, ERROR_SEM_TIMEOUT},
    {STATUS_ETIMEDOUT, ERROR_SEM_TIMEOUT},
    {wire::STATUS_ENOENT, ERROR_OPERATION_ABORTED},
    {wire::STATUS_ECONNRESET, ERROR_OPERATION_ABORTED},
    {wire::STATUS_ENODEV, ERROR_DEVICE_NOT_CONNECTED},
    {wire::STATUS_ESHUTDOWN, ERROR_DEVICE_NOT_CONNECTED},
    {wire::STATUS_EINVAL, ERROR_INVALID_PARAMETER},
};

}  // namespace

DWORD WinErrorFromUrbStatus(std::int32_t status) {
    for (const UrbStatusRow& row : kUrbStatusTable)
        if (row.status == status) return row.code;
    return ERROR_GEN_FAILURE;
}
