#pragma once
// Where a user's named mutexes and folder locks live: a folder in which only that user can
// create files, so nobody else can make a mutex or a lock file first and lock the user out or
// spoil it. Internal to the platform layer.

#include <string>

#include "platform/base/linux/unique_fd.h"
#include "platform/windows_types.h"

namespace platform {

// Which kind of place a MutexDirectory is, as --verbose names it.
enum class StatePlace {
    Runtime,     // the user's runtime folder: XDG_RUNTIME_DIR or /run/user/<euid>
    Cache,       // px-k31a-read in the user's cache folder: XDG_CACHE_HOME or ~/.cache
    LastResort,  // px-k31a-read.<euid> in /dev/shm, a name that anyone could take first
    Chosen,      // a folder a test chose
};

struct MutexDirectory {
    UniqueFd fd;
    std::string path;
    StatePlace place = StatePlace::Chosen;
};

// The folders that the search below starts from; the shipped programs use the system's.
struct StateRoots {
    std::string runUser = "/run/user";
    std::string lastResort = "/dev/shm";
};

// The first usable one of: $XDG_RUNTIME_DIR; /run/user/<euid>; px-k31a-read in $XDG_CACHE_HOME
// or else in $HOME/.cache, made on demand; px-k31a-read.<euid> in /dev/shm, made on demand. A
// candidate is used only when it is a folder of this user's that nobody else may write to, and
// the folder it is made in too (a private one is passed over when it is not). Where the last
// resort is not, ERROR_ACCESS_DENIED: someone else took its name; ERROR_DISK_FULL where no folder
// could be made for want of room.
DWORD OpenUsersMutexDirectory(MutexDirectory* directory, const StateRoots& roots = StateRoots());
// `path` when it is a directory owned by this user that nobody else may write to, checked on
// the opened directory itself; ERROR_ACCESS_DENIED when it is not.
DWORD OpenPrivateMutexDirectory(const std::string& path, MutexDirectory* directory);
// `path` as a folder that others may create files in too, as /dev/shm, for tests of what the
// per-user names and owner checks of each file still keep out there.
DWORD OpenSharedMutexDirectory(const std::string& path, MutexDirectory* directory);

// "the runtime folder", "the cache folder", ... for a line of --verbose.
const char* StatePlaceName(StatePlace place);

}  // namespace platform
