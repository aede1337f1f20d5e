// The seams of the Linux body (seams.h) as the shipped programs have them.

#include "platform/base/linux/mutex_directory.h"
#include "platform/last_error.h"
#include "platform/seams.h"
#include "platform/usb_host/usb_host.h"

namespace platform {

std::vector<UsbHost*> UsbHosts() { return DefaultUsbHosts(); }

DWORD OpenMutexDirectory(MutexDirectory* directory) { return OpenUsersMutexDirectory(directory); }

DWORD ReleaseOutcome(ReleaseCall /*call*/) { return ERROR_SUCCESS; }

void BeforeWalkStep(WalkStep /*step*/, int /*folder*/, const std::string& /*name*/) {}

}  // namespace platform
