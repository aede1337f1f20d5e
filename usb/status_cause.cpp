#include "usb/status_cause.h"

#include "platform/kernel32.h"
#include "usb/usb_device.h"

namespace TqUsb {
namespace {

constexpr std::int32_t Raw(DWORD code) { return static_cast<std::int32_t>(code); }
// As HRESULT_FROM_WIN32 converts a positive code; spelled out, as the SDK's own is no constant
// expression.
constexpr std::int32_t FromOpen(DWORD code) {
    return static_cast<std::int32_t>((code & 0xFFFFu) | 0x80070000u);
}

}  // namespace

StatusCause CauseOfStatus(std::int32_t status) {
    switch (status) {
        case Raw(ERROR_SEM_TIMEOUT):
            return StatusCause::StoppedAnswering;
        // A transfer on a handle whose device is gone: "not connected" from the USB stack,
        // "file not found" where the device's node vanished under the open handle.
        case Raw(ERROR_DEVICE_NOT_CONNECTED):
        case Raw(ERROR_FILE_NOT_FOUND):
            return StatusCause::Unplugged;
        // Only Open converts codes, and enumeration works without access: a device that is
        // found but refused is one this user may not open.
        case FromOpen(ERROR_ACCESS_DENIED):
            return StatusCause::NoAccess;
        case CUsbDevice::STATUS_VERSION_TOO_OLD:
            return StatusCause::ProtocolTooOld;
        case CUsbDevice::STATUS_BAD_ANSWER:
            return StatusCause::BadAnswer;
        case CUsbDevice::STATUS_CANCELLED:
            return StatusCause::Cancelled;
        default:
            return StatusCause::Unnamed;
    }
}

}  // namespace TqUsb
