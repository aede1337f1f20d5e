// The seams of the Linux body (seams.h) as the shipped programs have them.

#include "platform/usb_hosts/seams.h"

#include "platform/last_error.h"
#include "platform/linux/mutex_directory.h"
#include "platform/usb_hosts/usb_host.h"

namespace platform {

std::vector<UsbHost*> UsbHosts() { return DefaultUsbHosts(); }

DWORD OpenMutexDirectory(MutexDirectory* directory) { return OpenUsersMutexDirectory(directory); }

DWORD ReleaseOutcome(ReleaseCall /*call*/) { return ERROR_SUCCESS; }

void BeforeWalkStep(WalkStep /*step*/, int /*folder*/, const std::string& /*name*/) {}

}  // namespace platform
