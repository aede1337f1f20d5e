// The USB host list on Windows exists only for the fake: the shipped program talks to the
// real SetupAPI and WinUSB, and a test installs its hosts with ScopedUsbHosts.

#include <mutex>

#include "platform/usb_hosts/usb_host.h"

namespace platform {
namespace {

struct HostList {
    std::mutex lock;
    std::vector<UsbHost*> hosts;
};

HostList& Hosts() {
    static HostList list;
    return list;
}

}  // namespace

std::vector<UsbHost*> UsbHosts() {
    HostList& list = Hosts();
    std::lock_guard<std::mutex> guard(list.lock);
    return list.hosts;
}

void SetUsbHostsForTesting(std::vector<UsbHost*> hosts) {
    HostList& list = Hosts();
    std::lock_guard<std::mutex> guard(list.lock);
    list.hosts = std::move(hosts);
}

}  // namespace platform
