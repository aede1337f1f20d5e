// The fake USB host behind the Windows SDK's own calls, for the Windows build's tests: SetupAPI,
// CreateFileW/CloseHandle on device interface paths and WinUSB answer from the hosts that a
// test installed (ScopedUsbHosts), as the Linux layer does from its backends. Wine has no
// usable WinUSB, and no test may depend on a real device.
//
// How the calls are taken over: mingw-w64 declares SetupAPI and kernel32 dllimport, so callers
// jump through the __imp_ pointers, which are defined here and win over the import libraries'
// at link time; winusb.h is not dllimport, so plain definitions replace WinUsb_*. Every path
// that is not a device interface path, and every handle that is not one of ours, goes on to
// the real kernel32.

#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/windows/sdk.h"

#include <setupapi.h>
#include <winusb.h>

#include "platform/usb_hosts/interface_path.h"
#include "platform/common/object_table.h"
#include "platform/usb_hosts/usb_host.h"
#include "platform/usb_hosts/winusb_interface.h"
#include "platform/utf16.h"

namespace {

using platform::UsbHost;
using platform::UsbHostDevice;
using platform::UsbInterfaceInfo;
using platform::WinUsbInterface;

BOOL Fail(DWORD error) {
    SetLastError(error);
    return FALSE;
}

BOOL Result(DWORD error) { return error == ERROR_SUCCESS ? TRUE : Fail(error); }

template <typename Function>
Function RealKernel32(const char* name) {
    static HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
    return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(kernel32, name)));
}

// --- SetupAPI ---

constexpr DWORD kSupportedFlags = DIGCF_PRESENT | DIGCF_DEVICEINTERFACE;
constexpr DWORD kDetailPathOffset = offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath);

struct DeviceInfoSet {
    GUID interfaceClass{};
    std::vector<UsbInterfaceInfo> members;
};

platform::ObjectTable<DeviceInfoSet>& Sets() {
    static auto* table = new platform::ObjectTable<DeviceInfoSet>;
    return *table;
}

std::shared_ptr<DeviceInfoSet> FindSet(HDEVINFO handle) {
    std::shared_ptr<DeviceInfoSet> set;
    if (handle != nullptr && handle != INVALID_HANDLE_VALUE) set = Sets().Find(handle);
    if (!set) SetLastError(ERROR_INVALID_HANDLE);
    return set;
}

HDEVINFO WINAPI FakeGetClassDevsW(const GUID* classGuid, PCWSTR enumerator, HWND /*parent*/,
                                  DWORD flags) {
    if (flags != kSupportedFlags || classGuid == nullptr || enumerator != nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    auto set = std::make_shared<DeviceInfoSet>();
    set->interfaceClass = *classGuid;
    if (*classGuid == platform::kDeviceInterfaceClassGuid) {
        for (UsbHost* host : platform::UsbHosts()) {
            std::vector<UsbInterfaceInfo> found;
            if (const DWORD error = host->Enumerate(&found)) {
                SetLastError(error);
                return INVALID_HANDLE_VALUE;
            }
            set->members.insert(set->members.end(), found.begin(), found.end());
        }
    }
    return Sets().Insert(std::move(set));
}

// Reserved carries the member index plus one, so a record that was never filled in is refused.
WINBOOL WINAPI FakeEnumDeviceInterfaces(HDEVINFO deviceInfoSet, PSP_DEVINFO_DATA deviceInfoData,
                                        const GUID* interfaceClassGuid, DWORD memberIndex,
                                        PSP_DEVICE_INTERFACE_DATA interfaceData) {
    const auto set = FindSet(deviceInfoSet);
    if (!set) return FALSE;
    if (deviceInfoData != nullptr || interfaceClassGuid == nullptr || interfaceData == nullptr)
        return Fail(ERROR_INVALID_PARAMETER);
    if (interfaceData->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA))
        return Fail(ERROR_INVALID_USER_BUFFER);
    if (!(*interfaceClassGuid == set->interfaceClass) || memberIndex >= set->members.size())
        return Fail(ERROR_NO_MORE_ITEMS);
    interfaceData->InterfaceClassGuid = set->interfaceClass;
    interfaceData->Flags = SPINT_ACTIVE;
    interfaceData->Reserved = static_cast<ULONG_PTR>(memberIndex) + 1;
    return TRUE;
}

