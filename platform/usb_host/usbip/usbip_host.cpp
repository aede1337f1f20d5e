#include "platform/usb_host/usbip/usbip_host.h"

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "platform/base/diagnostics.h"
#include "platform/base/printable_text.h"
#include "platform/last_error.h"
#include "platform/usb_host/instance_names.h"
#include "platform/usb_host/usbip/imported_device.h"
#include "platform/usb_host/usbip/server_list.h"
#include "platform/usb_host/usbip/server_queries.h"

namespace platform::usbip {
namespace {

// How long the servers may take to accept and answer a device list. They are asked at once (in
// waves that share it when descriptors are short), so unreachable or silent ones cost at most
// this much of an enumeration together, and only of the first: a run searches up to three
// times, and an entry that used up its limit is not asked again.
constexpr std::chrono::milliseconds DEVLIST_TIME_LIMIT{2000};

// What a list that was cut leaves out, said once per run whether or not --verbose is given.
void TellCut(const ServerAddress& server, const ServerAnswer& answer) {
    const std::size_t left = answer.listed - MAX_DEVICES_KEPT_PER_SERVER;
    if (answer.readInTime < answer.listed) {
        Notice(
            "USB/IP server %s listed %u devices and sent %u of them in time; the first %zu "
            "are kept and %zu left out (the most kept of one server)",
            PrintableText(server.entry).c_str(), answer.listed, answer.readInTime,
            MAX_DEVICES_KEPT_PER_SERVER, left);
    } else {
        Notice(
            "USB/IP server %s listed %u devices; the first %zu are kept and %zu left out (the "
            "most kept of one server)",
            PrintableText(server.entry).c_str(), answer.listed, MAX_DEVICES_KEPT_PER_SERVER, left);
    }
}

struct Exported {
    ServerAddress server;
    std::string busid;
    std::set<int> interfaces;  // compositeInterface values that were listed
    std::vector<UsbInterfaceInfo> listed;
};

// An imported device as the caller holds it. While it lives, the host lists the device: the
// Linux server leaves a device out of its list as long as it is imported, yet for the process
// that imported it the device is still attached (a count after the open must find it).
class HeldImport final : public UsbHostDevice {
  public:
    HeldImport(std::unique_ptr<UsbHostDevice> opened, std::shared_ptr<const Exported> entry)
        : device(std::move(opened)), held(std::move(entry)) {}

    DWORD GetDescriptor(std::uint8_t type, std::uint8_t index, std::uint16_t languageId,
                        std::uint8_t* buffer, std::uint32_t length,
                        std::uint32_t* transferred) override {
        return device->GetDescriptor(type, index, languageId, buffer, length, transferred);
    }
    DWORD BulkOut(std::uint8_t endpoint, const std::uint8_t* buffer, std::uint32_t length,
                  std::uint32_t timeoutMs, std::uint32_t* transferred) override {
        return device->BulkOut(endpoint, buffer, length, timeoutMs, transferred);
    }
    DWORD BulkIn(std::uint8_t endpoint, std::uint8_t* buffer, std::uint32_t length,
                 std::uint32_t timeoutMs, std::uint32_t* transferred) override {
        return device->BulkIn(endpoint, buffer, length, timeoutMs, transferred);
    }

  private:
    std::unique_ptr<UsbHostDevice> device;
    std::shared_ptr<const Exported> held;
};

class UsbIpHost final : public UsbHost {
  public:
    DWORD Enumerate(std::vector<UsbInterfaceInfo>* interfaces) override {
        return EnumerateLookingFor({}, interfaces);
    }
    DWORD EnumerateLookingFor(const std::string& instance,
                              std::vector<UsbInterfaceInfo>* interfaces) override;
    DWORD Open(const UsbInterfaceInfo& which, std::unique_ptr<UsbHostDevice>* device) override;

  private:
    // The devices this process holds that `server` did not list, added to `found`.
    void AddHeld(const ServerAddress& server, std::map<std::string, Exported>* found,
                 std::vector<UsbInterfaceInfo>* interfaces);
    bool StayedSilent(const std::string& entry);

