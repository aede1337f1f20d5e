#include "platform/common/usb_calls/device_interfaces.h"

#include <cstddef>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/common/object_table.h"
#include "platform/common/usb_calls/interface_path.h"
#include "platform/kernel32.h"
#include "platform/seams.h"

namespace platform {
namespace {

constexpr DWORD SUPPORTED_FLAGS = DIGCF_PRESENT | DIGCF_DEVICEINTERFACE;
constexpr DWORD INTERFACE_DATA_SIZE = sizeof(SP_DEVICE_INTERFACE_DATA);
constexpr DWORD DEV_INFO_DATA_SIZE = sizeof(SP_DEVINFO_DATA);
constexpr DWORD DETAIL_FIXED_SIZE = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
constexpr DWORD DETAIL_PATH_OFFSET = offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath);
// SPINT_ACTIVE: the interface is there and usable.
constexpr DWORD INTERFACE_ACTIVE = 0x1;

// The interfaces present when the set was made; later arrivals and removals do not change it.
struct DeviceInfoSet {
    GUID interfaceClass{};
    std::vector<UsbInterfaceInfo> members;
};

ObjectTable<DeviceInfoSet>& Sets() {
    static auto* table = new ObjectTable<DeviceInfoSet>;
    return *table;
}

BOOL Fail(DWORD error) {
    SetLastError(error);
    return FALSE;
}

std::shared_ptr<DeviceInfoSet> FindSet(HDEVINFO handle) {
    std::shared_ptr<DeviceInfoSet> set;
    if (handle != nullptr && handle != INVALID_HANDLE_VALUE) set = Sets().Find(handle);
    if (!set) SetLastError(ERROR_INVALID_HANDLE);
    return set;
}

// Reserved carries the member index plus one, so a record that was never filled in is refused.
const UsbInterfaceInfo* MemberOf(const DeviceInfoSet& set,
                                 const SP_DEVICE_INTERFACE_DATA& interfaceData) {
    if (interfaceData.Reserved == 0 || interfaceData.Reserved > set.members.size()) return nullptr;
    return &set.members[interfaceData.Reserved - 1];
}

// What the last complete listing of this process showed, each interface with its host. An open
// of a path that it holds goes straight to that host, as an open on Windows goes to the device
// that the path names: looking at every host again would cost each USB/IP server one more
// connection and device list, a round trip over the network, between the listing and the open
// that follows it.
class LastListing {
  public:
    void Keep(const std::vector<UsbHost*>& hosts,
              std::vector<std::pair<UsbHost*, UsbInterfaceInfo>> interfaces) {
        std::lock_guard<std::mutex> guard(lock);
        listedHosts = hosts;
        listed = std::move(interfaces);
    }

    // Only while the hosts are the ones it was made with: a test may have put others in place.
    bool Find(std::u16string_view path, UsbHost** host, UsbInterfaceInfo* info) {
        const std::vector<UsbHost*> hosts = UsbHosts();
        std::lock_guard<std::mutex> guard(lock);
        if (hosts != listedHosts) return false;
        for (const auto& [listedHost, listedInfo] : listed) {
            if (HasValidPath(listedInfo) && SameInterfacePath(InterfacePath(listedInfo), path)) {
                *host = listedHost;
                *info = listedInfo;
                return true;
            }
        }
        return false;
    }

