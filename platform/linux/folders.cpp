// Folders by descriptor: every call below takes one name relative to a held folder and never
// follows a link at it.

#include "platform/folders.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "platform/linux/base/errno_table.h"

namespace platform {
namespace {

constexpr int FOLDER_FLAGS = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr mode_t PRIVATE_MODE = 0700;

// One name, so that no separator or ".." can lead the lookup out of the folder.
bool IsPlainName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

bool Fail(DWORD error) {
    SetLastError(error);
    return false;
}

bool FailWithErrno() { return Fail(WinErrorFromErrno(errno)); }

bool SameEntry(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool IsEmptyFolder(int fd) {
    const int listed = ::openat(fd, ".", FOLDER_FLAGS);
    if (listed < 0) return false;
    DIR* dir = ::fdopendir(listed);
    if (dir == nullptr) {
        ::close(listed);
        return false;
    }
    bool empty = true;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") {
            empty = false;
            break;
        }
    }
    ::closedir(dir);
    return empty;
}

// What a new file of this user gets: read and write for all, less the umask. The umask can only
// be read by setting it; nothing else of the run creates files meanwhile.
mode_t NewFileMode() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

// Without replacing anything at the target; where the file system has no such rename, a hard
// link (which never replaces) and the removal of the old name do the same.
bool RenameWithoutReplacing(int fromFd, const std::string& from, int toFd, const std::string& to) {
    if (::renameat2(fromFd, from.c_str(), toFd, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL && errno != ENOSYS) return FailWithErrno();
    if (::linkat(fromFd, from.c_str(), toFd, to.c_str(), 0) != 0) return FailWithErrno();
    ::unlinkat(fromFd, from.c_str(), 0);
    return true;
}

}  // namespace

Folder::~Folder() {
    if (fd >= 0) ::close(fd);
}

Folder::Folder(Folder&& other) noexcept : fd(std::exchange(other.fd, -1)) {}

Folder& Folder::operator=(Folder&& other) noexcept {
    if (this != &other) {
        if (fd >= 0) ::close(fd);
        fd = std::exchange(other.fd, -1);
    }
    return *this;
}

Folder Folder::Current() {
    const int opened = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (opened < 0) SetLastError(WinErrorFromErrno(errno));
    return Folder(opened);
}

bool Folder::IsOpen() const { return fd >= 0; }

std::string Folder::Path() const {
    if (fd < 0) return {};
    return "/proc/self/fd/" + std::to_string(fd);
}

// The path goes through the descriptor; it fails only where /proc is not mounted.
bool Folder::PathStillLeadsHere() const {
    struct stat held {};
    struct stat reached {};
    return fd >= 0 && ::fstat(fd, &held) == 0 && ::stat(Path().c_str(), &reached) == 0 &&
           SameEntry(held, reached);
}

Folder Folder::OpenChild(const std::string& name) const {
    if (fd < 0 || !IsPlainName(name)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return Folder();
    }
    const int opened = ::openat(fd, name.c_str(), FOLDER_FLAGS);
    if (opened < 0) SetLastError(WinErrorFromErrno(errno));
    return Folder(opened);
}

Folder Folder::CreatePrivateChild(const std::string& name) const {
    if (fd < 0 || !IsPlainName(name)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return Folder();
    }
    // Whatever the umask, the owner needs all three bits (a umask of 0777 would make a folder
    // that not even the run could enter, or remove).
    const mode_t mask = ::umask(077);
    const int made = ::mkdirat(fd, name.c_str(), PRIVATE_MODE);
    const int madeErrno = errno;
    ::umask(mask);
    if (made != 0) {
        SetLastError(madeErrno == EEXIST ? ERROR_ALREADY_EXISTS : WinErrorFromErrno(madeErrno));
        return Folder();
    }
    Folder child = OpenChild(name);
    const DWORD openError = GetLastError();
    if (!child.IsOpen() && openError != ERROR_CANT_RESOLVE_FILENAME &&
        openError != ERROR_FILE_NOT_FOUND && openError != ERROR_PATH_NOT_FOUND) {
        // Not a swap: the folder just made cannot be opened. It goes again, and the cause stays.
        ::unlinkat(fd, name.c_str(), AT_REMOVEDIR);
        SetLastError(openError);
        return Folder();
    }
    // Another user who swapped the name for something else between the two calls is caught
    // here: the new folder is ours, private and empty. The name is then as good as taken.
    struct stat info {};
    if (!child.IsOpen() || ::fstat(child.fd, &info) != 0 || info.st_uid != ::geteuid() ||
        (info.st_mode & 07777) != PRIVATE_MODE || !IsEmptyFolder(child.fd)) {
        SetLastError(ERROR_ALREADY_EXISTS);
        return Folder();
    }
    return child;
}

bool Folder::IsOwnPrivateFolder(const std::string& marker) const {
    struct stat folder {};
    struct stat mark {};
    if (fd < 0 || !IsPlainName(marker) || ::fstat(fd, &folder) != 0 ||
        ::fstatat(fd, marker.c_str(), &mark, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    return S_ISDIR(folder.st_mode) && folder.st_uid == ::geteuid() &&
           (folder.st_mode & 07777) == PRIVATE_MODE && S_ISREG(mark.st_mode) &&
           mark.st_uid == ::geteuid();
}

bool Folder::CreateNewFile(const std::string& name) const {
    if (fd < 0 || !IsPlainName(name)) return Fail(ERROR_INVALID_PARAMETER);
    const int created =
        ::openat(fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (created < 0) return FailWithErrno();
    ::close(created);
    return true;
}

bool Folder::RemoveOwnFile(const std::string& name) const {
    if (fd < 0 || !IsPlainName(name)) return Fail(ERROR_INVALID_PARAMETER);
    struct stat info {};
    if (::fstatat(fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return FailWithErrno();
    if (S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) return Fail(ERROR_ACCESS_DENIED);
    if (::unlinkat(fd, name.c_str(), 0) != 0) return FailWithErrno();
    return true;
}

bool Folder::RemoveEmptyChild(const std::string& name, const Folder& child) const {
    if (fd < 0 || child.fd < 0 || !IsPlainName(name)) return Fail(ERROR_INVALID_PARAMETER);
    struct stat held {};
    struct stat named {};
    if (::fstat(child.fd, &held) != 0 ||
        ::fstatat(fd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0)
        return FailWithErrno();
    if (!S_ISDIR(named.st_mode) || !SameEntry(held, named)) return Fail(ERROR_ACCESS_DENIED);
    if (::unlinkat(fd, name.c_str(), AT_REMOVEDIR) != 0) return FailWithErrno();
    return true;
}

bool Folder::MoveRegularFileTo(const std::string& name, const Folder& target,
                               const std::string& targetName) const {
    if (fd < 0 || target.fd < 0 || !IsPlainName(name) || !IsPlainName(targetName))
        return Fail(ERROR_INVALID_PARAMETER);
    struct stat info {};
    if (::fstatat(fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return FailWithErrno();
    if (!S_ISREG(info.st_mode)) return Fail(ERROR_ACCESS_DENIED);
    // The mode the archive gave the entry is the archive's doing, not the user's wish.
    if (::fchmodat(fd, name.c_str(), NewFileMode(), AT_SYMLINK_NOFOLLOW) != 0)
        return FailWithErrno();
    return RenameWithoutReplacing(fd, name, target.fd, targetName);
}

}  // namespace platform
