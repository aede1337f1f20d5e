// CreateMutexW, WaitForSingleObject and ReleaseMutex as a robust, process-shared, recursive
// pthread mutex in a shared memory file in the user's runtime directory (see mutex_directory.h),
// so the mutex serialises across processes as a Windows named mutex does, and a holder that
// dies leaves it abandoned, not locked forever.

#include "platform/linux/named_mutex.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/base/linux/errno_table.h"
#include "platform/base/linux/mutex_directory.h"
#include "platform/base/linux/unique_fd.h"
#include "platform/base/utf16.h"
#include "platform/kernel32.h"
#include "platform/linux/kernel_object.h"
#include "platform/seams.h"

namespace platform {
namespace {

constexpr std::uint32_t READY = 0x4D545831;  // "MTX1"
// The suffix of the temporary name a segment is built under: "." and six characters.
constexpr std::size_t TEMPORARY_SUFFIX = 7;
// NAME_MAX, less that suffix.
constexpr std::size_t MAX_FILE_NAME = 255 - TEMPORARY_SUFFIX;

// The kernel's identity of this boot, as /proc gives it: 36 characters.
constexpr std::size_t BOOT_ID_LENGTH = 36;

// The layout in the shared segment. `layoutSize` catches a segment made by an incompatible
// build of the layer, `bootId` one made before the machine last started: where the segments
// outlive a boot (the user's cache folder is on disk), a mutex held when the machine stopped
// would otherwise stay held by a thread that no longer exists, for ever.
struct SharedMutex {
    std::atomic<std::uint32_t> ready;
    std::uint32_t layoutSize;
    char bootId[BOOT_ID_LENGTH];
    pthread_mutex_t mutex;
};
static_assert(std::atomic<std::uint32_t>::is_always_lock_free);

// Segments stay mapped until the process ends: glibc links a held robust mutex into the
// owning thread's robust list through the mutex memory itself, so unmapping one that a thread
// still owns would leave the list pointing at nothing, and other processes would never see the
// mutex abandoned. Handles to the same name share one mapping, as they share one object on
// Windows.
struct Segments {
    std::mutex lock;
    std::map<std::string, SharedMutex*> named;
};

Segments& AllSegments() {
    static auto* segments = new Segments;
    return *segments;
}

// Empty (all zero) where /proc does not tell: every segment then counts as this boot's.
const std::array<char, BOOT_ID_LENGTH>& BootId() {
    static const std::array<char, BOOT_ID_LENGTH> BOOT_ID = [] {
        std::array<char, BOOT_ID_LENGTH> read{};
        UniqueFd fd(::open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC));
        if (fd.Valid() && ::read(fd.Get(), read.data(), read.size()) != BOOT_ID_LENGTH) read = {};
        return read;
    }();
    return BOOT_ID;
}

class Mapping {
  public:
    Mapping() = default;
    Mapping(void* start, std::size_t size) : address(start), length(size) {}
    ~Mapping() {
        if (address != nullptr) ::munmap(address, length);
    }
    Mapping(Mapping&& other) noexcept
        : address(std::exchange(other.address, nullptr)), length(other.length) {}
    Mapping& operator=(Mapping&& other) noexcept {
        if (this != &other) {
            if (address != nullptr) ::munmap(address, length);
            address = std::exchange(other.address, nullptr);
            length = other.length;
        }
        return *this;
    }

    void* Get() const { return address; }
    // Handed over to the process-wide list, which never unmaps it.
    void* Keep() { return std::exchange(address, nullptr); }

  private:
    void* address = nullptr;
    std::size_t length = 0;
};

DWORD InitialiseMutex(pthread_mutex_t* mutex) {
    pthread_mutexattr_t attributes;
    if (int err = ::pthread_mutexattr_init(&attributes)) return WinErrorFromErrno(err);
    // Recursive: a thread that owns a Windows mutex may wait on it again.
    int err = ::pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
    if (err == 0) err = ::pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST);
    if (err == 0) err = ::pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED);
    if (err == 0) err = ::pthread_mutex_init(mutex, &attributes);
    ::pthread_mutexattr_destroy(&attributes);
    return WinErrorFromErrno(err);
}

