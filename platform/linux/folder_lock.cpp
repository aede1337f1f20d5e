// The one-run-per-folder lock as a lock file of this user's, beside the named mutexes: a lock
// on the folder itself could be taken by anyone who may read the folder (flock needs only a
// descriptor), and would stop every run there.

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>

#include "platform/folders.h"
#include "platform/linux/base/errno_table.h"
#include "platform/linux/base/unique_fd.h"
#include "platform/linux/folder_walk.h"
#include "platform/linux/mutex_directory.h"
#include "platform/usb_hosts/seams.h"

namespace platform {
namespace {

// A name freed and taken again between our open and our lock is looked for again; three rounds
// cover any realistic interleaving of runs.
constexpr int LOCK_ROUNDS = 3;

// Named after the folder's identity, and after the user, where the folder is shared (/dev/shm).
std::string LockFileName(const struct stat& folder) {
    return "px-k31a-read-folder." + std::to_string(folder.st_dev) + "." +
           std::to_string(folder.st_ino) + "." + std::to_string(::geteuid()) + ".lock";
}

// A file that another user made or may write is not ours to trust, nor is anything but a
// regular file.
bool IsOwnLockFile(int fd) {
    struct stat info {};
    return ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid() &&
           (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

FolderLock::~FolderLock() { Release(); }

// Removed while still held: a run that opened the file before it went finds, once it holds the
// lock, that the name no longer leads to that file, and starts again.
// By its path: the lock's folder is the user's own (or, shared, sticky like /dev/shm), and a
// descriptor kept for it would be one fewer for the run.
void FolderLock::Release() {
    if (lockFd < 0) return;
    ::unlink(lockPath.c_str());
    ::close(std::exchange(lockFd, -1));
}

FolderLock::Result FolderLock::Acquire(const Folder& folder) {
    Release();
    struct stat identity {};
    if (folder.fd < 0 || ::fstat(folder.fd, &identity) != 0) return Result::Failed;
    MutexDirectory directory;
    if (OpenMutexDirectory(&directory) != ERROR_SUCCESS) return Result::Failed;
    const std::string name = LockFileName(identity);
    for (int round = 0; round < LOCK_ROUNDS; ++round) {
        // O_NONBLOCK: a FIFO planted under the name must not hold the open.
        UniqueFd file(::openat(directory.fd.Get(), name.c_str(),
                               O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600));
        if (!file.Valid() || !IsOwnLockFile(file.Get())) {
            SetLastError(file.Valid() ? ERROR_ACCESS_DENIED : WinErrorFromErrno(errno));
            return Result::Failed;
        }
        int locked;
        do {
            locked = ::flock(file.Get(), LOCK_EX | LOCK_NB);
        } while (locked != 0 && errno == EINTR);
        if (locked != 0) {
            if (errno == EWOULDBLOCK) return Result::Busy;
            SetLastError(WinErrorFromErrno(errno));
            return Result::Failed;
        }
        struct stat held {};
        struct stat named {};
        if (::fstat(file.Get(), &held) == 0 &&
            ::fstatat(directory.fd.Get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
            SameEntry(held, named)) {
            lockFd = file.Release();
            lockPath = directory.path + "/" + name;
            return Result::Locked;
        }
    }
    SetLastError(ERROR_BUSY);
    return Result::Failed;
}

}  // namespace platform
