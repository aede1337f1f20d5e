#include "platform/linux/usbip/usbip_host.h"

#include <cstdlib>
#include <map>
#include <mutex>
#include <set>

#include "platform/diagnostics.h"
#include "platform/last_error.h"
#include "platform/linux/usbip/devlist.h"
#include "platform/linux/usbip/imported_device.h"
#include "platform/linux/usbip/server_list.h"
#include "platform/usb_hosts/interface_path.h"

namespace platform::usbip {
namespace {

// How long one server may take to accept and answer a device list; an unreachable or
// silent server costs at most this much of an enumeration.
constexpr std::chrono::milliseconds DEVLIST_TIME_LIMIT{2000};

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

// A device lists the interfaces Windows would show to this tool. The device list gives no
// interface numbers, so an interface is named by its position.
void AddInterfaces(const ExportedDevice& device, const std::string& instance, Exported* exported,
                   std::vector<UsbInterfaceInfo>* interfaces) {
    for (const ShownInterface& shown :
         VendorInterfacesShown(device.deviceClass, device.interfaceClasses)) {
        const int compositeInterface = shown.namedInPath ? static_cast<int>(shown.index) : -1;
        interfaces->push_back(
            UsbInterfaceInfo{device.vendorId, device.productId, instance, compositeInterface});
        exported->interfaces.insert(compositeInterface);
    }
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
