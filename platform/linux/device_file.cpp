#include "platform/linux/device_file.h"

#include <string>
#include <vector>

#include "platform/kernel32.h"
#include "platform/usb_hosts/interface_path.h"
#include "platform/utf16.h"

namespace {

using platform::UsbHost;
using platform::UsbInterfaceInfo;

HANDLE Fail(DWORD error) {
    SetLastError(error);
    return INVALID_HANDLE_VALUE;
}

struct Found {
    UsbHost* host = nullptr;
    UsbInterfaceInfo info;
};

// A host that cannot be asked is skipped, so a device on another host still opens; its error is
// reported only when no host has the device, since the device may be behind it.
DWORD FindInterface(std::u16string_view path, Found* found) {
    DWORD enumerateError = ERROR_SUCCESS;
    for (UsbHost* host : platform::UsbHosts()) {
        std::vector<UsbInterfaceInfo> interfaces;
        const DWORD error = host->Enumerate(&interfaces);
        if (error != ERROR_SUCCESS) {
            if (enumerateError == ERROR_SUCCESS) enumerateError = error;
            continue;
        }
        for (const UsbInterfaceInfo& info : interfaces) {
            if (platform::HasValidPath(info) &&
                platform::EqualsIgnoringAsciiCase(platform::InterfacePath(info), path)) {
                found->host = host;
                found->info = info;
                return ERROR_SUCCESS;
            }
        }
    }
    return enumerateError != ERROR_SUCCESS ? enumerateError : ERROR_FILE_NOT_FOUND;
}

}  // namespace

// Access, sharing and flags are accepted as given: a device is opened for reading and writing,
// and whether a second opener is refused is the USB host's decision.
HANDLE CreateFileW(LPCWSTR fileName, DWORD /*desiredAccess*/, DWORD /*shareMode*/,
                   LPSECURITY_ATTRIBUTES /*securityAttributes*/, DWORD creationDisposition,
                   DWORD /*flagsAndAttributes*/, HANDLE /*templateFile*/) {
    if (fileName == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    const std::u16string_view path(fileName);
    if (path.empty()) return Fail(ERROR_PATH_NOT_FOUND);
    // Only device interface paths are served here, and nothing but a path of that form reaches
    // the USB hosts (which may have to ask a server over the network).
    if (!platform::LooksLikeInterfacePath(path)) return Fail(ERROR_FILE_NOT_FOUND);
    if (creationDisposition != OPEN_EXISTING) return Fail(ERROR_INVALID_PARAMETER);

    Found found;
    DWORD error = FindInterface(path, &found);
    if (error != ERROR_SUCCESS) return Fail(error);
    std::unique_ptr<platform::UsbHostDevice> device;
    error = found.host->Open(found.info, &device);
    if (error == ERROR_SUCCESS && !device) error = ERROR_GEN_FAILURE;
    if (error != ERROR_SUCCESS) return Fail(error);
    return platform::NewHandle(std::make_shared<platform::DeviceFile>(std::move(device)));
}
