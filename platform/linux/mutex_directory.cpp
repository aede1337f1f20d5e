#include "platform/linux/mutex_directory.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/last_error.h"
#include "platform/linux/base/errno_table.h"

namespace platform {
namespace {

// Where glibc keeps the objects of shm_open: the last resort, shared with every user.
constexpr char SHARED_DIRECTORY[] = "/dev/shm";

bool OpenDirectory(const std::string& path, UniqueFd* fd) {
    *fd = UniqueFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return fd->Valid();
}

// Checked on the opened directory, so a rename or a symbolic link swapped in after the check
// changes nothing.
bool OnlyOursToWrite(int fd) {
    struct stat info {};
    return ::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() &&
           (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool UsePrivate(const std::string& path, MutexDirectory* directory) {
    if (path.empty() || path[0] != '/') return false;
    UniqueFd fd;
    if (!OpenDirectory(path, &fd) || !OnlyOursToWrite(fd.Get())) return false;
    directory->fd = std::move(fd);
    directory->path = path;
    return true;
}

}  // namespace

DWORD OpenPrivateMutexDirectory(const std::string& path, MutexDirectory* directory) {
    return UsePrivate(path, directory) ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
}

DWORD OpenSharedMutexDirectory(const std::string& path, MutexDirectory* directory) {
    if (!OpenDirectory(path, &directory->fd)) return WinErrorFromErrno(errno);
    directory->path = path;
    return ERROR_SUCCESS;
}

DWORD OpenUsersMutexDirectory(MutexDirectory* directory) {
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        runtime && UsePrivate(runtime, directory))
        return ERROR_SUCCESS;
    // Where the session manager keeps the user's runtime directory when the variable did not
    // reach this process (su, sudo, cron).
    if (UsePrivate("/run/user/" + std::to_string(::geteuid()), directory)) return ERROR_SUCCESS;
    return OpenSharedMutexDirectory(SHARED_DIRECTORY, directory);
}

}  // namespace platform