WINBOOL WINAPI FakeGetDeviceInterfaceDetailW(HDEVINFO deviceInfoSet,
                                             PSP_DEVICE_INTERFACE_DATA interfaceData,
                                             PSP_DEVICE_INTERFACE_DETAIL_DATA_W detail,
                                             DWORD detailSize, PDWORD requiredSize,
                                             PSP_DEVINFO_DATA deviceInfoData) {
    const auto set = FindSet(deviceInfoSet);
    if (!set) return FALSE;
    if (interfaceData == nullptr || interfaceData->Reserved == 0 ||
        interfaceData->Reserved > set->members.size())
        return Fail(ERROR_INVALID_PARAMETER);
    const UsbInterfaceInfo& member = set->members[interfaceData->Reserved - 1];
    if (!platform::HasValidPath(member)) return Fail(ERROR_INVALID_DATA);

    const std::u16string path = platform::InterfacePath(member);
    const DWORD needed =
        static_cast<DWORD>(kDetailPathOffset + (path.size() + 1) * sizeof(char16_t));
    if (requiredSize != nullptr) *requiredSize = needed;
    if (detail == nullptr) return Fail(ERROR_INSUFFICIENT_BUFFER);
    DWORD cbSize;
    std::memcpy(&cbSize, detail, sizeof cbSize);  // a byte buffer, perhaps unaligned
    if (cbSize != sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W)) return Fail(ERROR_INVALID_USER_BUFFER);
    if (detailSize < needed) return Fail(ERROR_INSUFFICIENT_BUFFER);
    if (deviceInfoData != nullptr) {
        if (deviceInfoData->cbSize != sizeof(SP_DEVINFO_DATA))
            return Fail(ERROR_INVALID_USER_BUFFER);
        deviceInfoData->ClassGuid = GUID{};
        deviceInfoData->DevInst = static_cast<DWORD>(interfaceData->Reserved);
        deviceInfoData->Reserved = interfaceData->Reserved;
    }
    std::memcpy(reinterpret_cast<unsigned char*>(detail) + kDetailPathOffset, path.c_str(),
                (path.size() + 1) * sizeof(char16_t));
    return TRUE;
}

WINBOOL WINAPI FakeDestroyDeviceInfoList(HDEVINFO deviceInfoSet) {
    if (deviceInfoSet == nullptr || !Sets().Erase(deviceInfoSet)) return Fail(ERROR_INVALID_HANDLE);
    return TRUE;
}

// --- kernel32: device files ---

// The opened device, shared by its file handle and the WinUSB interfaces made from it, so it
// stays open until both are released, in either order.
struct DeviceFile {
    std::shared_ptr<UsbHostDevice> device;
};

platform::ObjectTable<DeviceFile>& Files() {
    static auto* table = new platform::ObjectTable<DeviceFile>;
    return *table;
}

HANDLE FailHandle(DWORD error) {
    SetLastError(error);
    return INVALID_HANDLE_VALUE;
}

// A host that cannot be asked is skipped; its error counts only when no host has the device.
DWORD OpenInterface(std::u16string_view path, std::unique_ptr<UsbHostDevice>* device) {
    DWORD enumerateError = ERROR_SUCCESS;
    for (UsbHost* host : platform::UsbHosts()) {
        std::vector<UsbInterfaceInfo> interfaces;
        if (const DWORD error = host->Enumerate(&interfaces)) {
            if (enumerateError == ERROR_SUCCESS) enumerateError = error;
            continue;
        }
        for (const UsbInterfaceInfo& info : interfaces) {
            if (platform::HasValidPath(info) &&
                platform::EqualsIgnoringAsciiCase(platform::InterfacePath(info), path)) {
                DWORD error = host->Open(info, device);
                if (error == ERROR_SUCCESS && !*device) error = ERROR_GEN_FAILURE;
                return error;
            }
        }
    }
    return enumerateError != ERROR_SUCCESS ? enumerateError : ERROR_FILE_NOT_FOUND;
}

HANDLE WINAPI FakeCreateFileW(LPCWSTR fileName, DWORD access, DWORD shareMode,
                              LPSECURITY_ATTRIBUTES attributes, DWORD disposition, DWORD flags,
                              HANDLE templateFile) {
    const char16_t* name = reinterpret_cast<const char16_t*>(fileName);
    if (name == nullptr || !platform::LooksLikeInterfacePath(name)) {
        static const auto real = RealKernel32<decltype(&CreateFileW)>("CreateFileW");
        return real(fileName, access, shareMode, attributes, disposition, flags, templateFile);
    }
    std::unique_ptr<UsbHostDevice> device;
    if (const DWORD error = OpenInterface(name, &device)) return FailHandle(error);
    return Files().Insert(std::make_shared<DeviceFile>(DeviceFile{std::move(device)}));
}

