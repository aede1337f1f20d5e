#include "usb/device_discovery.h"

#include <cstddef>
#include <cstring>
#include <vector>

#include "platform/base/utf16.h"
#include "platform/setupapi_calls.h"
#include "usb/device_path_match.h"

namespace TqUsb {

const std::u16string DEVICE_ID_TOKEN = u"vid_1d7c&pid_02b4";

namespace {

// The device interface class that the device's driver package registers it under.
const GUID DEVICE_INTERFACE_GUID = {
    0x5E0D2A71, 0x8B3C, 0x4F19, {0xA6, 0xD2, 0x0C, 0x93, 0xE1, 0x7B, 0x4A, 0x58}};

// The device information set of one search, destroyed on every way out of it.
class DeviceInfoSet {
  public:
    explicit DeviceInfoSet(HDEVINFO set) : handle(set) {}
    ~DeviceInfoSet() {
        if (IsValid()) SetupDiDestroyDeviceInfoList(handle);
    }
    DeviceInfoSet(const DeviceInfoSet&) = delete;
    DeviceInfoSet& operator=(const DeviceInfoSet&) = delete;

    bool IsValid() const { return handle != INVALID_HANDLE_VALUE && handle != nullptr; }
    HDEVINFO Get() const { return handle; }

  private:
    HDEVINFO handle;
};

// The fixed part of SP_DEVICE_INTERFACE_DETAIL_DATA_W in the 64-bit layout: cbSize plus the
// alignment of the path that follows.
constexpr DWORD DETAIL_FIXED_SIZE = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
constexpr std::size_t DETAIL_PATH_OFFSET = offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath);

// The path stops at its terminator or at the end of the buffer, whichever comes first, so a
// record without a terminator is never read past.
std::u16string PathFromDetail(const std::vector<std::uint8_t>& buffer) {
    std::u16string path;
    for (std::size_t at = DETAIL_PATH_OFFSET; at + sizeof(char16_t) <= buffer.size();
         at += sizeof(char16_t)) {
        char16_t unit;
        std::memcpy(&unit, buffer.data() + at, sizeof(unit));
        if (unit == u'\0') break;
        path.push_back(unit);
    }
    return path;
}

}  // namespace

std::vector<std::u16string> FindDevicePaths() {
    std::vector<std::u16string> paths;
    const DeviceInfoSet set(SetupDiGetClassDevsW(&DEVICE_INTERFACE_GUID, nullptr, nullptr,
                                                 DIGCF_PRESENT | DIGCF_DEVICEINTERFACE));
    if (!set.IsValid()) return paths;

    SP_DEVICE_INTERFACE_DATA interfaceData{};
    interfaceData.cbSize = sizeof(interfaceData);
    SP_DEVINFO_DATA devInfoData{};
    devInfoData.cbSize = sizeof(devInfoData);
    std::vector<std::uint8_t> detail;  // reused for every device

    // Any failure ends the search quietly with what was found so far; the end of the list is
    // one such failure.
    for (DWORD index = 0;; ++index) {
        if (!SetupDiEnumDeviceInterfaces(set.Get(), nullptr, &DEVICE_INTERFACE_GUID, index,
                                         &interfaceData))
            break;

        DWORD requiredSize = 0;
        if (!SetupDiGetDeviceInterfaceDetailW(set.Get(), &interfaceData, nullptr, 0, &requiredSize,
                                              nullptr) &&
            GetLastError() != ERROR_INSUFFICIENT_BUFFER)
            break;
        // cbSize is written at the start of the buffer, so it must hold at least the fixed part
        // whatever size was reported.
        detail.resize(requiredSize < DETAIL_FIXED_SIZE ? DETAIL_FIXED_SIZE : requiredSize);
        const DWORD cbSize = DETAIL_FIXED_SIZE;
        std::memcpy(detail.data(), &cbSize, sizeof(cbSize));

        auto* record = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(detail.data());
        if (!SetupDiGetDeviceInterfaceDetailW(set.Get(), &interfaceData, record, requiredSize,
                                              &requiredSize, &devInfoData))
            break;

        std::u16string path = PathFromDetail(detail);
        if (SecondTokenMatches(path, DEVICE_ID_TOKEN)) paths.push_back(std::move(path));
    }
    return paths;
}

std::int64_t GetDeviceCount() { return static_cast<std::int64_t>(FindDevicePaths().size()); }

std::int64_t GetDeviceCount(const std::u16string& path) {
    std::int64_t count = 0;
    for (const std::u16string& found : FindDevicePaths())
        if (platform::EqualsIgnoringAsciiCase(found, path)) ++count;
    return count;
}

}  // namespace TqUsb
