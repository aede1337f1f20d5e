/*
 * Tests the Linux layer that stands in for Win32 last-error handling: the errno-to-Win32 table,
 * the per-thread last-error slot, and the HRESULT_FROM_WIN32 conversion. Each test runs alone and
 * shares no state with the others.
 */
#include "platform/last_error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

#include "platform/base/linux/errno_table.h"

namespace {

TEST(LastError, ErrnoTableRows) {
    struct Row {
        int err;
        DWORD code;
    };
    // Several errno values map to one code (EACCES and EPERM, ENOSPC and EDQUOT). Values the table
    // does not know, positive or negative, fall to ERROR_GEN_FAILURE.
    const Row rows[] = {
        {0, ERROR_SUCCESS},
        {ENOENT, ERROR_FILE_NOT_FOUND},
        {ENOTDIR, ERROR_PATH_NOT_FOUND},
        {EMFILE, ERROR_TOO_MANY_OPEN_FILES},
        {EACCES, ERROR_ACCESS_DENIED},
        {EPERM, ERROR_ACCESS_DENIED},
        {EBADF, ERROR_INVALID_HANDLE},
        {ENOMEM, ERROR_NOT_ENOUGH_MEMORY},
        {EWOULDBLOCK, ERROR_SHARING_VIOLATION},
        {EEXIST, ERROR_FILE_EXISTS},
        {EINVAL, ERROR_INVALID_PARAMETER},
        {ENOSPC, ERROR_DISK_FULL},
        {EDQUOT, ERROR_DISK_FULL},
        {ETIMEDOUT, ERROR_SEM_TIMEOUT},
        {EBUSY, ERROR_BUSY},
        {EFBIG, ERROR_FILE_TOO_LARGE},
        {EIO, ERROR_IO_DEVICE},
        {ENODEV, ERROR_DEVICE_NOT_CONNECTED},
        {ECONNREFUSED, ERROR_CONNECTION_REFUSED},
        {ECONNRESET, ERROR_CONNECTION_ABORTED},
        {EHOSTUNREACH, ERROR_HOST_UNREACHABLE},
        {9999, ERROR_GEN_FAILURE},
        {-1, ERROR_GEN_FAILURE},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.err);
        EXPECT_EQ(WinErrorFromErrno(row.err), row.code);
    }
}

TEST(LastError, IsPerThread) {
    SetLastError(ERROR_DISK_FULL);
    // Starts nonzero, so the expected ERROR_SUCCESS can only come from the other thread's own read
    // of its fresh slot.
    DWORD seenByOtherThread = 1;
    std::thread other([&] {
        seenByOtherThread = GetLastError();
        SetLastError(ERROR_ACCESS_DENIED);
    });
    // Joined before the shared variable is read, so the thread's write is complete.
    other.join();
    EXPECT_EQ(seenByOtherThread, ERROR_SUCCESS);
    // The other thread's SetLastError left this thread's value untouched.
    EXPECT_EQ(GetLastError(), ERROR_DISK_FULL);
}

TEST(LastError, HresultFromWin32) {
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_SUCCESS), 0);
    // ERROR_FILE_NOT_FOUND is 2; the failure bit 0x80000000 plus facility 7 (0x70000) gives
    // 0x80070002.
    EXPECT_EQ(static_cast<std::uint32_t>(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)), 0x80070002u);
    EXPECT_EQ(static_cast<std::uint32_t>(HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND)), 0x80070003u);
    // A value that is already an HRESULT (high bit set, so negative) passes through unchanged.
    EXPECT_EQ(static_cast<std::uint32_t>(HRESULT_FROM_WIN32(0x80070005u)), 0x80070005u);
}

}  // namespace
