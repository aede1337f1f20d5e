// Windows has no USB host of ours: the SDK itself finds and opens the devices. Only the tests'
// fake SDK asks the host list, for the hosts a test installed.

#include "platform/usb_hosts/usb_host.h"

namespace platform {

std::vector<UsbHost*> DefaultUsbHosts() { return {}; }

}  // namespace platform