DWORD Wait(pthread_mutex_t* mutex, DWORD milliseconds) {
    int err;
    if (milliseconds == INFINITE) {
        err = ::pthread_mutex_lock(mutex);
    } else if (milliseconds == 0) {
        err = ::pthread_mutex_trylock(mutex);
    } else {
        // The monotonic clock: a change of the wall clock neither cuts nor stretches the wait.
        struct timespec deadline {};
        ::clock_gettime(CLOCK_MONOTONIC, &deadline);
        deadline.tv_sec += milliseconds / 1000;
        deadline.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
        if (deadline.tv_nsec >= 1000000000L) {
            deadline.tv_sec += 1;
            deadline.tv_nsec -= 1000000000L;
        }
        err = ::pthread_mutex_clocklock(mutex, CLOCK_MONOTONIC, &deadline);
    }
    switch (err) {
        case 0:
            return WAIT_OBJECT_0;
        case EOWNERDEAD:
            // Without this every later lock would fail with ENOTRECOVERABLE once we unlock.
            ::pthread_mutex_consistent(mutex);
            return WAIT_ABANDONED;
        case EBUSY:
        case ETIMEDOUT:
            return WAIT_TIMEOUT;
        default:
            SetLastError(WinErrorFromErrno(err));
            return WAIT_FAILED;
    }
}

