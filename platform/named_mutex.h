#pragma once
// Where a named mutex lives. Internal to the platform layer; tests use it to inspect and remove
// the segments they made.

#include <string>
#include <string_view>

namespace platform {

// The POSIX shared memory object ("/name.uid", characters outside [A-Za-z0-9_.-] as %XX) that
// holds the mutex of that name for the calling user. The user id keeps one user's processes
// from blocking or reading another's, as a session-local name would. False when the name cannot
// be one (unpaired surrogate, too long).
bool SharedMemoryNameOfMutex(std::u16string_view mutexName, std::string* shmName);

}  // namespace platform
