#include "platform/linux/device_file.h"

#include <memory>

#include "platform/common/usb_calls/device_interfaces.h"
#include "platform/common/usb_calls/interface_path.h"
#include "platform/kernel32.h"

namespace {

HANDLE Fail(DWORD error) {
    SetLastError(error);
    return INVALID_HANDLE_VALUE;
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
    std::unique_ptr<platform::UsbHostDevice> device;
    if (const DWORD error = platform::OpenInterfacePath(path, creationDisposition, &device))
        return Fail(error);
    return platform::NewHandle(std::make_shared<platform::DeviceFile>(std::move(device)));
}