  private:
    std::mutex lock;
    std::vector<UsbHost*> listedHosts;
    std::vector<std::pair<UsbHost*, UsbInterfaceInfo>> listed;
};

LastListing& Listing() {
    static auto* listing = new LastListing;
    return *listing;
}

DWORD EnumerateAllHosts(std::vector<UsbInterfaceInfo>* members) {
    const std::vector<UsbHost*> hosts = UsbHosts();
    std::vector<std::pair<UsbHost*, UsbInterfaceInfo>> listed;
    for (UsbHost* host : hosts) {
        std::vector<UsbInterfaceInfo> found;
        const DWORD error = host->Enumerate(&found);
        if (error != ERROR_SUCCESS) return error;
        for (const UsbInterfaceInfo& info : found) listed.emplace_back(host, info);
        members->insert(members->end(), found.begin(), found.end());
    }
    Listing().Keep(hosts, std::move(listed));
    return ERROR_SUCCESS;
}

// The fixed part, then the path and its terminating zero; never below the fixed part's size.
DWORD DetailSize(const std::u16string& path) {
    const DWORD size = DETAIL_PATH_OFFSET + static_cast<DWORD>((path.size() + 1) * sizeof(WCHAR));
    return size < DETAIL_FIXED_SIZE ? DETAIL_FIXED_SIZE : size;
}

// The caller's buffer is a byte buffer and need not be aligned for the record.
DWORD ReadCbSize(const void* record) {
    DWORD cbSize;
    std::memcpy(&cbSize, record, sizeof cbSize);
    return cbSize;
}

struct Found {
    UsbHost* host = nullptr;
    UsbInterfaceInfo info;
};

DWORD FindInterface(std::u16string_view path, Found* found) {
    DWORD enumerateError = ERROR_SUCCESS;
    for (UsbHost* host : UsbHosts()) {
        std::vector<UsbInterfaceInfo> interfaces;
        const DWORD error = host->EnumerateLookingFor(InstanceInPath(path), &interfaces);
        if (error != ERROR_SUCCESS) {
            if (enumerateError == ERROR_SUCCESS) enumerateError = error;
            continue;
        }
        for (const UsbInterfaceInfo& info : interfaces) {
            if (HasValidPath(info) && SameInterfacePath(InterfacePath(info), path)) {
                found->host = host;
                found->info = info;
                return ERROR_SUCCESS;
            }
        }
    }
    return enumerateError != ERROR_SUCCESS ? enumerateError : ERROR_FILE_NOT_FOUND;
}

}  // namespace

