// File mappings and their views. The mapping reserves the file's space before anything is
// mapped, so a full disk fails CreateFileMappingW cleanly instead of raising SIGBUS when a
// page of the view is first written.

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <mutex>

#include "platform/base/linux/errno_table.h"
#include "platform/kernel32.h"
#include "platform/linux/file_objects.h"
#include "platform/seams.h"

namespace {

using platform::MappingObject;
using platform::UniqueFd;

struct View {
    std::size_t length;
};

// Views by base address: UnmapViewOfFile gets only the address, munmap needs the length.
std::mutex viewsLock;
std::map<std::uintptr_t, View> views;

DWORD ErrorFromReserve(int err) {
    switch (err) {
        case ENOSPC:
            return ERROR_DISK_FULL;
        case EFBIG:
            return ERROR_FILE_TOO_LARGE;
        default:
            return WinErrorFromErrno(err);
    }
}

// Growing past RLIMIT_FSIZE would raise SIGXFSZ, which kills the process by default. Checked
// first, so no signal disposition of the process has to change.
bool WithinFileSizeLimit(std::uint64_t size) {
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_FSIZE, &limit) != 0) return true;
    return limit.rlim_cur == RLIM_INFINITY || size <= limit.rlim_cur;
}

// Fills [from, to) with zeros through the page cache; 0 or the errno of the failed write.
int WriteZeros(int fd, std::uint64_t from, std::uint64_t to) {
    static const char ZEROS[64 * 1024] = {};
    constexpr int PIECES = 16;  // 1 MiB a call
    while (from < to) {
        iovec pieces[PIECES];
        int count = 0;
        std::uint64_t at = from;
        for (; count < PIECES && at < to; ++count) {
            const auto length =
                static_cast<std::size_t>(std::min<std::uint64_t>(sizeof ZEROS, to - at));
            pieces[count] = iovec{const_cast<char*>(ZEROS), length};
            at += length;
        }
        const ssize_t written = ::pwritev(fd, pieces, count, static_cast<off_t>(from));
        if (written < 0 && errno == EINTR) continue;
        if (written < 0) return errno;
        if (written == 0) return EIO;
        from += static_cast<std::uint64_t>(written);
    }
    return 0;
}

// Gives the file at least `size` bytes, all of them backed by space on the disk. On failure
// the file keeps the length it had.
//
// The new bytes are written as zeros rather than allocated with fallocate: a full disk fails
// the write just as it fails an allocation, but the file system reserves the space without
// choosing blocks yet. The saved archive is unpacked and removed well before write-back, and
// removing a file whose blocks were allocated waits for their release, on a disk mounted with
// online discard for the device to discard them (milliseconds for 1 MiB); written zeros also
// make the view's first writes cheaper than unwritten extents do.
DWORD Reserve(int fd, std::uint64_t size, std::uint64_t oldSize) {
    if (size > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()) ||
        !WithinFileSizeLimit(size))
        return ERROR_FILE_TOO_LARGE;
    int err = 0;
    // Bytes the file already has may lie in holes; those are allocated in place.
    if (oldSize > 0) {
        do {
            err = ::posix_fallocate(fd, 0, static_cast<off_t>(std::min(size, oldSize)));
        } while (err == EINTR);
    }
    if (err == 0 && size > oldSize) err = WriteZeros(fd, oldSize, size);
    if (err == 0) return ERROR_SUCCESS;
    // A partial write or allocation may have moved the end of file; the caller was promised
    // no change. When the old length cannot be restored either, that is the worse news.
    if (size > oldSize && ::ftruncate(fd, static_cast<off_t>(oldSize)) != 0)
        return WinErrorFromErrno(errno);
    return ErrorFromReserve(err);
}

HANDLE FailMapping(DWORD error) {
    SetLastError(error);
    return nullptr;
}

LPVOID FailView(DWORD error) {
    SetLastError(error);
    return nullptr;
}

}  // namespace

