// CreateMutexW, WaitForSingleObject and ReleaseMutex as a robust, process-shared, recursive
// pthread mutex in POSIX shared memory, so the mutex serialises across processes as a Windows
// named mutex does, and a holder that dies leaves it abandoned, not locked forever.

#include "platform/named_mutex.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/kernel32.h"
#include "platform/kernel_object.h"
#include "platform/unique_fd.h"
#include "platform/utf16.h"

namespace platform {
namespace {

constexpr std::uint32_t kReady = 0x4D545831;  // "MTX1"
constexpr std::size_t kMaxShmName = 255;
// Another process holds the creation lock only while it initialises a few bytes; the bound
// covers a machine under heavy load.
constexpr auto kCreationLockBound = std::chrono::seconds(5);

// The layout in the shared segment. `layoutSize` catches a segment made by an incompatible
// build of the layer.
struct SharedMutex {
    std::atomic<std::uint32_t> ready;
    std::uint32_t layoutSize;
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
    std::vector<std::unique_ptr<SharedMutex>> unnamed;
};

Segments& AllSegments() {
    static auto* segments = new Segments;
    return *segments;
}

class Mapping {
  public:
    Mapping() = default;
    Mapping(void* address, std::size_t length) : address_(address), length_(length) {}
    ~Mapping() {
        if (address_ != nullptr) ::munmap(address_, length_);
    }
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;

    void* Get() const { return address_; }
    // Handed over to the process-wide list, which never unmaps it.
    void* Keep() { return std::exchange(address_, nullptr); }

  private:
    void* address_ = nullptr;
    std::size_t length_ = 0;
};

// Held while one process decides whether the segment still needs its mutex initialised, so a
// creator that died half-way is finished by the next opener. Released by closing the fd.
DWORD LockForCreation(int fd) {
    const auto deadline = std::chrono::steady_clock::now() + kCreationLockBound;
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK && errno != EINTR) return WinErrorFromErrno(errno);
        if (std::chrono::steady_clock::now() >= deadline) return ERROR_TIMEOUT;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return ERROR_SUCCESS;
}

DWORD InitialiseMutex(pthread_mutex_t* mutex, bool processShared) {
    pthread_mutexattr_t attributes;
    if (int err = ::pthread_mutexattr_init(&attributes)) return WinErrorFromErrno(err);
    // Recursive: a thread that owns a Windows mutex may wait on it again.
    int err = ::pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
    if (err == 0) err = ::pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST);
    if (err == 0 && processShared)
        err = ::pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED);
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

