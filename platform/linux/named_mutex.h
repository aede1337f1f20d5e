#pragma once
// Where a named mutex lives. Internal to the platform layer; tests use it to inspect and remove
// the files they made.

#include <string>
#include <string_view>

namespace platform {

// The name of the file in the mutex directory (mutex_directory.h) that holds the mutex of that
// name for the calling user: "name.uid", characters outside [A-Za-z0-9_.-] as %XX. The user id
// keeps one user's processes from blocking or reading another's, as a session-local name would.
// False when the name cannot be one (unpaired surrogate, too long).
bool MutexFileName(std::u16string_view mutexName, std::string* fileName);

}  // namespace platform
