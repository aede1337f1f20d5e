#include "platform/winusb.h"

#include <memory>

#include "platform/common/object_table.h"
#include "platform/linux/device_file.h"
#include "platform/usb_hosts/winusb_interface.h"

namespace {

using platform::WinUsbInterface;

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
    return Result(platform::GetInterfaceDescriptor(*usb, descriptorType, index, languageId, buffer,
                                                   bufferLength, lengthTransferred));
}

BOOL WinUsb_SetPipePolicy(WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR pipeId, ULONG policyType,
                          ULONG valueLength, PVOID value) {
    const auto usb = FindInterface(interfaceHandle);
    if (!usb) return FALSE;
    return Result(platform::SetInterfacePipePolicy(*usb, pipeId, policyType, valueLength, value));
}

BOOL WinUsb_ReadPipe(WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR pipeId, UCHAR* buffer,
                     ULONG bufferLength, ULONG* lengthTransferred, LPOVERLAPPED overlapped) {
    const auto usb = FindInterface(interfaceHandle);
    if (!usb) return FALSE;
    return Result(platform::ReadInterfacePipe(*usb, pipeId, buffer, bufferLength, lengthTransferred,
                                              overlapped != nullptr));
}

BOOL WinUsb_WritePipe(WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR pipeId, const UCHAR* buffer,
                      ULONG bufferLength, ULONG* lengthTransferred, LPOVERLAPPED overlapped) {
    const auto usb = FindInterface(interfaceHandle);
    if (!usb) return FALSE;
    return Result(platform::WriteInterfacePipe(*usb, pipeId, buffer, bufferLength,
                                               lengthTransferred, overlapped != nullptr));
}