WINBOOL WINAPI FakeCloseHandle(HANDLE handle) {
    if (Files().Erase(handle)) return TRUE;
    static const auto real = RealKernel32<decltype(&CloseHandle)>("CloseHandle");
    return real(handle);
}

// --- WinUSB ---

platform::ObjectTable<WinUsbInterface>& Interfaces() {
    static auto* table = new platform::ObjectTable<WinUsbInterface>;
    return *table;
}

std::shared_ptr<WinUsbInterface> FindInterface(WINUSB_INTERFACE_HANDLE handle) {
    std::shared_ptr<WinUsbInterface> found;
    if (handle != nullptr) found = Interfaces().Find(handle);
    if (!found) SetLastError(ERROR_INVALID_HANDLE);
    return found;
}

}  // namespace

extern "C" {

decltype(&SetupDiGetClassDevsW) __imp_SetupDiGetClassDevsW = FakeGetClassDevsW;
decltype(&SetupDiEnumDeviceInterfaces) __imp_SetupDiEnumDeviceInterfaces =
    FakeEnumDeviceInterfaces;
decltype(&SetupDiGetDeviceInterfaceDetailW) __imp_SetupDiGetDeviceInterfaceDetailW =
    FakeGetDeviceInterfaceDetailW;
decltype(&SetupDiDestroyDeviceInfoList) __imp_SetupDiDestroyDeviceInfoList =
    FakeDestroyDeviceInfoList;
decltype(&CreateFileW) __imp_CreateFileW = FakeCreateFileW;
decltype(&CloseHandle) __imp_CloseHandle = FakeCloseHandle;

WINBOOL WINAPI WinUsb_Initialize(HANDLE deviceHandle, PWINUSB_INTERFACE_HANDLE interfaceHandle) {
    const auto file = deviceHandle == nullptr ? nullptr : Files().Find(deviceHandle);
    if (!file) return Fail(ERROR_INVALID_HANDLE);
    if (interfaceHandle == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    *interfaceHandle = Interfaces().Insert(std::make_shared<WinUsbInterface>(file->device));
    return TRUE;
}

WINBOOL WINAPI WinUsb_Free(WINUSB_INTERFACE_HANDLE interfaceHandle) {
    if (interfaceHandle == nullptr || !Interfaces().Erase(interfaceHandle))
        return Fail(ERROR_INVALID_HANDLE);
    return TRUE;
}

WINBOOL WINAPI WinUsb_GetDescriptor(WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR type,
                                    UCHAR index, USHORT languageId, PUCHAR buffer,
                                    ULONG bufferLength, PULONG lengthTransferred) {
    const auto usb = FindInterface(interfaceHandle);
    if (!usb) return FALSE;
    return Result(platform::GetInterfaceDescriptor(*usb, type, index, languageId, buffer,
                                                   bufferLength, lengthTransferred));
}

WINBOOL WINAPI WinUsb_SetPipePolicy(WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR pipeId,
                                    ULONG policyType, ULONG valueLength, PVOID value) {
    const auto usb = FindInterface(interfaceHandle);
    if (!usb) return FALSE;
    return Result(platform::SetInterfacePipePolicy(*usb, pipeId, policyType, valueLength, value));
}

WINBOOL WINAPI WinUsb_ReadPipe(WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR pipeId,
                               PUCHAR buffer, ULONG bufferLength, PULONG lengthTransferred,
                               LPOVERLAPPED overlapped) {
    const auto usb = FindInterface(interfaceHandle);
    if (!usb) return FALSE;
    return Result(platform::ReadInterfacePipe(*usb, pipeId, buffer, bufferLength,
                                              lengthTransferred, overlapped != nullptr));
}

WINBOOL WINAPI WinUsb_WritePipe(WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR pipeId,
                                PUCHAR buffer, ULONG bufferLength, PULONG lengthTransferred,
                                LPOVERLAPPED overlapped) {
    const auto usb = FindInterface(interfaceHandle);
    if (!usb) return FALSE;
    return Result(platform::WriteInterfacePipe(*usb, pipeId, buffer, bufferLength,
                                               lengthTransferred, overlapped != nullptr));
}

}  // extern "C"
