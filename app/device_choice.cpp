/*
 * Picks the run's device and opens it, then counts devices again after the open. A named path is
 * checked against the device-id token before any open is tried, so a path of the wrong kind never
 * reaches the connection.
 */
#include "app/device_choice.h"

#include "platform/base/diagnostics.h"
#include "platform/base/utf16.h"
#include "platform/kernel32.h"
#include "usb/device_discovery.h"
#include "usb/device_path_match.h"

std::int32_t OpenChosenDevice(TqUsb::CUsbDevice& connection, const std::u16string& path) {
    if (!path.empty() && !TqUsb::SecondTokenMatches(path, TqUsb::DEVICE_ID_TOKEN)) {
        platform::Diagnostic("%s is not the path of a PX-K31A device; --list prints those",
                             platform::Utf16ToUtf8Lossy(path).c_str());
        // Returns the same status as an absent device, so the caller reports "Device not found".
        return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    }
    return connection.Open(path);
}

std::int64_t CountChosenDevices(const std::u16string& path) {
    return path.empty() ? TqUsb::GetDeviceCount() : TqUsb::GetDeviceCount(path);
}
