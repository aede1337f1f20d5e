// The host list as the tests have it: the hosts a test installed, else the system's own.

#include "tests/support/test_seams.h"

#include <mutex>

#include "platform/seams.h"

namespace platform {
namespace {

struct Installed {
    std::mutex lock;
    std::vector<UsbHost*> hosts;
};

Installed& InstalledHosts() {
    static auto* installed = new Installed;
    return *installed;
}

}  // namespace

std::vector<UsbHost*> UsbHosts() {
    {
        Installed& installed = InstalledHosts();
        std::lock_guard<std::mutex> guard(installed.lock);
        if (!installed.hosts.empty()) return installed.hosts;
    }
#ifdef _WIN32
    // Windows has no host of its own: the SDK finds the devices, and only the fake SDK asks.
    return {};
#else
    return DefaultUsbHosts();
#endif
}

void SetUsbHostsForTesting(std::vector<UsbHost*> hosts) {
    Installed& installed = InstalledHosts();
    std::lock_guard<std::mutex> guard(installed.lock);
    installed.hosts = std::move(hosts);
}

}  // namespace platform
