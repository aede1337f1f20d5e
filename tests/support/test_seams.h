#pragma once
// The tests' side of the platform layer's seams (platform/seams.h): every test program
// links px_test_seams instead of the shipped programs' px_platform_seams, and may then change
// what the layer asks its program. Each setting holds for the whole process (and the children
// it forks) until it is changed back.

#include <functional>
#include <string>
#include <vector>

#include "platform/seams.h"
#include "platform/usb_host/usb_host.h"

namespace platform {

// Replaces the USB host list; an empty list gives the system's own back (DefaultUsbHosts).
void SetUsbHostsForTesting(std::vector<UsbHost*> hosts);

#ifndef _WIN32
// The named mutexes that this process (and the children it forks) creates or opens from now on
// live in `directory` instead of the user's own folder. A directory that others may write to is
// refused (ERROR_ACCESS_DENIED), unless `shared` says to treat it as /dev/shm is treated. An
// empty `directory` restores the usual place.
void SetMutexDirectoryForTesting(const std::string& directory, bool shared = false);

// The call number `skip` (0: the next one) of `call` from now on reports `error` as the thread's
// last error and returns FALSE, after it released what it was given; every other call behaves
// as usual. A later plan for the same call replaces the earlier one.
void FailReleaseForTesting(ReleaseCall call, unsigned skip, DWORD error);
// Drops both plans.
void ClearReleaseFailuresForTesting();

// Called before each step of a tree removal (seams.h), on the removing thread, so that a test
// can swap a name exactly there; an empty observer stops it.
using WalkObserver = std::function<void(WalkStep step, int folder, const std::string& name)>;
void SetWalkObserverForTesting(WalkObserver observer);
#endif

}  // namespace platform
