// Folders by descriptor: every call below takes one name relative to a held folder and never
// follows a link at it.

#include "platform/services/folders.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <utility>

#include "platform/base/linux/errno_table.h"
#include "platform/base/linux/umask_scope.h"
#include "platform/base/linux/unique_fd.h"
#include "platform/seams.h"
#include "platform/services/linux/folder_walk.h"

namespace platform {
namespace {

constexpr mode_t PRIVATE_MODE = 0700;

bool Fail(DWORD error) {
    SetLastError(error);
    return false;
}

bool FailWithErrno() { return Fail(WinErrorFromErrno(errno)); }

Folder NotOpen(DWORD error) {
    SetLastError(error);
    return Folder();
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

// O_PATH: the calls relative to it (mkdirat, openat, renameat2, unlinkat) need the right to
// enter and write the folder, never the right to list it.
Folder Folder::Current() {
    const int opened = ::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (opened < 0) SetLastError(WinErrorFromErrno(errno));
    return Folder(opened);
}

Folder Folder::Open(const std::string& path) {
    if (path.empty()) return NotOpen(ERROR_PATH_NOT_FOUND);
    const int opened = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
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

// A removed folder has no links left: its name and its own "." went with it.
bool Folder::StillHasName() const {
    struct stat held {};
    if (fd < 0 || ::fstat(fd, &held) != 0) return false;
    return held.st_nlink > 0;
}

std::u16string Folder::ChildPath(const std::u16string& name) const {
    // A NUL would cut the path short where it reaches the system.
    if (fd < 0 || name.empty() || name == u"." || name == u".." ||
        name.find(u'/') != std::u16string::npos || name.find(u'\0') != std::u16string::npos)
        return {};
    const std::string folderPath = Path() + "/";
    return std::u16string(folderPath.begin(), folderPath.end()) + name;
}

Folder::EntryKind Folder::KindOf(const std::string& name) const {
    struct stat info {};
    if (fd < 0 || !IsPlainName(name)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return EntryKind::None;
    }
    if (::fstatat(fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        SetLastError(WinErrorFromErrno(errno));
        return EntryKind::None;
    }
    if (S_ISREG(info.st_mode)) return EntryKind::RegularFile;
    if (S_ISDIR(info.st_mode)) return EntryKind::SubFolder;
    if (S_ISLNK(info.st_mode)) return EntryKind::Link;
    return EntryKind::Other;
}

Folder Folder::OpenChild(const std::string& name) const {
    if (fd < 0 || !IsPlainName(name)) return NotOpen(ERROR_INVALID_PARAMETER);
    const int opened = ::openat(fd, name.c_str(), WALK_FOLDER_FLAGS);
    if (opened < 0) SetLastError(WinErrorFromErrno(errno));
    return Folder(opened);
}

Folder Folder::CreatePrivateChild(const std::string& name) const {
    if (fd < 0 || !IsPlainName(name)) return NotOpen(ERROR_INVALID_PARAMETER);
    {
        // Whatever the umask, the owner needs all three bits (a umask of 0777 would make a
        // folder that not even the run could enter, or remove).
        const UmaskScope ownerOnly(077);
        if (::mkdirat(fd, name.c_str(), PRIVATE_MODE) != 0)
            return NotOpen(errno == EEXIST ? ERROR_ALREADY_EXISTS : WinErrorFromErrno(errno));
    }
    BeforeWalkStep(WalkStep::OpenCreated, fd, name);
    UniqueFd child(::openat(fd, name.c_str(), WALK_FOLDER_FLAGS));
    if (!child.Valid()) {
        const DWORD error = WinErrorFromErrno(errno);
        // Gone or swapped for something that is no folder: the name is as good as taken.
        if (errno == ENOENT || errno == ELOOP || errno == ENOTDIR)
            return NotOpen(ERROR_ALREADY_EXISTS);
        // The folder just made cannot be opened (no descriptor left, say): it goes again, if the
        // name still stands for an empty folder of ours, and the cause stays.
        RemoveEmptyOwnFolder(fd, name, nullptr);
        return NotOpen(error);
    }
    struct stat info {};
    if (::fstat(child.Get(), &info) != 0) {
        const DWORD error = WinErrorFromErrno(errno);
        RemoveEmptyOwnFolder(fd, name, nullptr);
        return NotOpen(error);
    }
    // Another user who swapped the name for a folder of theirs between the two calls: it is
    // theirs to keep, and the name is as good as taken.
    if (info.st_uid != ::geteuid()) return NotOpen(ERROR_ALREADY_EXISTS);
    // A folder in a setgid folder inherits the setgid bit, and the file system may fix the mode
    // altogether (FAT): the mode is set on the folder itself, and what it then is, is what the
    // file system gives.
    if ((info.st_mode & 07777) != PRIVATE_MODE) ::fchmod(child.Get(), PRIVATE_MODE);
    switch (FolderIsEmpty(child.Get())) {
        case Emptiness::Empty:
            return Folder(child.Release());
        case Emptiness::NotEmpty:
            // Only this user could have put a folder of theirs with something in it there.
            return NotOpen(ERROR_ALREADY_EXISTS);
        case Emptiness::Unknown:
            break;
    }
    const DWORD error = GetLastError();
    RemoveEmptyOwnFolder(fd, name, &info);
    return NotOpen(error);
}

bool Folder::IsPrivate() const {
    struct stat info {};
    return fd >= 0 && ::fstat(fd, &info) == 0 && (info.st_mode & 077) == 0;
}

bool Folder::IsOwnRunFolder(bool privateMode) const {
    struct stat folder {};
    if (fd < 0 || ::fstat(fd, &folder) != 0) return false;
    // Only the permission bits: a setgid bit that the folder was made with says nothing.
    const bool modeFits = !privateMode || (folder.st_mode & 0777) == PRIVATE_MODE;
    return S_ISDIR(folder.st_mode) && folder.st_uid == ::geteuid() && modeFits;
}

bool Folder::RemoveOwnFile(const std::string& name) const {
    if (fd < 0 || !IsPlainName(name)) return Fail(ERROR_INVALID_PARAMETER);
    struct stat info {};
    if (::fstatat(fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return FailWithErrno();
    if (S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) return Fail(ERROR_ACCESS_DENIED);
    if (::unlinkat(fd, name.c_str(), 0) != 0) return FailWithErrno();
    return true;
}

DWORD Folder::RemoveChildTree(const std::string& name) const {
    if (fd < 0 || !IsPlainName(name)) return ERROR_INVALID_PARAMETER;
    struct stat seen {};
    if (::fstatat(fd, name.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0)
        return WinErrorFromErrno(errno);
    if (!S_ISDIR(seen.st_mode)) return ERROR_DIRECTORY;
    return RemoveFolderTree(fd, name, seen, UniqueFd());
}

DWORD Folder::RemoveHeldChildTree(const std::string& name, Folder child) const {
    if (fd < 0 || child.fd < 0 || !IsPlainName(name)) return ERROR_INVALID_PARAMETER;
    struct stat held {};
    struct stat named {};
    if (::fstat(child.fd, &held) != 0 ||
        ::fstatat(fd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0)
        return WinErrorFromErrno(errno);
    if (!S_ISDIR(named.st_mode) || !SameEntry(held, named)) return ERROR_ACCESS_DENIED;
    return RemoveFolderTree(fd, name, named, UniqueFd(std::exchange(child.fd, -1)));
}

bool Folder::MoveRegularFileTo(const std::string& name, const Folder& target,
                               const std::string& targetName) const {
    if (fd < 0 || target.fd < 0 || !IsPlainName(name) || !IsPlainName(targetName))
        return Fail(ERROR_INVALID_PARAMETER);
    struct stat info {};
    if (::fstatat(fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return FailWithErrno();
    if (!S_ISREG(info.st_mode)) return Fail(ERROR_ACCESS_DENIED);
    // The mode the archive gave the entry is the archive's doing, not the user's wish: a new
    // file of this user gets read and write for all, less the umask.
    if (::fchmodat(fd, name.c_str(), 0666 & ~CurrentUmask(), AT_SYMLINK_NOFOLLOW) != 0)
        return FailWithErrno();
    return RenameWithoutReplacing(fd, name, target.fd, targetName);
}

std::string UserTag() { return std::to_string(::geteuid()); }

bool LeadsIntoCurrentFolder(const std::string& path) {
    struct stat current {};
    if (::stat(".", &current) != 0) return true;
    const std::unique_ptr<char, decltype(&::free)> resolved(::realpath(path.c_str(), nullptr),
                                                            &::free);
    if (resolved == nullptr) return true;
    // The resolved path and each folder above it, up to the root.
    std::string folder = resolved.get();
    for (;;) {
        struct stat info {};
        if (::stat(folder.c_str(), &info) != 0) return true;
        if (SameEntry(info, current)) return true;
        if (folder == "/") return false;
        const std::string::size_type slash = folder.find_last_of('/');
        folder = slash == 0 ? std::string("/") : folder.substr(0, slash);
    }
}

}  // namespace platform