// Opens the segment, creating it when it does not exist. *created tells which happened.
DWORD OpenOrCreateSegment(const std::string& shmName, UniqueFd* fd, bool* created) {
    // A segment removed between the two opens is simply made again; three rounds cover any
    // realistic interleaving.
    for (int round = 0; round < 3; ++round) {
        fd->Reset();
        *fd = UniqueFd(::shm_open(shmName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        if (fd->Valid()) {
            *created = true;
            // shm_open applies the umask; the owner needs read and write whatever it is.
            if (::fchmod(fd->Get(), 0600) != 0) return WinErrorFromErrno(errno);
            return ERROR_SUCCESS;
        }
        if (errno != EEXIST) return WinErrorFromErrno(errno);
        *fd = UniqueFd(::shm_open(shmName.c_str(), O_RDWR | O_CLOEXEC, 0));
        if (fd->Valid()) {
            *created = false;
            return ERROR_SUCCESS;
        }
        if (errno != ENOENT) return WinErrorFromErrno(errno);
    }
    return ERROR_ACCESS_DENIED;
}

// Refuses a segment that another user made or that others may write: whoever can write it can
// lock every process out or break the mutex.
DWORD CheckOwnership(int fd, off_t* size) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return WinErrorFromErrno(errno);
    if (info.st_uid != ::geteuid() || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return ERROR_ACCESS_DENIED;
    *size = info.st_size;
    return ERROR_SUCCESS;
}

// Maps the named segment and makes sure its mutex is initialised. *existed: the mutex was
// there before this call. A caller that makes it and asks for ownership gets it before any
// other process can see the mutex.
DWORD MapNamedMutex(const std::string& shmName, bool initialOwner, SharedMutex** shared,
                    bool* existed) {
    UniqueFd fd;
    bool created = false;
    DWORD error = OpenOrCreateSegment(shmName, &fd, &created);
    if (error == ERROR_SUCCESS) error = LockForCreation(fd.Get());
    off_t size = 0;
    if (error == ERROR_SUCCESS) error = CheckOwnership(fd.Get(), &size);
    if (error != ERROR_SUCCESS) return error;
    // Another layout under the same name is another kind of object, as on Windows.
    if (size != 0 && size != static_cast<off_t>(sizeof(SharedMutex))) return ERROR_INVALID_HANDLE;
    if (size == 0 && ::ftruncate(fd.Get(), sizeof(SharedMutex)) != 0)
        return WinErrorFromErrno(errno);
    void* address =
        ::mmap(nullptr, sizeof(SharedMutex), PROT_READ | PROT_WRITE, MAP_SHARED, fd.Get(), 0);
    if (address == MAP_FAILED) return WinErrorFromErrno(errno);
    Mapping mapping(address, sizeof(SharedMutex));
    auto* segment = static_cast<SharedMutex*>(mapping.Get());
    if (segment->ready.load(std::memory_order_acquire) == kReady) {
        if (segment->layoutSize != sizeof(SharedMutex)) return ERROR_INVALID_HANDLE;
        *existed = true;
    } else {
        // New, or its creator died before it was ready: nobody can have locked it yet.
        error = InitialiseMutex(&segment->mutex, true);
        if (error != ERROR_SUCCESS) return error;
        *existed = !created;
        if (initialOwner && !*existed && Wait(&segment->mutex, 0) != WAIT_OBJECT_0)
            return GetLastError();
        segment->layoutSize = sizeof(SharedMutex);
        segment->ready.store(kReady, std::memory_order_release);
    }
    // The kept mapping holds the open file description, and with it the flock, for the life of
    // the process: without an explicit unlock no other process could open the mutex.
    ::flock(fd.Get(), LOCK_UN);
    *shared = static_cast<SharedMutex*>(mapping.Keep());
    return ERROR_SUCCESS;
}

class MutexObject : public KernelObject {
  public:
    explicit MutexObject(SharedMutex* shared) : shared_(shared) {}
    pthread_mutex_t* Mutex() const { return &shared_->mutex; }

  private:
    SharedMutex* shared_;  // owned by the process-wide list
};

HANDLE Fail(DWORD error) {
    SetLastError(error);
    return nullptr;
}

}  // namespace

bool SharedMemoryNameOfMutex(std::u16string_view mutexName, std::string* shmName) {
    std::string utf8;
    if (!Utf16ToUtf8(mutexName, &utf8)) return false;
    std::string name = "/";
    for (unsigned char c : utf8) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.';
        if (plain) {
            name.push_back(static_cast<char>(c));
        } else {
            static const char kHex[] = "0123456789ABCDEF";
            name.push_back('%');
            name.push_back(kHex[c >> 4]);
            name.push_back(kHex[c & 0x0F]);
        }
    }
    name += "." + std::to_string(::geteuid());
    if (name.size() > kMaxShmName) return false;
    *shmName = std::move(name);
    return true;
}

}  // namespace platform

HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES /*attributes*/, BOOL initialOwner, LPCWSTR name) {
    using platform::SharedMutex;
    SharedMutex* shared = nullptr;
    bool existed = false;
    if (name == nullptr || *name == u'\0') {
        // Unnamed: private to the process, and kept for the same reason as the named segments.
        auto local = std::make_unique<SharedMutex>();
        if (DWORD error = platform::InitialiseMutex(&local->mutex, false))
            return platform::Fail(error);
        if (initialOwner && platform::Wait(&local->mutex, 0) != WAIT_OBJECT_0) return nullptr;
        shared = local.get();
        platform::Segments& segments = platform::AllSegments();
        std::lock_guard<std::mutex> guard(segments.lock);
        segments.unnamed.push_back(std::move(local));
    } else {
        std::string shmName;
        if (!platform::SharedMemoryNameOfMutex(name, &shmName))
            return platform::Fail(ERROR_INVALID_NAME);
        platform::Segments& segments = platform::AllSegments();
        std::lock_guard<std::mutex> guard(segments.lock);
        auto it = segments.named.find(shmName);
        if (it != segments.named.end()) {
            shared = it->second;
            existed = true;
        } else {
            if (DWORD error = platform::MapNamedMutex(shmName, initialOwner, &shared, &existed))
                return platform::Fail(error);
            segments.named.emplace(shmName, shared);
        }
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