// Refuses a segment that another user made or that others may write (whoever can write it
// can lock every process out or break the mutex), and one of another layout, which is another
// kind of object as on Windows.
DWORD CheckSegment(int fd, struct stat* info) {
    if (::fstat(fd, info) != 0) return WinErrorFromErrno(errno);
    if (info->st_uid != ::geteuid() || (info->st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return ERROR_ACCESS_DENIED;
    if (!S_ISREG(info->st_mode)) return ERROR_INVALID_HANDLE;
    if (info->st_size != static_cast<off_t>(sizeof(SharedMutex))) return ERROR_INVALID_HANDLE;
    return ERROR_SUCCESS;
}

DWORD MapSegment(int fd, Mapping* mapping) {
    void* address = ::mmap(nullptr, sizeof(SharedMutex), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (address == MAP_FAILED) return WinErrorFromErrno(errno);
    *mapping = Mapping(address, sizeof(SharedMutex));
    return ERROR_SUCCESS;
}

// Removes the user's own segment `name` that is of another boot or layout, unless the name has
// meanwhile come to stand for another file.
void RemoveStale(int directory, const std::string& name, int fd) {
    struct stat held {};
    struct stat named {};
    if (::fstat(fd, &held) == 0 &&
        ::fstatat(directory, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        held.st_dev == named.st_dev && held.st_ino == named.st_ino)
        ::unlinkat(directory, name.c_str(), 0);
}

// ERROR_FILE_NOT_FOUND when there is no segment of that name yet, ERROR_ALREADY_EXISTS when
// there was one of this user's of another boot or layout, which is gone now. O_NONBLOCK: a FIFO
// planted under the name must not hold the open; the checks below refuse it.
DWORD OpenExisting(int directory, const std::string& name, Mapping* mapping) {
    UniqueFd fd(::openat(directory, name.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd.Valid()) return errno == ENOENT ? ERROR_FILE_NOT_FOUND : WinErrorFromErrno(errno);
    struct stat info {};
    DWORD error = CheckSegment(fd.Get(), &info);
    if (error == ERROR_INVALID_HANDLE && S_ISREG(info.st_mode)) {
        RemoveStale(directory, name, fd.Get());
        return ERROR_ALREADY_EXISTS;
    }
    if (error == ERROR_SUCCESS) error = MapSegment(fd.Get(), mapping);
    if (error != ERROR_SUCCESS) return error;
    const auto* segment = static_cast<const SharedMutex*>(mapping->Get());
    // Never half made: a segment gets its name only once it is ready.
    if (segment->ready.load(std::memory_order_acquire) != READY ||
        segment->layoutSize != sizeof(SharedMutex) ||
        std::memcmp(segment->bootId, BootId().data(), BOOT_ID_LENGTH) != 0) {
        *mapping = Mapping();
        RemoveStale(directory, name, fd.Get());
        return ERROR_ALREADY_EXISTS;
    }
    return ERROR_SUCCESS;
}

// A new file of our own under a name nobody else uses, as mkostemp makes one, but relative to
// the opened directory.
UniqueFd CreateTemporary(int directory, const std::string& name, std::string* temporary) {
    static std::atomic<std::uint32_t> counter{0};
    static const char LETTERS[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    for (int attempt = 0; attempt < 100; ++attempt) {
        struct timespec now {};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        std::uint64_t bits = static_cast<std::uint64_t>(now.tv_nsec) ^
                             (static_cast<std::uint64_t>(::getpid()) << 20) ^
                             (static_cast<std::uint64_t>(counter.fetch_add(1)) << 40);
        *temporary = name + ".";
        for (std::size_t i = 1; i < TEMPORARY_SUFFIX; ++i) {
            temporary->push_back(LETTERS[bits % 62]);
            bits /= 62;
        }
        UniqueFd fd(::openat(directory, temporary->c_str(),
                             O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (fd.Valid() || errno != EEXIST) return fd;
    }
    errno = EEXIST;
    return UniqueFd();
}

// Builds a finished mutex under a temporary name and links it in under its own name in one
// step, so no process ever sees a half-made one and exactly one creator wins a race.
// ERROR_ALREADY_EXISTS when another process got there first.
DWORD CreateInPlace(int directory, const std::string& name, bool initialOwner, Mapping* mapping) {
    std::string temporary;
    UniqueFd fd = CreateTemporary(directory, name, &temporary);
    if (!fd.Valid()) return WinErrorFromErrno(errno);
    // The umask may have taken the owner's own rights.
    DWORD error = ::fchmod(fd.Get(), 0600) == 0 ? ERROR_SUCCESS : WinErrorFromErrno(errno);
    // The segment's blocks are reserved before it is mapped: a full place is this error, never
    // a SIGBUS at the first write to the mapping.
    if (error == ERROR_SUCCESS) {
        const int err = ::posix_fallocate(fd.Get(), 0, sizeof(SharedMutex));
        if (err != 0)
            error = err == ENOSPC || err == EDQUOT ? ERROR_DISK_FULL : WinErrorFromErrno(err);
    }
    if (error == ERROR_SUCCESS) error = MapSegment(fd.Get(), mapping);
    auto* segment = static_cast<SharedMutex*>(mapping->Get());
    if (error == ERROR_SUCCESS) error = InitialiseMutex(&segment->mutex);
    const bool owned =
        error == ERROR_SUCCESS && initialOwner && Wait(&segment->mutex, 0) == WAIT_OBJECT_0;
    if (error == ERROR_SUCCESS) {
        segment->layoutSize = sizeof(SharedMutex);
        std::memcpy(segment->bootId, BootId().data(), BOOT_ID_LENGTH);
        segment->ready.store(READY, std::memory_order_release);
        if (::linkat(directory, temporary.c_str(), directory, name.c_str(), 0) != 0)
            error = errno == EEXIST ? ERROR_ALREADY_EXISTS : WinErrorFromErrno(errno);
    }
    ::unlinkat(directory, temporary.c_str(), 0);
    // Unlocked before the mapping goes, or it would stay on this thread's robust list.
    if (error != ERROR_SUCCESS && owned) ::pthread_mutex_unlock(&segment->mutex);
    return error;
}

// Maps the mutex of that name in `directory`, making it if there is none. *existed: it was
// there before.
DWORD MapNamedMutex(int directory, const std::string& name, bool initialOwner, SharedMutex** shared,
                    bool* existed) {
    // A segment removed between the two steps is simply looked for again; three rounds cover
    // any realistic interleaving.
    for (int round = 0; round < 3; ++round) {
        Mapping mapping;
        DWORD error = OpenExisting(directory, name, &mapping);
        *existed = error == ERROR_SUCCESS;
        if (error == ERROR_FILE_NOT_FOUND)
            error = CreateInPlace(directory, name, initialOwner, &mapping);
        if (error == ERROR_ALREADY_EXISTS) continue;
        if (error != ERROR_SUCCESS) return error;
        *shared = static_cast<SharedMutex*>(mapping.Keep());
        return ERROR_SUCCESS;
    }
    return ERROR_BUSY;
}

class MutexObject : public KernelObject {
  public:
    explicit MutexObject(SharedMutex* mapped) : shared(mapped) {}
    pthread_mutex_t* Mutex() const { return &shared->mutex; }

  private:
    SharedMutex* shared;  // owned by the process-wide list
};

HANDLE Fail(DWORD error) {
    SetLastError(error);
    return nullptr;
}

}  // namespace

bool MutexFileName(std::u16string_view mutexName, std::string* fileName) {
    std::string utf8;
    if (!Utf16ToUtf8(mutexName, &utf8)) return false;
    std::string name;
    for (unsigned char c : utf8) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.';
        if (plain) {
            name.push_back(static_cast<char>(c));
        } else {
            static const char HEX_DIGITS[] = "0123456789ABCDEF";
            name.push_back('%');
            name.push_back(HEX_DIGITS[c >> 4]);
            name.push_back(HEX_DIGITS[c & 0x0F]);
        }
    }
    name += "." + std::to_string(::geteuid());
    if (name.size() > MAX_FILE_NAME) return false;
    *fileName = std::move(name);
    return true;
}

}  // namespace platform

HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES /*attributes*/, BOOL initialOwner, LPCWSTR name) {
    using platform::SharedMutex;
    SharedMutex* shared = nullptr;
    bool existed = false;
    // Only named mutexes: the tool's one mutex is shared between processes by its name.
    if (name == nullptr || *name == u'\0') return platform::Fail(ERROR_INVALID_PARAMETER);
    std::string fileName;
    if (!platform::MutexFileName(name, &fileName)) return platform::Fail(ERROR_INVALID_NAME);
    platform::MutexDirectory directory;
    if (DWORD error = platform::OpenMutexDirectory(&directory)) return platform::Fail(error);
    const std::string key = directory.path + "/" + fileName;
    platform::Segments& segments = platform::AllSegments();
    std::lock_guard<std::mutex> guard(segments.lock);
    auto it = segments.named.find(key);
    if (it != segments.named.end()) {
        shared = it->second;
        existed = true;
    } else {
        if (DWORD error = platform::MapNamedMutex(directory.fd.Get(), fileName, initialOwner,
                                                  &shared, &existed))
            return platform::Fail(error);
        segments.named.emplace(key, shared);
    }
    // Initial ownership went only to a caller that made the mutex, as on Windows.
    HANDLE handle = platform::NewHandle(std::make_shared<platform::MutexObject>(shared));
    SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return handle;
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
    const auto mutex = platform::ObjectFromHandleAs<platform::MutexObject>(handle);
    if (!mutex) return WAIT_FAILED;
    return platform::Wait(mutex->Mutex(), milliseconds);
}

BOOL ReleaseMutex(HANDLE handle) {
    const auto mutex = platform::ObjectFromHandleAs<platform::MutexObject>(handle);
    if (!mutex) return FALSE;
    const int err = ::pthread_mutex_unlock(mutex->Mutex());
    if (err == 0) return TRUE;
    SetLastError(err == EPERM ? ERROR_NOT_OWNER : WinErrorFromErrno(err));
    return FALSE;
}
