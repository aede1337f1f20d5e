/*
 * Implements the WinUSB interface calls over a UsbHostDevice, keeping each initialized interface
 * in one process-wide ObjectTable under an opaque handle. InitializeWinUsb inserts an interface
 * that shares the device, and FreeWinUsb erases it. Every other call resolves the handle through
 * Find, checks its arguments and then forwards to the device's GetDescriptor, BulkIn or BulkOut. A
 * time limit that SetWinUsbPipePolicy stores for a pipe, under the interface's mutex, is passed to
 * each later transfer on that pipe.
 */
#include "platform/common/usb_calls/winusb_interface.h"

#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/common/object_table.h"

namespace platform {
namespace {

// One WinUSB interface: the opened device, shared with the device file it was made from, and
// the time limit set on each pipe.
class WinUsbInterface {
  public:
    explicit WinUsbInterface(std::shared_ptr<UsbHostDevice> opened) : device(std::move(opened)) {}

    UsbHostDevice& Device() const { return *device; }
    void SetTimeout(UCHAR pipeId, std::uint32_t milliseconds) {
        // Transfers on one handle can read the limits from other threads while a policy call
        // writes them, and std::map is not safe for that without the lock.
        std::lock_guard<std::mutex> guard(lock);
        timeouts[pipeId] = milliseconds;
    }
    // 0 (no limit) for a pipe whose time limit was never set, as on a fresh WinUSB interface.
    std::uint32_t Timeout(UCHAR pipeId) const {
        std::lock_guard<std::mutex> guard(lock);
        auto it = timeouts.find(pipeId);
        return it == timeouts.end() ? 0 : it->second;
    }

  private:
    std::shared_ptr<UsbHostDevice> device;
    mutable std::mutex lock;
    // Keyed by pipe id. Only data endpoints get an entry, because SetWinUsbPipePolicy rejects
    // every other pipe.
    std::map<UCHAR, std::uint32_t> timeouts;
};

ObjectTable<WinUsbInterface>& Interfaces() {
    // Allocated and never deleted, so the table is not destroyed with the statics and still
    // answers calls made while the process exits.
    static auto* table = new ObjectTable<WinUsbInterface>;
    return *table;
}

// Sets the last error and returns FALSE, so that each failure path is a single return.
BOOL Fail(DWORD error) {
    SetLastError(error);
    return FALSE;
}

// The call's result; what moved is reported also on failure.
BOOL Reported(DWORD error, std::uint32_t transferred, ULONG* lengthTransferred) {
    // Written before the error is looked at, so a timed-out or failed transfer still reports the
    // bytes that moved.
    if (lengthTransferred != nullptr) *lengthTransferred = transferred;
    return error == ERROR_SUCCESS ? TRUE : Fail(error);
}

// Find hands out a shared_ptr, so a call already under way keeps its interface and device alive
// even if FreeWinUsb erases the handle meanwhile.
std::shared_ptr<WinUsbInterface> Find(void* interfaceHandle) {
    std::shared_ptr<WinUsbInterface> found;
    if (interfaceHandle != nullptr) found = Interfaces().Find(interfaceHandle);
    if (!found) SetLastError(ERROR_INVALID_HANDLE);
    return found;
}

}  // namespace

BOOL InitializeWinUsb(std::shared_ptr<UsbHostDevice> device, void** interfaceHandle) {
    if (!device) return Fail(ERROR_INVALID_HANDLE);
    if (interfaceHandle == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    *interfaceHandle = Interfaces().Insert(std::make_shared<WinUsbInterface>(std::move(device)));
    return TRUE;
}

BOOL FreeWinUsb(void* interfaceHandle) {
    if (interfaceHandle == nullptr || !Interfaces().Erase(interfaceHandle))
        return Fail(ERROR_INVALID_HANDLE);
    return TRUE;
}

BOOL GetWinUsbDescriptor(void* interfaceHandle, UCHAR type, UCHAR index, USHORT languageId,
                         UCHAR* buffer, ULONG bufferLength, ULONG* lengthTransferred) {
    const auto usb = Find(interfaceHandle);
    if (!usb) return FALSE;
    // A null buffer is accepted only with length 0.
    if (buffer == nullptr && bufferLength != 0) return Fail(ERROR_INVALID_PARAMETER);
    // A control transfer's length field has 16 bits; a larger buffer cannot be filled further.
    const std::uint32_t length = bufferLength > 0xFFFF ? 0xFFFF : bufferLength;
    std::uint32_t transferred = 0;
    const DWORD error =
        usb->Device().GetDescriptor(type, index, languageId, buffer, length, &transferred);
    return Reported(error, transferred, lengthTransferred);
}

BOOL SetWinUsbPipePolicy(void* interfaceHandle, UCHAR pipeId, ULONG policyType, ULONG valueLength,
                         const void* value) {
    const auto usb = Find(interfaceHandle);
    if (!usb) return FALSE;
    // Accepts only PIPE_TRANSFER_TIMEOUT, with a value exactly one ULONG wide, on an IN or OUT
    // data endpoint.
    if (policyType != PIPE_TRANSFER_TIMEOUT || valueLength != sizeof(ULONG) || value == nullptr ||
        !(IsDataEndpoint(pipeId, true) || IsDataEndpoint(pipeId, false)))
        return Fail(ERROR_INVALID_PARAMETER);
    ULONG milliseconds;
    // Copied out with memcpy because the caller's value pointer need not be aligned for ULONG.
    std::memcpy(&milliseconds, value, sizeof milliseconds);
    usb->SetTimeout(pipeId, milliseconds);
    return TRUE;
}

BOOL ReadWinUsbPipe(void* interfaceHandle, UCHAR pipeId, UCHAR* buffer, ULONG bufferLength,
                    ULONG* lengthTransferred, bool overlapped) {
    const auto usb = Find(interfaceHandle);
    if (!usb) return FALSE;
    if (!IsDataEndpoint(pipeId, true) || (buffer == nullptr && bufferLength != 0))
        return Fail(ERROR_INVALID_PARAMETER);
    // The argument checks come first, so a bad pipe or buffer reports ERROR_INVALID_PARAMETER even
    // for an overlapped call.
    if (overlapped) return Fail(ERROR_NOT_SUPPORTED);
    std::uint32_t transferred = 0;
    // A pipe that never had a policy set passes 0 here.
    const DWORD error =
        usb->Device().BulkIn(pipeId, buffer, bufferLength, usb->Timeout(pipeId), &transferred);
    return Reported(error, transferred, lengthTransferred);
}

BOOL WriteWinUsbPipe(void* interfaceHandle, UCHAR pipeId, const UCHAR* buffer, ULONG bufferLength,
                     ULONG* lengthTransferred, bool overlapped) {
    const auto usb = Find(interfaceHandle);
    if (!usb) return FALSE;
    if (!IsDataEndpoint(pipeId, false) || (buffer == nullptr && bufferLength != 0))
        return Fail(ERROR_INVALID_PARAMETER);
    // Checked after the pipe and buffer, as in ReadWinUsbPipe.
    if (overlapped) return Fail(ERROR_NOT_SUPPORTED);
    std::uint32_t transferred = 0;
    const DWORD error =
        usb->Device().BulkOut(pipeId, buffer, bufferLength, usb->Timeout(pipeId), &transferred);
    return Reported(error, transferred, lengthTransferred);
}

}  // namespace platform
