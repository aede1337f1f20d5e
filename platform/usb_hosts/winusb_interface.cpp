/*
 * Carries out WinUSB descriptor, pipe policy, read and write calls on a device a USB host opened.
 * Every call checks its arguments first and only then passes the transfer to the UsbHostDevice. A
 * time limit set through the pipe policy is kept per pipe in the interface, behind a mutex. Each
 * later read or write on that pipe reads it again.
 */
#include "platform/usb_hosts/winusb_interface.h"

#include <cstring>

namespace platform {
namespace {

// The direction bit of an endpoint address; the low four bits are the endpoint number.
constexpr UCHAR kDirectionIn = 0x80;

// A bulk or interrupt pipe: endpoint 1-15 in either direction. Pipe 0 is the control pipe.
bool IsDataPipe(UCHAR pipeId) { return (pipeId & 0x70) == 0 && (pipeId & 0x0F) != 0; }
// Example: 0x81 is an IN data pipe and 0x02 an OUT one. 0x80 (endpoint 0) is rejected, and so is
// 0x91 (a bit of 0x70 set).
bool IsInPipe(UCHAR pipeId) { return IsDataPipe(pipeId) && (pipeId & kDirectionIn) != 0; }
bool IsOutPipe(UCHAR pipeId) { return IsDataPipe(pipeId) && (pipeId & kDirectionIn) == 0; }

// The count is written even when `error` is a failure, so the caller also sees a partial transfer.
DWORD Reported(DWORD error, std::uint32_t transferred, ULONG* lengthTransferred) {
    if (lengthTransferred != nullptr) *lengthTransferred = transferred;
    return error;
}

}  // namespace

void WinUsbInterface::SetTimeout(UCHAR pipeId, std::uint32_t milliseconds) {
    std::lock_guard<std::mutex> guard(lock_);
    // A second call for the same pipe replaces the earlier limit; the lock keeps this from racing
    // a transfer's Timeout read.
    timeouts_[pipeId] = milliseconds;
}

std::uint32_t WinUsbInterface::Timeout(UCHAR pipeId) const {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = timeouts_.find(pipeId);
    return it == timeouts_.end() ? 0 : it->second;
}

DWORD GetInterfaceDescriptor(const WinUsbInterface& usb, UCHAR type, UCHAR index, USHORT languageId,
                             UCHAR* buffer, ULONG bufferLength, ULONG* lengthTransferred) {
    // A null buffer is accepted with length 0.
    if (buffer == nullptr && bufferLength != 0) return ERROR_INVALID_PARAMETER;
    // A control transfer's length field has 16 bits; a larger buffer cannot be filled further.
    const std::uint32_t length = bufferLength > 0xFFFF ? 0xFFFF : bufferLength;
    std::uint32_t transferred = 0;
    const DWORD error =
        usb.Device().GetDescriptor(type, index, languageId, buffer, length, &transferred);
    return Reported(error, transferred, lengthTransferred);
}

// Only the time limit is modelled: accepting any other policy would promise what does not
// happen.
DWORD SetInterfacePipePolicy(WinUsbInterface& usb, UCHAR pipeId, ULONG policyType,
                             ULONG valueLength, const void* value) {
    // The control pipe is refused, and so is a value of any size but one ULONG.
    if (policyType != PIPE_TRANSFER_TIMEOUT || valueLength != sizeof(ULONG) || value == nullptr ||
        !IsDataPipe(pipeId))
        return ERROR_INVALID_PARAMETER;
    ULONG milliseconds;
    // Copied byte-wise because `value` need not be aligned for a ULONG.
    std::memcpy(&milliseconds, value, sizeof milliseconds);
    usb.SetTimeout(pipeId, milliseconds);
    return ERROR_SUCCESS;
}

// Every transfer here is synchronous.
DWORD ReadInterfacePipe(const WinUsbInterface& usb, UCHAR pipeId, UCHAR* buffer, ULONG bufferLength,
                        ULONG* lengthTransferred, bool overlapped) {
    if (!IsInPipe(pipeId) || (buffer == nullptr && bufferLength != 0))
        return ERROR_INVALID_PARAMETER;
    // Checked after the arguments, so a bad pipe or buffer still reports ERROR_INVALID_PARAMETER.
    if (overlapped) return ERROR_NOT_SUPPORTED;
    std::uint32_t transferred = 0;
    const DWORD error =
        usb.Device().BulkIn(pipeId, buffer, bufferLength, usb.Timeout(pipeId), &transferred);
    return Reported(error, transferred, lengthTransferred);
}

DWORD WriteInterfacePipe(const WinUsbInterface& usb, UCHAR pipeId, const UCHAR* buffer,
                         ULONG bufferLength, ULONG* lengthTransferred, bool overlapped) {
    if (!IsOutPipe(pipeId) || (buffer == nullptr && bufferLength != 0))
        return ERROR_INVALID_PARAMETER;
    if (overlapped) return ERROR_NOT_SUPPORTED;
    std::uint32_t transferred = 0;
    const DWORD error =
        usb.Device().BulkOut(pipeId, buffer, bufferLength, usb.Timeout(pipeId), &transferred);
    return Reported(error, transferred, lengthTransferred);
}

}  // namespace platform