// Only unnamed read-write mappings: the tool maps the file it saves, to write it, and shares
// no mapping between processes.
HANDLE CreateFileMappingW(HANDLE file, LPSECURITY_ATTRIBUTES /*attributes*/, DWORD protect,
                          DWORD maximumSizeHigh, DWORD maximumSizeLow, LPCWSTR name) {
    const auto object = platform::ObjectFromHandleAs<platform::FileObject>(file);
    if (!object) return nullptr;  // ERROR_INVALID_HANDLE is set
    if (name != nullptr) return FailMapping(ERROR_NOT_SUPPORTED);
    if (protect != PAGE_READWRITE) return FailMapping(ERROR_INVALID_PARAMETER);
    if (!object->readable || !object->writable) return FailMapping(ERROR_ACCESS_DENIED);

    struct stat info {};
    if (::fstat(object->Fd(), &info) != 0) return FailMapping(WinErrorFromErrno(errno));
    const auto oldSize = static_cast<std::uint64_t>(info.st_size);
    std::uint64_t size = (std::uint64_t{maximumSizeHigh} << 32) | maximumSizeLow;
    if (size == 0) size = oldSize;  // 0 asks for the file as it is
    // An empty mapping cannot be mapped; Windows refuses it too.
    if (size == 0) return FailMapping(ERROR_INVALID_PARAMETER);

    const DWORD reserved = Reserve(object->Fd(), size, oldSize);
    if (reserved != ERROR_SUCCESS) return FailMapping(reserved);

    const int duplicate = ::fcntl(object->Fd(), F_DUPFD_CLOEXEC, 0);
    if (duplicate < 0) return FailMapping(WinErrorFromErrno(errno));
    return platform::NewHandle(std::make_shared<MappingObject>(UniqueFd(duplicate), size));
}

LPVOID MapViewOfFile(HANDLE mapping, DWORD desiredAccess, DWORD fileOffsetHigh, DWORD fileOffsetLow,
                     std::size_t numberOfBytesToMap) {
    const auto object = platform::ObjectFromHandleAs<MappingObject>(mapping);
    if (!object) return nullptr;  // ERROR_INVALID_HANDLE is set
    if ((desiredAccess & FILE_MAP_WRITE) == 0) return FailView(ERROR_INVALID_PARAMETER);

    const std::uint64_t offset = (std::uint64_t{fileOffsetHigh} << 32) | fileOffsetLow;
    const auto pageSize = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    if (offset % pageSize != 0 || offset >= object->size) return FailView(ERROR_INVALID_PARAMETER);
    const std::uint64_t available = object->size - offset;
    const std::uint64_t length = numberOfBytesToMap == 0 ? available : numberOfBytesToMap;
    if (length > available || length > std::numeric_limits<std::size_t>::max())
        return FailView(ERROR_INVALID_PARAMETER);

    void* base = ::mmap(nullptr, static_cast<std::size_t>(length), PROT_READ | PROT_WRITE,
                        MAP_SHARED, object->Fd(), static_cast<off_t>(offset));
    if (base == MAP_FAILED) return FailView(WinErrorFromErrno(errno));
    std::lock_guard<std::mutex> guard(viewsLock);
    views[reinterpret_cast<std::uintptr_t>(base)] = View{static_cast<std::size_t>(length)};
    return base;
}

// The written pages stay in the page cache and reach the disk with the system's write-back;
// forcing them out here would make every save wait for the disk for nothing the tool needs.
// The blocks were allocated before the view existed, so the write-back cannot run out of room.
BOOL UnmapViewOfFile(const void* baseAddress) {
    View view{};
    {
        std::lock_guard<std::mutex> guard(viewsLock);
        const auto found = views.find(reinterpret_cast<std::uintptr_t>(baseAddress));
        if (found == views.end()) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        view = found->second;
        views.erase(found);
    }
    if (::munmap(const_cast<void*>(baseAddress), view.length) != 0) {
        SetLastError(WinErrorFromErrno(errno));
        return FALSE;
    }
    // The program's seam: a test may make an unmap that worked report a failure.
    if (const DWORD outcome = platform::ReleaseOutcome(platform::ReleaseCall::UnmapViewOfFile)) {
        SetLastError(outcome);
        return FALSE;
    }
    return TRUE;
}
