#include "platform/winusb.h"

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "platform/common/object_table.h"
#include "platform/linux/device_file.h"

namespace {

using platform::UsbHostDevice;

// One WinUSB interface over an opened device, with the pipe policies set on it.
class WinUsbInterface {
  public:
    explicit WinUsbInterface(std::shared_ptr<UsbHostDevice> device) : device_(std::move(device)) {}

    UsbHostDevice& Device() const { return *device_; }
    void SetTimeout(UCHAR pipeId, std::uint32_t milliseconds) {
        std::lock_guard<std::mutex> guard(lock_);
        timeouts_[pipeId] = milliseconds;
    }
    // 0 (no limit) for a pipe whose time limit was never set, as on a fresh WinUSB interface.
    std::uint32_t Timeout(UCHAR pipeId) const {
        std::lock_guard<std::mutex> guard(lock_);
        auto it = timeouts_.find(pipeId);
        return it == timeouts_.end() ? 0 : it->second;
    }

  private:
    std::shared_ptr<UsbHostDevice> device_;
    mutable std::mutex lock_;
    std::map<UCHAR, std::uint32_t> timeouts_;
};

platform::ObjectTable<WinUsbInterface>& Interfaces() {
    static auto* table = new platform::ObjectTable<WinUsbInterface>;
    return *table;
}

BOOL Fail(DWORD error) {
    SetLastError(error);
    return FALSE;
}

BOOL Result(DWORD error) { return error == ERROR_SUCCESS ? TRUE : Fail(error); }

std::shared_ptr<WinUsbInterface> FindInterface(WINUSB_INTERFACE_HANDLE handle) {
    std::shared_ptr<WinUsbInterface> found;
    if (handle != nullptr) found = Interfaces().Find(handle);
    if (!found) SetLastError(ERROR_INVALID_HANDLE);
    return found;
}

constexpr UCHAR kDirectionIn = 0x80;

// A bulk or interrupt pipe: endpoint 1-15 in either direction. Pipe 0 is the control pipe.
bool IsDataPipe(UCHAR pipeId) { return (pipeId & 0x70) == 0 && (pipeId & 0x0F) != 0; }
bool IsInPipe(UCHAR pipeId) { return IsDataPipe(pipeId) && (pipeId & kDirectionIn) != 0; }
bool IsOutPipe(UCHAR pipeId) { return IsDataPipe(pipeId) && (pipeId & kDirectionIn) == 0; }

void Report(std::uint32_t transferred, ULONG* lengthTransferred) {
    if (lengthTransferred != nullptr) *lengthTransferred = transferred;
}

}  // namespace

BOOL WinUsb_Initialize(HANDLE deviceHandle, WINUSB_INTERFACE_HANDLE* interfaceHandle) {
    const auto file = platform::ObjectFromHandleAs<platform::DeviceFile>(deviceHandle);
    if (!file) return FALSE;
    if (interfaceHandle == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    *interfaceHandle = Interfaces().Insert(std::make_shared<WinUsbInterface>(file->Device()));
    return TRUE;
}

BOOL WinUsb_Free(WINUSB_INTERFACE_HANDLE interfaceHandle) {
    if (interfaceHandle == nullptr || !Interfaces().Erase(interfaceHandle))
        return Fail(ERROR_INVALID_HANDLE);
    return TRUE;
}

BOOL WinUsb_GetDescriptor(WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR descriptorType,
                          UCHAR index, USHORT languageId, UCHAR* buffer, ULONG bufferLength,
                          ULONG* lengthTransferred) {
    const auto usb = FindInterface(interfaceHandle);
    if (!usb) return FALSE;
    if (buffer == nullptr && bufferLength != 0) return Fail(ERROR_INVALID_PARAMETER);
    // A control transfer's length field has 16 bits; a larger buffer cannot be filled further.
    const std::uint32_t length = bufferLength > 0xFFFF ? 0xFFFF : bufferLength;
    std::uint32_t transferred = 0;
    const DWORD error = usb->Device().GetDescriptor(descriptorType, index, languageId, buffer,
                                                    length, &transferred);
    Report(transferred, lengthTransferred);
    return Result(error);
}

// Only the time limit is modelled: accepting any other policy would promise what does not
// happen.
BOOL WinUsb_SetPipePolicy(WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR pipeId, ULONG policyType,
                          ULONG valueLength, PVOID value) {
    const auto usb = FindInterface(interfaceHandle);
    if (!usb) return FALSE;
    if (policyType != PIPE_TRANSFER_TIMEOUT || valueLength != sizeof(ULONG) || value == nullptr ||
        !IsDataPipe(pipeId))
        return Fail(ERROR_INVALID_PARAMETER);
    ULONG milliseconds;
    std::memcpy(&milliseconds, value, sizeof milliseconds);
    usb->SetTimeout(pipeId, milliseconds);
    return TRUE;
}

BOOL WinUsb_ReadPipe(WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR pipeId, UCHAR* buffer,
                     ULONG bufferLength, ULONG* lengthTransferred, LPOVERLAPPED overlapped) {
    const auto usb = FindInterface(interfaceHandle);
    if (!usb) return FALSE;
    if (!IsInPipe(pipeId) || (buffer == nullptr && bufferLength != 0))
        return Fail(ERROR_INVALID_PARAMETER);
    // Every transfer here is synchronous.
    if (overlapped != nullptr) return Fail(ERROR_NOT_SUPPORTED);
    std::uint32_t transferred = 0;
    const DWORD error =
        usb->Device().BulkIn(pipeId, buffer, bufferLength, usb->Timeout(pipeId), &transferred);
    Report(transferred, lengthTransferred);
    return Result(error);
}

BOOL WinUsb_WritePipe(WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR pipeId, const UCHAR* buffer,
                      ULONG bufferLength, ULONG* lengthTransferred, LPOVERLAPPED overlapped) {
    const auto usb = FindInterface(interfaceHandle);
    if (!usb) return FALSE;
    if (!IsOutPipe(pipeId) || (buffer == nullptr && bufferLength != 0))
        return Fail(ERROR_INVALID_PARAMETER);
    if (overlapped != nullptr) return Fail(ERROR_NOT_SUPPORTED);
    std::uint32_t transferred = 0;
    const DWORD error =
        usb->Device().BulkOut(pipeId, buffer, bufferLength, usb->Timeout(pipeId), &transferred);
    Report(transferred, lengthTransferred);
    return Result(error);
}
