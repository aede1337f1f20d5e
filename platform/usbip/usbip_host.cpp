#include "platform/usbip/usbip_host.h"

#include <cstdlib>
#include <map>
#include <mutex>
#include <set>

#include "platform/diagnostics.h"
#include "platform/last_error.h"
#include "platform/usbip/devlist.h"
#include "platform/usbip/imported_device.h"
#include "platform/usbip/server_list.h"

namespace platform::usbip {
namespace {

// How long one server may take to accept and answer a device list; an unreachable or
// silent server costs at most this much of an enumeration.
constexpr std::chrono::milliseconds DEVLIST_TIME_LIMIT{2000};
constexpr std::uint8_t VENDOR_SPECIFIC_CLASS = 0xFF;
constexpr std::uint8_t CLASS_PER_INTERFACE = 0x00;
constexpr std::uint8_t CLASS_MISCELLANEOUS = 0xEF;  // interface association descriptors

struct Exported {
    ServerAddress server;
    std::string busid;
    std::set<int> interfaces;  // compositeInterface values that were listed
};

class UsbIpHost final : public UsbHost {
  public:
    DWORD Enumerate(std::vector<UsbInterfaceInfo>* interfaces) override;
    DWORD Open(const UsbInterfaceInfo& which, std::unique_ptr<UsbHostDevice>* device) override;

  private:
    std::mutex lock_;
    // What the last enumeration saw, by instance name, so that Open knows where to go.
    std::map<std::string, Exported> exported_;
};

// A device shows the interfaces this tool can drive. As on Windows (and in the libusb
// backend), only a device with several interfaces that leaves their classes to them is split
// into its interfaces, each vendor-specific one listed with its number; any other device is
// one function, listed when its first interface is vendor specific.
void AddInterfaces(const ExportedDevice& device, const std::string& instance, Exported* exported,
                   std::vector<UsbInterfaceInfo>* interfaces) {
    const auto& classes = device.interfaceClasses;
    auto add = [&](int compositeInterface) {
        interfaces->push_back(
            UsbInterfaceInfo{device.vendorId, device.productId, instance, compositeInterface});
        exported->interfaces.insert(compositeInterface);
    };
    const bool composite = classes.size() > 1 && (device.deviceClass == CLASS_PER_INTERFACE ||
                                                  device.deviceClass == CLASS_MISCELLANEOUS);
    if (!composite) {
        if (!classes.empty() && classes[0] == VENDOR_SPECIFIC_CLASS) add(-1);
        return;
    }
    for (std::size_t i = 0; i < classes.size(); ++i)
        if (classes[i] == VENDOR_SPECIFIC_CLASS) add(static_cast<int>(i));
}

DWORD UsbIpHost::Enumerate(std::vector<UsbInterfaceInfo>* interfaces) {
    interfaces->clear();
    std::map<std::string, Exported> found;
    // Read afresh each time; without the variable no socket is touched.
    const char* variable = std::getenv(SERVERS_VARIABLE);
    if (variable == nullptr)
        Diagnostic("%s is not set: no USB/IP server searched", SERVERS_VARIABLE);
    std::vector<std::string> skipped;
    const std::vector<ServerAddress> servers = ParseServerList(variable ? variable : "", &skipped);
    for (const std::string& entry : skipped)
        Diagnostic("%s entry \"%s\" not understood (unix:/path or host:port); skipped",
                   SERVERS_VARIABLE, entry.c_str());
    std::set<std::string> asked;
    for (const ServerAddress& server : servers) {
        if (!asked.insert(server.entry).second) continue;
        std::vector<ExportedDevice> devices;
        std::string failure;
        // An unreachable or confused server is left out; the others still count.
        if (!QueryExportedDevices(server, Deadline::In(DEVLIST_TIME_LIMIT), &devices, &failure)) {
            Diagnostic("USB/IP server %s %s; skipped", server.entry.c_str(), failure.c_str());
            continue;
        }
        Diagnostic("USB/IP server %s searched: %zu exported device(s)", server.entry.c_str(),
                   devices.size());
        for (const ExportedDevice& device : devices) {
            const std::string instance = InstanceName(server.entry, device.busid);
            if (found.count(instance) != 0) continue;
            Exported exported{server, device.busid, {}};
            AddInterfaces(device, instance, &exported, interfaces);
            if (!exported.interfaces.empty()) found.emplace(instance, std::move(exported));
        }
    }
    std::lock_guard<std::mutex> guard(lock_);
    exported_ = std::move(found);
    return ERROR_SUCCESS;
}

DWORD UsbIpHost::Open(const UsbInterfaceInfo& which, std::unique_ptr<UsbHostDevice>* device) {
    auto lookup = [&](Exported* out) {
        std::lock_guard<std::mutex> guard(lock_);
        auto entry = exported_.find(which.instance);
        if (entry == exported_.end() ||
            entry->second.interfaces.count(which.compositeInterface) == 0)
            return false;
        *out = entry->second;
        return true;
    };
    Exported target;
    if (!lookup(&target)) {
        // A path from an earlier look at the servers: look again before giving up.
        std::vector<UsbInterfaceInfo> ignored;
        Enumerate(&ignored);
        if (!lookup(&target)) return ERROR_FILE_NOT_FOUND;
    }
    return ImportedDevice::Import(target.server, target.busid, device);
}

}  // namespace

std::unique_ptr<UsbHost> CreateUsbIpHost() { return std::make_unique<UsbIpHost>(); }

}  // namespace platform::usbip