HDEVINFO GetInterfaceSet(const GUID* classGuid, PCWSTR enumerator, DWORD flags) {
    if (flags != SUPPORTED_FLAGS) {
        SetLastError(ERROR_INVALID_FLAGS);
        return INVALID_HANDLE_VALUE;
    }
    // Device instance filters are not offered: every present interface of the class is listed.
    if (classGuid == nullptr || enumerator != nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    auto set = std::make_shared<DeviceInfoSet>();
    set->interfaceClass = *classGuid;
    if (*classGuid == DEVICE_INTERFACE_CLASS_GUID) {
        const DWORD error = EnumerateAllHosts(&set->members);
        if (error != ERROR_SUCCESS) {
            SetLastError(error);
            return INVALID_HANDLE_VALUE;
        }
    }
    return Sets().Insert(std::move(set));
}

BOOL EnumInterfaceOfSet(HDEVINFO deviceInfoSet, SP_DEVINFO_DATA* deviceInfoData,
                        const GUID* interfaceClassGuid, DWORD memberIndex,
                        SP_DEVICE_INTERFACE_DATA* deviceInterfaceData) {
    const std::shared_ptr<DeviceInfoSet> set = FindSet(deviceInfoSet);
    if (!set) return FALSE;
    // Restricting the walk to one device's interfaces is not offered.
    if (deviceInfoData != nullptr || interfaceClassGuid == nullptr ||
        deviceInterfaceData == nullptr)
        return Fail(ERROR_INVALID_PARAMETER);
    if (deviceInterfaceData->cbSize != INTERFACE_DATA_SIZE) return Fail(ERROR_INVALID_USER_BUFFER);
    if (!(*interfaceClassGuid == set->interfaceClass) || memberIndex >= set->members.size())
        return Fail(ERROR_NO_MORE_ITEMS);
    deviceInterfaceData->InterfaceClassGuid = set->interfaceClass;
    deviceInterfaceData->Flags = INTERFACE_ACTIVE;
    deviceInterfaceData->Reserved = static_cast<ULONG_PTR>(memberIndex) + 1;
    return TRUE;
}

BOOL GetInterfaceDetailOfSet(HDEVINFO deviceInfoSet, SP_DEVICE_INTERFACE_DATA* deviceInterfaceData,
                             SP_DEVICE_INTERFACE_DETAIL_DATA_W* deviceInterfaceDetailData,
                             DWORD deviceInterfaceDetailDataSize, DWORD* requiredSize,
                             SP_DEVINFO_DATA* deviceInfoData) {
    const std::shared_ptr<DeviceInfoSet> set = FindSet(deviceInfoSet);
    if (!set) return FALSE;
    if (deviceInterfaceData == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    if (deviceInterfaceData->cbSize != INTERFACE_DATA_SIZE) return Fail(ERROR_INVALID_USER_BUFFER);
    const UsbInterfaceInfo* member = MemberOf(*set, *deviceInterfaceData);
    if (member == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    if (!HasValidPath(*member)) return Fail(ERROR_INVALID_DATA);

    const std::u16string path = InterfacePath(*member);
    const DWORD needed = DetailSize(path);
    if (deviceInterfaceDetailData == nullptr) {
        if (deviceInterfaceDetailDataSize != 0) return Fail(ERROR_INVALID_USER_BUFFER);
        if (requiredSize != nullptr) *requiredSize = needed;
        return Fail(ERROR_INSUFFICIENT_BUFFER);
    }
    if (deviceInterfaceDetailDataSize < DETAIL_FIXED_SIZE ||
        ReadCbSize(deviceInterfaceDetailData) != DETAIL_FIXED_SIZE)
        return Fail(ERROR_INVALID_USER_BUFFER);
    if (deviceInterfaceDetailDataSize < needed) {
        if (requiredSize != nullptr) *requiredSize = needed;
        return Fail(ERROR_INSUFFICIENT_BUFFER);
    }
    if (deviceInfoData != nullptr) {
        if (deviceInfoData->cbSize != DEV_INFO_DATA_SIZE) return Fail(ERROR_INVALID_USER_BUFFER);
        // No setup class is modelled: ClassGuid stays all zero.
        deviceInfoData->ClassGuid = GUID{};
        deviceInfoData->DevInst = static_cast<DWORD>(deviceInterfaceData->Reserved);
        deviceInfoData->Reserved = deviceInterfaceData->Reserved;
    }
    auto* bytes = reinterpret_cast<unsigned char*>(deviceInterfaceDetailData);
    std::memcpy(bytes + DETAIL_PATH_OFFSET, path.c_str(), (path.size() + 1) * sizeof(WCHAR));
    if (requiredSize != nullptr) *requiredSize = needed;
    return TRUE;
}

BOOL DestroyInterfaceSet(HDEVINFO deviceInfoSet) {
    if (deviceInfoSet == nullptr || deviceInfoSet == INVALID_HANDLE_VALUE ||
        !Sets().Erase(deviceInfoSet))
        return Fail(ERROR_INVALID_HANDLE);
    return TRUE;
}

DWORD OpenInterfacePath(std::u16string_view path, DWORD creationDisposition,
                        std::unique_ptr<UsbHostDevice>* device) {
    if (creationDisposition != OPEN_EXISTING) return ERROR_INVALID_PARAMETER;
    auto open = [device](const Found& found) {
        const DWORD error = found.host->Open(found.info, device);
        return error == ERROR_SUCCESS && !*device ? ERROR_GEN_FAILURE : error;
    };
    Found found;
    if (Listing().Find(path, &found.host, &found.info)) {
        const DWORD error = open(found);
        // Listed, but no longer where the listing saw it: looked up afresh below.
        if (error != ERROR_FILE_NOT_FOUND) return error;
    }
    if (const DWORD error = FindInterface(path, &found)) return error;
    return open(found);
}

}  // namespace platform
