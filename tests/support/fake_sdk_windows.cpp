// The fake USB host behind the Windows SDK's own calls, for the Windows build's tests: SetupAPI,
// CreateFileW/CloseHandle on device interface paths and WinUSB answer from the hosts that a
// test installed (ScopedUsbHosts), with the same code as the Linux layer's calls
// (platform/common/usb_calls/device_interfaces.h, winusb_interface.h), so both systems' tests hold
// one behaviour. Wine has no usable WinUSB, and no test may depend on a real device.
//
// How the calls are taken over: mingw-w64 declares SetupAPI and kernel32 dllimport, so callers
// jump through the __imp_ pointers, which are defined here and win over the import libraries'
// at link time; winusb.h is not dllimport, so plain definitions replace WinUsb_*. Every path
// that is not a device interface path, and every handle that is not one of ours, goes on to
// the real kernel32.

// sdk.h sets NOMINMAX and WIN32_LEAN_AND_MEAN before windows.h: it comes first.
// clang-format off
#include "platform/sdk/sdk.h"
#include <setupapi.h>
#include <winusb.h>
// clang-format on

#include <memory>
#include <string_view>

#include "platform/common/object_table.h"
#include "platform/common/usb_calls/device_interfaces.h"
#include "platform/common/usb_calls/interface_path.h"
#include "platform/common/usb_calls/winusb_interface.h"

namespace {

template <typename Function>
Function RealKernel32(const char* name) {
    static HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
    return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(kernel32, name)));
}

// --- SetupAPI ---

HDEVINFO WINAPI FakeGetClassDevsW(const GUID* classGuid, PCWSTR enumerator, HWND /*parent*/,
                                  DWORD flags) {
    return platform::GetInterfaceSet(classGuid, enumerator, flags);
}

WINBOOL WINAPI FakeEnumDeviceInterfaces(HDEVINFO deviceInfoSet, PSP_DEVINFO_DATA deviceInfoData,
                                        const GUID* interfaceClassGuid, DWORD memberIndex,
                                        PSP_DEVICE_INTERFACE_DATA interfaceData) {
    return platform::EnumInterfaceOfSet(deviceInfoSet, deviceInfoData, interfaceClassGuid,
                                        memberIndex, interfaceData);
}

WINBOOL WINAPI FakeGetDeviceInterfaceDetailW(HDEVINFO deviceInfoSet,
                                             PSP_DEVICE_INTERFACE_DATA interfaceData,
                                             PSP_DEVICE_INTERFACE_DETAIL_DATA_W detail,
                                             DWORD detailSize, PDWORD requiredSize,
                                             PSP_DEVINFO_DATA deviceInfoData) {
    return platform::GetInterfaceDetailOfSet(deviceInfoSet, interfaceData, detail, detailSize,
                                             requiredSize, deviceInfoData);
}

WINBOOL WINAPI FakeDestroyDeviceInfoList(HDEVINFO deviceInfoSet) {
    return platform::DestroyInterfaceSet(deviceInfoSet);
}

// --- kernel32: device files ---

// The opened device, shared by its file handle and the WinUSB interfaces made from it, so it
// stays open until both are released, in either order.
struct DeviceFile {
    std::shared_ptr<platform::UsbHostDevice> device;
};

platform::ObjectTable<DeviceFile>& Files() {
    static auto* table = new platform::ObjectTable<DeviceFile>;
    return *table;
}

HANDLE WINAPI FakeCreateFileW(LPCWSTR fileName, DWORD access, DWORD shareMode,
                              LPSECURITY_ATTRIBUTES attributes, DWORD disposition, DWORD flags,
                              HANDLE templateFile) {
    const char16_t* name = reinterpret_cast<const char16_t*>(fileName);
    if (name == nullptr || !platform::LooksLikeInterfacePath(name)) {
        static const auto REAL = RealKernel32<decltype(&CreateFileW)>("CreateFileW");
        return REAL(fileName, access, shareMode, attributes, disposition, flags, templateFile);
    }
    std::unique_ptr<platform::UsbHostDevice> device;
    if (const DWORD error = platform::OpenInterfacePath(name, disposition, &device)) {
        SetLastError(error);
        return INVALID_HANDLE_VALUE;
    }
    return Files().Insert(std::make_shared<DeviceFile>(DeviceFile{std::move(device)}));
}

WINBOOL WINAPI FakeCloseHandle(HANDLE handle) {
    if (Files().Erase(handle)) return TRUE;
    static const auto REAL = RealKernel32<decltype(&CloseHandle)>("CloseHandle");
    return REAL(handle);
}

}  // namespace

extern "C" {

decltype(&SetupDiGetClassDevsW) __imp_SetupDiGetClassDevsW = FakeGetClassDevsW;
decltype(&SetupDiEnumDeviceInterfaces) __imp_SetupDiEnumDeviceInterfaces = FakeEnumDeviceInterfaces;
decltype(&SetupDiGetDeviceInterfaceDetailW) __imp_SetupDiGetDeviceInterfaceDetailW =
    FakeGetDeviceInterfaceDetailW;
decltype(&SetupDiDestroyDeviceInfoList) __imp_SetupDiDestroyDeviceInfoList =
    FakeDestroyDeviceInfoList;
decltype(&CreateFileW) __imp_CreateFileW = FakeCreateFileW;
decltype(&CloseHandle) __imp_CloseHandle = FakeCloseHandle;

WINBOOL WINAPI WinUsb_Initialize(HANDLE deviceHandle, PWINUSB_INTERFACE_HANDLE interfaceHandle) {
    const auto file = deviceHandle == nullptr ? nullptr : Files().Find(deviceHandle);
    if (!file) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return platform::InitializeWinUsb(file->device, interfaceHandle);
}

WINBOOL WINAPI WinUsb_Free(WINUSB_INTERFACE_HANDLE interfaceHandle) {
    return platform::FreeWinUsb(interfaceHandle);
}

WINBOOL WINAPI WinUsb_GetDescriptor(WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR type,
                                    UCHAR index, USHORT languageId, PUCHAR buffer,
                                    ULONG bufferLength, PULONG lengthTransferred) {
    return platform::GetWinUsbDescriptor(interfaceHandle, type, index, languageId, buffer,
                                         bufferLength, lengthTransferred);
}

WINBOOL WINAPI WinUsb_SetPipePolicy(WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR pipeId,
                                    ULONG policyType, ULONG valueLength, PVOID value) {
    return platform::SetWinUsbPipePolicy(interfaceHandle, pipeId, policyType, valueLength, value);
}

WINBOOL WINAPI WinUsb_ReadPipe(WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR pipeId, PUCHAR buffer,
                               ULONG bufferLength, PULONG lengthTransferred,
                               LPOVERLAPPED overlapped) {
    return platform::ReadWinUsbPipe(interfaceHandle, pipeId, buffer, bufferLength,
                                    lengthTransferred, overlapped != nullptr);
}

WINBOOL WINAPI WinUsb_WritePipe(WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR pipeId,
                                PUCHAR buffer, ULONG bufferLength, PULONG lengthTransferred,
                                LPOVERLAPPED overlapped) {
    return platform::WriteWinUsbPipe(interfaceHandle, pipeId, buffer, bufferLength,
                                     lengthTransferred, overlapped != nullptr);
}

}  // extern "C"
