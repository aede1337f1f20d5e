#include "platform/base/linux/mutex_directory.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdlib>
#include <utility>

#include "platform/base/linux/errno_table.h"
#include "platform/base/linux/umask_scope.h"
#include "platform/last_error.h"

namespace platform {
namespace {

// The folder of this program's own in the user's cache folder, and in the last resort.
constexpr char STATE_FOLDER[] = "px-k31a-read";
constexpr int FOLDER_FLAGS = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

bool OpenDirectory(const std::string& path, UniqueFd* fd) {
    *fd = UniqueFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return fd->Valid();
}

// Checked on the opened directory, so a rename or a symbolic link swapped in after the check
// changes nothing. A folder on a read-only file system (a home mounted read-only) would take no
// lock file: the next place serves instead.
bool OnlyOursToWrite(int fd) {
    struct stat info {};
    struct statvfs volume {};
    return ::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() &&
           (info.st_mode & (S_IWGRP | S_IWOTH)) == 0 && ::fstatvfs(fd, &volume) == 0 &&
           (volume.f_flag & ST_RDONLY) == 0;
}

bool UsePrivate(const std::string& path, StatePlace place, MutexDirectory* directory) {
    if (path.empty() || path[0] != '/') return false;
    UniqueFd fd;
    if (!OpenDirectory(path, &fd) || !OnlyOursToWrite(fd.Get())) return false;
    directory->fd = std::move(fd);
    directory->path = path;
    directory->place = place;
    return true;
}

// The folder `name` in `parent`, made (only its owner may enter it) when it is not there, never
// through a link. ERROR_ACCESS_DENIED when what stands at the name is not a folder of this
// user's that only this user may write to.
DWORD OpenOwnChild(int parent, const std::string& name, UniqueFd* child) {
    {
        const UmaskScope ownerOnly(077);
        if (::mkdirat(parent, name.c_str(), 0700) != 0 && errno != EEXIST)
            return errno == ENOSPC || errno == EDQUOT ? ERROR_DISK_FULL : WinErrorFromErrno(errno);
    }
    // O_NONBLOCK: a FIFO planted at the name must not hold the open.
    *child = UniqueFd(::openat(parent, name.c_str(), FOLDER_FLAGS | O_NONBLOCK));
    if (!child->Valid()) return errno == ENOENT ? ERROR_PATH_NOT_FOUND : ERROR_ACCESS_DENIED;
    if (!OnlyOursToWrite(child->Get())) {
        child->Reset();
        return ERROR_ACCESS_DENIED;
    }
    return ERROR_SUCCESS;
}

// An absolute path as the folder above and the last name; false for "/" and relative paths.
bool SplitLast(std::string path, std::string* parent, std::string* name) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    if (path.size() < 2 || path[0] != '/') return false;
    const std::string::size_type slash = path.find_last_of('/');
    *parent = slash == 0 ? std::string("/") : path.substr(0, slash);
    *name = path.substr(slash + 1);
    return true;
}

// The cache folder the user named, else ~/.cache (a relative name counts as none, as the XDG
// rules say), made when it is not there (0700). Only a folder of the user's own that nobody else
// may write to.
bool OpenCacheFolder(UniqueFd* fd, std::string* path) {
    const char* cache = std::getenv("XDG_CACHE_HOME");
    const char* home = std::getenv("HOME");
    if (cache != nullptr && cache[0] == '/') {
        *path = cache;
    } else if (home != nullptr && home[0] == '/') {
        *path = std::string(home) + "/.cache";
    } else {
        return false;
    }
    std::string parent;
    std::string name;
    UniqueFd above;
    return SplitLast(*path, &parent, &name) && OpenDirectory(parent, &above) &&
           OpenOwnChild(above.Get(), name, fd) == ERROR_SUCCESS;
}

bool UseCache(MutexDirectory* directory) {
    UniqueFd cache;
    std::string cachePath;
    if (!OpenCacheFolder(&cache, &cachePath)) return false;
    UniqueFd own;
    if (OpenOwnChild(cache.Get(), STATE_FOLDER, &own) != ERROR_SUCCESS) return false;
    directory->fd = std::move(own);
    directory->path = cachePath + "/" + STATE_FOLDER;
    directory->place = StatePlace::Cache;
    return true;
}

// A name that anyone may take first: a run then says so and what to set, never just fails.
DWORD UseLastResort(const std::string& root, MutexDirectory* directory) {
    UniqueFd shared;
    if (!OpenDirectory(root, &shared)) return WinErrorFromErrno(errno);
    const std::string name = std::string(STATE_FOLDER) + "." + std::to_string(::geteuid());
    UniqueFd own;
    if (const DWORD error = OpenOwnChild(shared.Get(), name, &own)) return error;
    directory->fd = std::move(own);
    directory->path = root + "/" + name;
    directory->place = StatePlace::LastResort;
    return ERROR_SUCCESS;
}

}  // namespace

DWORD OpenPrivateMutexDirectory(const std::string& path, MutexDirectory* directory) {
    return UsePrivate(path, StatePlace::Chosen, directory) ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
}

DWORD OpenSharedMutexDirectory(const std::string& path, MutexDirectory* directory) {
    if (!OpenDirectory(path, &directory->fd)) return WinErrorFromErrno(errno);
    directory->path = path;
    directory->place = StatePlace::Chosen;
    return ERROR_SUCCESS;
}

DWORD OpenUsersMutexDirectory(MutexDirectory* directory, const StateRoots& roots) {
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        runtime && UsePrivate(runtime, StatePlace::Runtime, directory))
        return ERROR_SUCCESS;
    // Where the session manager keeps the user's runtime directory when the variable did not
    // reach this process (su, sudo, cron).
    if (UsePrivate(roots.runUser + "/" + std::to_string(::geteuid()), StatePlace::Runtime,
                   directory))
        return ERROR_SUCCESS;
    // No session (a service account, a container, cron without one): the user's own files.
    if (UseCache(directory)) return ERROR_SUCCESS;
    return UseLastResort(roots.lastResort, directory);
}

const char* StatePlaceName(StatePlace place) {
    switch (place) {
        case StatePlace::Runtime:
            return "the runtime folder";
        case StatePlace::Cache:
            return "the cache folder";
        case StatePlace::LastResort:
            return "the last resort, a folder that another user could take first";
        case StatePlace::Chosen:
            break;
    }
    return "the chosen folder";
}

}  // namespace platform
