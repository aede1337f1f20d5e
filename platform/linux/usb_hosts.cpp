/*
 * Keeps the process-wide list of USB hosts that enumeration walks. A test can put its own hosts in
 * place with SetUsbHostsForTesting; otherwise a libusb host and a USB/IP host are made on the
 * first call and kept for the life of the process. One mutex guards both lists.
 */
#include <mutex>

#include "platform/linux/libusb/libusb_host.h"
#include "platform/linux/usbip/usbip_host.h"
#include "platform/usb_hosts/usb_host.h"

namespace platform {
namespace {

struct HostList {
    std::mutex lock;
    std::vector<UsbHost*> override;
    std::vector<std::unique_ptr<UsbHost>> defaults;
    bool defaultsMade = false;
};

HostList& Hosts() {
    static HostList list;
    return list;
}

}  // namespace

std::vector<UsbHost*> UsbHosts() {
    HostList& list = Hosts();
    std::lock_guard<std::mutex> guard(list.lock);
    // A non-empty override wins, and setting an empty vector brings the defaults back.
    if (!list.override.empty()) return list.override;
    // The flag is set before creating, so a host whose creator returns null is not tried again.
    if (!list.defaultsMade) {
        list.defaultsMade = true;
        // libusb first: devices on this machine's own USB come before remote ones.
        if (auto host = libusb::CreateLibUsbHost()) list.defaults.push_back(std::move(host));
        if (auto host = usbip::CreateUsbIpHost()) list.defaults.push_back(std::move(host));
    }
    std::vector<UsbHost*> hosts;
    for (auto& host : list.defaults) hosts.push_back(host.get());
    return hosts;
}

void SetUsbHostsForTesting(std::vector<UsbHost*> hosts) {
    HostList& list = Hosts();
    std::lock_guard<std::mutex> guard(list.lock);
    list.override = std::move(hosts);
}

}  // namespace platform
