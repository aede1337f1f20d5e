#pragma once
// Where a user's named mutexes live: a directory in which only that user can create files,
// when there is one, so nobody else can make a mutex first and lock the user out or spoil it.
// Internal to the platform layer.

#include <string>

#include "platform/linux/base/unique_fd.h"
#include "platform/windows_types.h"

namespace platform {

// Where others may create files too (/dev/shm), only the per-user name and the owner check of
// each mutex file keep them out.
struct MutexDirectory {
    UniqueFd fd;
    std::string path;
};

// The first usable one of: $XDG_RUNTIME_DIR; /run/user/<euid>; /dev/shm. A private candidate is
// passed over unless OpenPrivateMutexDirectory takes it.
DWORD OpenUsersMutexDirectory(MutexDirectory* directory);
// `path` when it is a directory owned by this user that nobody else may write to, checked on
// the opened directory itself; ERROR_ACCESS_DENIED when it is not.
DWORD OpenPrivateMutexDirectory(const std::string& path, MutexDirectory* directory);
// `path` as a folder that others may create files in too, as /dev/shm.
DWORD OpenSharedMutexDirectory(const std::string& path, MutexDirectory* directory);

}  // namespace platform