    std::mutex lock;
    // What the last enumeration saw, by instance name, so that Open knows where to go.
    std::map<std::string, Exported> exported;
    // The imports that are open, by instance name.
    std::map<std::string, std::weak_ptr<const Exported>> held;
    // Entries whose server let the whole time limit pass without a device list.
    std::set<std::string> silent;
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
        exported->listed.push_back(interfaces->back());
    }
}

DWORD UsbIpHost::EnumerateLookingFor(const std::string& lookingFor,
                                     std::vector<UsbInterfaceInfo>* interfaces) {
    interfaces->clear();
    std::map<std::string, Exported> found;
    // Read afresh each time; without the variable no socket is touched.
    const char* variable = std::getenv(SERVERS_VARIABLE);
    if (variable == nullptr)
        Diagnostic("%s is not set: no USB/IP server searched", SERVERS_VARIABLE);
    std::vector<SkippedEntry> skipped;
    const std::vector<ServerAddress> servers = ParseServerList(variable ? variable : "", &skipped);
    for (const SkippedEntry& entry : skipped)
        Diagnostic("%s entry \"%s\" %s; skipped", SERVERS_VARIABLE, entry.entry.c_str(),
                   entry.why.c_str());
    // A device named by its path is looked for on its own server also past what the run keeps
    // of that server's list.
    std::string wantedServer;
    std::string wantedBusid;
    std::vector<std::string> wanted;
    if (!ParseUsbIpInstance(lookingFor, &wantedServer, &wantedBusid)) wantedServer.clear();
    // Each entry once, and none that used up its whole limit earlier in this run.
    std::vector<ServerAddress> toAsk;
    std::set<std::string> asked;
    for (const ServerAddress& server : servers) {
        if (!asked.insert(server.entry).second) continue;
        if (StayedSilent(server.entry)) {
            Diagnostic("USB/IP server %s stayed silent earlier; skipped", server.entry.c_str());
            if (server.entry == wantedServer)
                Notice("could not look for bus id %s on USB/IP server %s: it stayed silent",
                       PrintableText(wantedBusid).c_str(), PrintableText(server.entry).c_str());
            continue;
        }
        toAsk.push_back(server);
        if (!wantedServer.empty())
            wanted.push_back(server.entry == wantedServer ? wantedBusid : std::string());
    }
    const std::vector<ServerAnswer> answers =
        AskServers(toAsk, AskLimits{DEVLIST_TIME_LIMIT, 0}, wanted);
    for (std::size_t i = 0; i < toAsk.size(); ++i) {
        const ServerAddress& server = toAsk[i];
        const ServerAnswer& answer = answers[i];
        const bool wantedHere = i < wanted.size() && !wanted[i].empty();
        if (answer.cut) TellCut(server, answer);
        if (wantedHere && (!answer.answered ||
                           (answer.cut && !answer.wantedSeen && answer.readInTime < answer.listed)))
            Notice(
                "could not look for bus id %s on USB/IP server %s: %s",
                PrintableText(wantedBusid).c_str(), PrintableText(server.entry).c_str(),
                answer.answered ? "its list did not come whole in time" : answer.failure.c_str());
        // An unreachable or confused server is left out; the others still count.
        if (!answer.answered) {
            Diagnostic("USB/IP server %s %s; skipped", server.entry.c_str(),
                       answer.failure.c_str());
            if (answer.silent) {
                std::lock_guard<std::mutex> guard(lock);
                silent.insert(server.entry);
            }
            continue;
        }
        Diagnostic("USB/IP server %s searched: %zu exported device(s)", server.entry.c_str(),
                   answer.devices.size());
        for (const ExportedDevice& device : answer.devices) {
            const std::string instance = UsbIpInstance(server.entry, device.busid);
            if (found.count(instance) != 0) continue;
            Exported candidate{server, device.busid, {}, {}};
            AddInterfaces(device, instance, &candidate, interfaces);
            if (!candidate.interfaces.empty()) found.emplace(instance, std::move(candidate));
        }
        AddHeld(server, &found, interfaces);
    }
    std::lock_guard<std::mutex> guard(lock);
    exported = std::move(found);
    return ERROR_SUCCESS;
}

void UsbIpHost::AddHeld(const ServerAddress& server, std::map<std::string, Exported>* found,
                        std::vector<UsbInterfaceInfo>* interfaces) {
    std::lock_guard<std::mutex> guard(lock);
    for (auto entry = held.begin(); entry != held.end();) {
        std::shared_ptr<const Exported> open = entry->second.lock();
        if (!open) {
            entry = held.erase(entry);
            continue;
        }
        if (open->server.entry == server.entry && found->count(entry->first) == 0) {
            interfaces->insert(interfaces->end(), open->listed.begin(), open->listed.end());
            found->emplace(entry->first, *open);
        }
        ++entry;
    }
}

bool UsbIpHost::StayedSilent(const std::string& entry) {
    std::lock_guard<std::mutex> guard(lock);
    return silent.count(entry) != 0;
}

DWORD UsbIpHost::Open(const UsbInterfaceInfo& which, std::unique_ptr<UsbHostDevice>* device) {
    auto lookup = [&](Exported* out) {
        std::lock_guard<std::mutex> guard(lock);
        auto entry = exported.find(which.instance);
        if (entry == exported.end() ||
            entry->second.interfaces.count(which.compositeInterface) == 0)
            return false;
        *out = entry->second;
        return true;
    };
    Exported target;
    if (!lookup(&target)) {
        // A path from an earlier look at the servers: look again before giving up.
        std::vector<UsbInterfaceInfo> ignored;
        EnumerateLookingFor(which.instance, &ignored);
        if (!lookup(&target)) return ERROR_FILE_NOT_FOUND;
    }
    std::unique_ptr<UsbHostDevice> imported;
    if (DWORD error = ImportedDevice::Import(target.server, target.busid, &imported)) return error;
    auto open = std::make_shared<const Exported>(std::move(target));
    {
        std::lock_guard<std::mutex> guard(lock);
        held[which.instance] = open;
    }
    *device = std::make_unique<HeldImport>(std::move(imported), std::move(open));
    return ERROR_SUCCESS;
}

}  // namespace

std::unique_ptr<UsbHost> CreateUsbIpHost() { return std::make_unique<UsbIpHost>(); }

}  // namespace platform::usbip
