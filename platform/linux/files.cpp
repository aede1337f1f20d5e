// CreateFileA for regular files.

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "platform/base/linux/errno_table.h"
#include "platform/base/linux/umask_scope.h"
#include "platform/kernel32.h"
#include "platform/linux/file_objects.h"

namespace {

using platform::UniqueFd;

// Both cases are ENOENT here; the caller tells "no such file" from "no such folder".
DWORD NotFoundError(const std::string& path) {
    const std::string::size_type slash = path.find_last_of('/');
    if (slash == std::string::npos) return ERROR_FILE_NOT_FOUND;
    const std::string parent = slash == 0 ? std::string("/") : path.substr(0, slash);
    struct stat info {};
    return ::stat(parent.c_str(), &info) == 0 && S_ISDIR(info.st_mode) ? ERROR_FILE_NOT_FOUND
                                                                       : ERROR_PATH_NOT_FOUND;
}

HANDLE Fail(DWORD error) {
    SetLastError(error);
    return INVALID_HANDLE_VALUE;
}

// The two ways the tool opens files: a new or emptied file for the save, an existing file or
// folder for the lock. The save never writes through a link at its name: in a folder that others
// may write to, a link planted there would hand them whatever file it points to.
bool CreationFlags(DWORD disposition, int* flags) {
    switch (disposition) {
        case CREATE_ALWAYS:
            *flags = O_CREAT | O_NOFOLLOW;
            return true;
        case OPEN_EXISTING:
            *flags = 0;
            return true;
        default:
            return false;
    }
}

}  // namespace

// An advisory lock held while the handle is open stands in for the share modes: exclusive for
// an opener that keeps others out (shares nothing, or writes and shares no writing), shared
// otherwise, so that an exclusive holder and every other opener keep each other out.
HANDLE CreateFileA(LPCSTR fileName, DWORD desiredAccess, DWORD shareMode,
                   LPSECURITY_ATTRIBUTES /*securityAttributes*/, DWORD creationDisposition,
                   DWORD flagsAndAttributes, HANDLE /*templateFile*/) {
    if (fileName == nullptr || *fileName == '\0') return Fail(ERROR_PATH_NOT_FOUND);
    int flags = 0;
    if (!CreationFlags(creationDisposition, &flags)) return Fail(ERROR_INVALID_PARAMETER);
    const bool readable = (desiredAccess & GENERIC_READ) != 0;
    const bool writable = (desiredAccess & GENERIC_WRITE) != 0;
    const bool truncate = creationDisposition == CREATE_ALWAYS;
    if (truncate && !writable) return Fail(ERROR_INVALID_PARAMETER);
    flags |= readable && writable ? O_RDWR : writable ? O_WRONLY : O_RDONLY;
    // Non-blocking only for the open itself: a FIFO at the path must not hang us; it is
    // refused below as not a regular file.
    flags |= O_CLOEXEC | O_NOCTTY | O_NONBLOCK;

    // Taken as it is: "\\" is an ordinary character of a file name here, not a separator.
    const std::string path(fileName);
    int opened;
    {
        // As on Windows, where a file's creator may always read and write it: the umask takes
        // other users' rights, never the owner's (a umask of 0777 would make a file that not
        // even the run, or 7-Zip after it, could read).
        const platform::UmaskScope ownerKeepsAccess(platform::CurrentUmask() & 077);
        do {
            opened = ::open(path.c_str(), flags, 0666);
        } while (opened < 0 && errno == EINTR);
    }
    if (opened < 0) return Fail(errno == ENOENT ? NotFoundError(path) : WinErrorFromErrno(errno));
    UniqueFd fd(opened);

    struct stat info {};
    if (::fstat(fd.Get(), &info) != 0) return Fail(WinErrorFromErrno(errno));
    // A folder only when asked for, as on Windows; its lock then keeps other openers of the
    // folder with share mode 0 out, and nothing else.
    const bool folderAllowed = (flagsAndAttributes & FILE_FLAG_BACKUP_SEMANTICS) != 0;
    if (!S_ISREG(info.st_mode) && !(folderAllowed && S_ISDIR(info.st_mode)))
        return Fail(ERROR_ACCESS_DENIED);
    const int statusFlags = ::fcntl(fd.Get(), F_GETFL);
    if (statusFlags < 0 || ::fcntl(fd.Get(), F_SETFL, statusFlags & ~O_NONBLOCK) != 0)
        return Fail(WinErrorFromErrno(errno));

    const bool asksToWrite = (desiredAccess & (GENERIC_WRITE | FILE_WRITE_DATA)) != 0;
    const bool exclusive = shareMode == 0 || (asksToWrite && (shareMode & FILE_SHARE_WRITE) == 0);
    int locked;
    do {
        locked = ::flock(fd.Get(), (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0)
        return Fail(errno == EWOULDBLOCK ? ERROR_SHARING_VIOLATION : WinErrorFromErrno(errno));
    // Only now: cutting the file before the lock was ours would destroy a holder's data. A file
    // that is empty (just made) is not cut: on ext4 a cut to nothing makes the close write the
    // whole file out, and a removal on a file system mounted with discard then waits for it.
    if (truncate && info.st_size != 0 && ::ftruncate(fd.Get(), 0) != 0)
        return Fail(WinErrorFromErrno(errno));

    return platform::NewHandle(
        std::make_shared<platform::FileObject>(std::move(fd), readable, writable));
}

// Made for the owner alone: the folder is private from the first moment, with no window in
// which a looser mode would let another user put something into it.
BOOL CreateDirectoryA(LPCSTR pathName, LPSECURITY_ATTRIBUTES /*securityAttributes*/) {
    if (pathName == nullptr || *pathName == '\0') {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return FALSE;
    }
    if (::mkdir(pathName, 0700) != 0) {
        SetLastError(errno == EEXIST   ? ERROR_ALREADY_EXISTS
                     : errno == ENOENT ? ERROR_PATH_NOT_FOUND
                                       : WinErrorFromErrno(errno));
        return FALSE;
    }
    return TRUE;
}
