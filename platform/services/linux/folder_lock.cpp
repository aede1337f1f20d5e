// The one-run-per-folder lock as a lock file of this user's, beside the named mutexes: a lock
// on the folder itself could be taken by anyone who may read the folder (flock needs only a
// descriptor), and would stop every run there.

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <utility>

#include "platform/base/diagnostics.h"
#include "platform/base/linux/errno_table.h"
#include "platform/base/linux/mutex_directory.h"
#include "platform/base/linux/unique_fd.h"
#include "platform/base/printable_text.h"
#include "platform/seams.h"
#include "platform/services/folders.h"
#include "platform/services/linux/folder_walk.h"

namespace platform {
namespace {

// A name freed and taken again between our open and our lock is looked for again; three rounds
// cover any realistic interleaving of runs.
constexpr int LOCK_ROUNDS = 3;
// A lock that another run holds only while it checks whether the file is a killed run's (a few
// system calls) is asked for again a few times before the folder counts as busy.
constexpr int BUSY_TRIES = 5;
constexpr long BUSY_PAUSE_NS = 2000000;
// The blocks a lock file reserves: the page that the named mutex's segment takes beside it, so a
// place without room fails here, once, before the run has touched anything.
constexpr off_t LOCK_FILE_RESERVE = 4096;
// The other lock files that one run looks at, at most: the cost of a run stays bounded whatever
// piled up, and the next run takes the rest.
constexpr int MAX_LOOKED_AT = 64;

const std::string LOCK_PREFIX = "px-k31a-read-folder.";
const std::string LOCK_SUFFIX = ".lock";

// Named after the folder's identity, and after the user, for a place that others share.
std::string LockFileName(const struct stat& folder) {
    return LOCK_PREFIX + std::to_string(folder.st_dev) + "." + std::to_string(folder.st_ino) + "." +
           std::to_string(::geteuid()) + LOCK_SUFFIX;
}

// A file that another user made or may write is not ours to trust, nor is anything but a
// regular file.
bool IsOwnLockFile(int fd) {
    struct stat info {};
    return ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid() &&
           (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool StillNamed(int directory, const std::string& name, int fd) {
    struct stat held {};
    struct stat named {};
    return ::fstat(fd, &held) == 0 &&
           ::fstatat(directory, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
           SameEntry(held, named);
}

int TryLock(int fd) {
    int locked;
    do {
        locked = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    return locked == 0 ? 0 : errno;
}

// EWOULDBLOCK only when the lock stayed held for a few milliseconds.
int LockUnlessHeld(int fd) {
    int error = TryLock(fd);
    for (int attempt = 1; attempt < BUSY_TRIES && error == EWOULDBLOCK; ++attempt) {
        const struct timespec pause { 0, BUSY_PAUSE_NS };
        ::nanosleep(&pause, nullptr);
        error = TryLock(fd);
    }
    return error;
}

bool IsLockFileName(const std::string& name) {
    return name.size() > LOCK_PREFIX.size() + LOCK_SUFFIX.size() &&
           name.compare(0, LOCK_PREFIX.size(), LOCK_PREFIX) == 0 &&
           name.compare(name.size() - LOCK_SUFFIX.size(), LOCK_SUFFIX.size(), LOCK_SUFFIX) == 0;
}

// A lock file of this user's that nobody holds is a killed run's: it goes, unless the name has
// meanwhile come to stand for another file. A run that opened it just before finds, once it holds
// the lock, that the name no longer leads to its file, and starts again.
void RemoveIfUnheld(int directory, const std::string& name) {
    UniqueFd file(
        ::openat(directory, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!file.Valid() || !IsOwnLockFile(file.Get()) || TryLock(file.Get()) != 0) return;
    if (StillNamed(directory, name, file.Get())) ::unlinkat(directory, name.c_str(), 0);
}

// The place is the user's own: listing it costs the run only what killed runs left there.
void RemoveUnheldLockFiles(int directory, const std::string& own) {
    const int listed = ::openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listed < 0) return;
    const std::unique_ptr<DIR, int (*)(DIR*)> entries(::fdopendir(listed), &::closedir);
    if (!entries) {
        ::close(listed);
        return;
    }
    int lookedAt = 0;
    while (const dirent* entry = ::readdir(entries.get())) {
        const std::string name = entry->d_name;
        if (name == own || !IsLockFileName(name)) continue;
        RemoveIfUnheld(directory, name);
        if (++lookedAt == MAX_LOOKED_AT) break;
    }
}

FolderLock::Result Failed(DWORD error) {
    SetLastError(error);
    return error == ERROR_DISK_FULL ? FolderLock::Result::NoRoom : FolderLock::Result::Failed;
}

DWORD ErrorOfErrno(int err) {
    return err == ENOSPC || err == EDQUOT ? ERROR_DISK_FULL : WinErrorFromErrno(err);
}

// A fresh lock file gets its blocks; a failure takes it away again, as no run holds it.
DWORD ReserveBlocks(int directory, const std::string& name, int fd) {
    struct stat info {};
    if (::fstat(fd, &info) == 0 && info.st_size >= LOCK_FILE_RESERVE) return ERROR_SUCCESS;
    const int err = ::posix_fallocate(fd, 0, LOCK_FILE_RESERVE);
    if (err == 0) return ERROR_SUCCESS;
    if (StillNamed(directory, name, fd)) ::unlinkat(directory, name.c_str(), 0);
    return ErrorOfErrno(err);
}

}  // namespace

FolderLock::~FolderLock() { Release(); }

// Removed while still held: a run that opened the file before it went finds, once it holds the
// lock, that the name no longer leads to that file, and starts again.
// By its path: the lock's folder is the user's own, and a descriptor kept for it would be one
// fewer for the run.
void FolderLock::Release() {
    if (lockFd < 0) return;
    ::unlink(lockPath.c_str());
    ::close(std::exchange(lockFd, -1));
}

FolderLock::Result FolderLock::Acquire(const Folder& folder) {
    Release();
    struct stat identity {};
    if (folder.fd < 0 || ::fstat(folder.fd, &identity) != 0) return Failed(ERROR_INVALID_HANDLE);
    MutexDirectory directory;
    if (const DWORD error = OpenMutexDirectory(&directory)) {
        if (error != ERROR_ACCESS_DENIED) return Failed(error);
        SetLastError(error);
        return Result::NoPrivatePlace;
    }
    Diagnostic("lock files in %s (%s)", PrintableText(directory.path).c_str(),
               StatePlaceName(directory.place));
    const std::string name = LockFileName(identity);
    for (int round = 0; round < LOCK_ROUNDS; ++round) {
        // O_NONBLOCK: a FIFO planted under the name must not hold the open.
        UniqueFd file(::openat(directory.fd.Get(), name.c_str(),
                               O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600));
        if (!file.Valid()) return Failed(ErrorOfErrno(errno));
        if (!IsOwnLockFile(file.Get())) return Failed(ERROR_ACCESS_DENIED);
        BeforeWalkStep(WalkStep::LockOpened, directory.fd.Get(), name);
        const int locked = LockUnlessHeld(file.Get());
        if (locked == EWOULDBLOCK) return Result::Busy;
        if (locked != 0) return Failed(WinErrorFromErrno(locked));
        if (!StillNamed(directory.fd.Get(), name, file.Get())) continue;
        if (const DWORD error = ReserveBlocks(directory.fd.Get(), name, file.Get())) {
            // A place made on demand goes again when it stayed empty: a full place keeps
            // nothing of the run's.
            if (directory.place != StatePlace::Runtime && directory.place != StatePlace::Chosen)
                ::rmdir(directory.path.c_str());
            return Failed(error);
        }
        lockFd = file.Release();
        lockPath = directory.path + "/" + name;
        RemoveUnheldLockFiles(directory.fd.Get(), name);
        return Result::Locked;
    }
    return Failed(ERROR_BUSY);
}

}  // namespace platform
