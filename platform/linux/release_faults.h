#pragma once
// Tests only: makes UnmapViewOfFile or CloseHandle report a failure that a test cannot cause on
// demand (a file system that fails to write pages back). The call still releases what it was
// given; only its result changes, as a close() that fails has freed the descriptor anyway.

#include "platform/windows_types.h"

namespace platform {

enum class ReleaseCall { UnmapViewOfFile, CloseHandle };

// The call number `skip` (0: the next one) of `call` from now on reports `error` as the
// thread's last error and returns FALSE; every other call behaves as usual. A later plan for
// the same call replaces the earlier one.
void FailReleaseForTesting(ReleaseCall call, unsigned skip, DWORD error);
// Drops both plans.
void ClearReleaseFailuresForTesting();

// For the two calls themselves: the error this call is to report, ERROR_SUCCESS when none.
DWORD TakePlannedReleaseFailure(ReleaseCall call);

}  // namespace platform
