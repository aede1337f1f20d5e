#include "platform/last_error.h"

#include <cerrno>

#include "platform/base/linux/errno_table.h"

namespace {

thread_local DWORD lastError = ERROR_SUCCESS;

struct ErrnoRow {
    int err;
    DWORD code;
};

// Where Windows has no exact counterpart, the row picks the code its own calls give in the same
// situation (opening a directory as a file is ERROR_ACCESS_DENIED there, for example).
constexpr ErrnoRow ERRNO_TABLE[] = {
    {0, ERROR_SUCCESS},
    {ENOENT, ERROR_FILE_NOT_FOUND},
    {ENOTDIR, ERROR_PATH_NOT_FOUND},
    // A link where a call takes none (O_NOFOLLOW).
    {ELOOP, ERROR_CANT_RESOLVE_FILENAME},
    {EMFILE, ERROR_TOO_MANY_OPEN_FILES},
    {ENFILE, ERROR_TOO_MANY_OPEN_FILES},
    {EACCES, ERROR_ACCESS_DENIED},
    {EPERM, ERROR_ACCESS_DENIED},
    {EROFS, ERROR_ACCESS_DENIED},
    {EISDIR, ERROR_ACCESS_DENIED},
    {EBADF, ERROR_INVALID_HANDLE},
    {ENOMEM, ERROR_NOT_ENOUGH_MEMORY},
    {EXDEV, ERROR_NOT_SAME_DEVICE},
    {ETXTBSY, ERROR_SHARING_VIOLATION},
    // The layer meets EWOULDBLOCK only from a non-blocking lock that another holder has: a
    // file opened with share mode 0 elsewhere.
    {EWOULDBLOCK, ERROR_SHARING_VIOLATION},
    {ENOTSUP, ERROR_NOT_SUPPORTED},
    {ENOSYS, ERROR_NOT_SUPPORTED},
    {EEXIST, ERROR_FILE_EXISTS},
    {EINVAL, ERROR_INVALID_PARAMETER},
    {ENOSPC, ERROR_DISK_FULL},
    {EDQUOT, ERROR_DISK_FULL},
    {ETIMEDOUT, ERROR_SEM_TIMEOUT},
    {ENOTEMPTY, ERROR_DIR_NOT_EMPTY},
    {EBUSY, ERROR_BUSY},
    {ENAMETOOLONG, ERROR_FILENAME_EXCED_RANGE},
    {EFBIG, ERROR_FILE_TOO_LARGE},
    {ECANCELED, ERROR_OPERATION_ABORTED},
    {EINTR, ERROR_OPERATION_ABORTED},
    {EIO, ERROR_IO_DEVICE},
    {ENODEV, ERROR_DEVICE_NOT_CONNECTED},
    {ENXIO, ERROR_DEVICE_NOT_CONNECTED},
    {ECONNREFUSED, ERROR_CONNECTION_REFUSED},
    {ENETUNREACH, ERROR_NETWORK_UNREACHABLE},
    {EHOSTUNREACH, ERROR_HOST_UNREACHABLE},
    {ECONNRESET, ERROR_CONNECTION_ABORTED},
    {ECONNABORTED, ERROR_CONNECTION_ABORTED},
    {EPIPE, ERROR_CONNECTION_ABORTED},
};

}  // namespace

DWORD GetLastError() { return lastError; }

void SetLastError(DWORD code) { lastError = code; }

DWORD WinErrorFromErrno(int err) {
    for (const ErrnoRow& row : ERRNO_TABLE)
        if (row.err == err) return row.code;
    return ERROR_GEN_FAILURE;
}
