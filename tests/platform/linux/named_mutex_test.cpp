// The named mutex across threads and real processes. Every test keeps its mutexes in a fresh
// folder of its own and uses its own name (pid and a counter), so parallel test runs never
// share a segment, and removes the folder afterwards.

#include "platform/linux/named_mutex.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/linux/mutex_directory.h"
#include "platform/kernel32.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_seams.h"

namespace {

using pxtest::Child;
using pxtest::ChildResult;
using pxtest::PipeSignal;

std::u16string Widen(const std::string& text) { return std::u16string(text.begin(), text.end()); }

// Sets an environment variable for the scope, or removes it (nullopt).
class ScopedVariable {
  public:
    ScopedVariable(const char* variable, const std::optional<std::string>& value) : name(variable) {
        if (const char* before = std::getenv(variable)) old = before;
        if (value)
            ::setenv(variable, value->c_str(), 1);
        else
            ::unsetenv(variable);
    }
    ~ScopedVariable() {
        if (old)
            ::setenv(name, old->c_str(), 1);
        else
            ::unsetenv(name);
    }
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

  private:
    const char* name;
    std::optional<std::string> old;
};

std::string UniqueName() {
    static int counter = 0;
    return "px-test-mutex-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
}

class NamedMutexTest : public ::testing::Test {
  protected:
    NamedMutexTest() {
        name = Widen(UniqueName());
        EXPECT_TRUE(platform::MutexFileName(name, &fileName));
        segmentPath = folder.Path().string() + "/" + fileName;
        platform::SetMutexDirectoryForTesting(folder.Path().string());
    }
    void SetUp() override { ASSERT_TRUE(folder.Made()) << folder.Error(); }
    ~NamedMutexTest() override { platform::SetMutexDirectoryForTesting(""); }

    LPCWSTR Name() const { return name.c_str(); }

    // A segment as another process might have left it, made before the mutex is created.
    void PlantSegment(mode_t mode, off_t size) {
        const int fd = ::open(segmentPath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::fchmod(fd, mode), 0);
        ASSERT_EQ(::ftruncate(fd, size), 0);
        ::close(fd);
    }

    pxtest::TempDir folder;
    std::u16string name;
    std::string fileName;
    std::string segmentPath;
};

// A child that opens the mutex, waits for it and reports the results through its exit code:
// 10 + wait result (0 or 128), 2 when the mutex could not be created.
int WaitInChild(LPCWSTR name) {
    HANDLE mutex = CreateMutexW(nullptr, FALSE, name);
    if (mutex == nullptr) return 2;
    const DWORD wait = WaitForSingleObject(mutex, INFINITE);
    ReleaseMutex(mutex);
    return 10 + static_cast<int>(wait);
}

TEST_F(NamedMutexTest, CreateThenOpenReportsAlreadyExistsAndSegmentIsPrivate) {
    SetLastError(ERROR_GEN_FAILURE);
    HANDLE first = CreateMutexW(nullptr, FALSE, Name());
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);

    HANDLE second = CreateMutexW(nullptr, FALSE, Name());
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);

    // Another process opens the same mutex.
    Child child([&] {
        HANDLE mutex = CreateMutexW(nullptr, FALSE, Name());
        return mutex != nullptr && GetLastError() == ERROR_ALREADY_EXISTS ? 0 : 1;
    });
    EXPECT_EQ(child.Wait().exitCode, 0);

    const int fd = ::open(segmentPath.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    struct stat info {};
    ASSERT_EQ(::fstat(fd, &info), 0);
    ::close(fd);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(info.st_uid, ::geteuid());

    // No descriptor of the segment stays open, so none can reach a child program.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ignored;
        const auto target = std::filesystem::read_symlink(entry.path(), ignored).string();
        EXPECT_EQ(target.find(fileName), std::string::npos) << target;
    }

    EXPECT_TRUE(CloseHandle(first));
    EXPECT_TRUE(CloseHandle(second));
}

TEST_F(NamedMutexTest, BadHandlesFailTheWaitAndTheRelease) {
    HANDLE mutex = CreateMutexW(nullptr, FALSE, Name());
    ASSERT_NE(mutex, nullptr);
    ASSERT_TRUE(CloseHandle(mutex));
    const HANDLE bad[] = {nullptr, INVALID_HANDLE_VALUE, mutex};
    for (HANDLE handle : bad) {
        SCOPED_TRACE(handle);
        SetLastError(ERROR_SUCCESS);
        EXPECT_EQ(WaitForSingleObject(handle, INFINITE), WAIT_FAILED);
        EXPECT_EQ(static_cast<int>(WaitForSingleObject(handle, INFINITE)), -1);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        SetLastError(ERROR_SUCCESS);
        EXPECT_FALSE(ReleaseMutex(handle));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        SetLastError(ERROR_SUCCESS);
        EXPECT_FALSE(CloseHandle(handle));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    }
}

TEST_F(NamedMutexTest, OwnerMayWaitAgainAndOnlyTheOwnerReleases) {
    HANDLE mutex = CreateMutexW(nullptr, FALSE, Name());
    ASSERT_NE(mutex, nullptr);
    EXPECT_EQ(WaitForSingleObject(mutex, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);

    std::atomic<DWORD> otherWait{0}, otherTimedWait{0}, otherReleaseError{0};
    std::atomic<bool> otherReleased{true};
    std::thread other([&] {
        otherWait = WaitForSingleObject(mutex, 0);
        otherTimedWait = WaitForSingleObject(mutex, 30);
        otherReleased = ReleaseMutex(mutex) != FALSE;
        otherReleaseError = GetLastError();
    });
    other.join();
    EXPECT_EQ(otherWait, WAIT_TIMEOUT);
    EXPECT_EQ(otherTimedWait, WAIT_TIMEOUT);
    EXPECT_FALSE(otherReleased);
    EXPECT_EQ(otherReleaseError, ERROR_NOT_OWNER);

    EXPECT_TRUE(ReleaseMutex(mutex));
    EXPECT_TRUE(ReleaseMutex(mutex));
    EXPECT_FALSE(ReleaseMutex(mutex));
    EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);
    CloseHandle(mutex);
}

TEST_F(NamedMutexTest, InitialOwnershipOnlyForTheCreator) {
    HANDLE created = CreateMutexW(nullptr, TRUE, Name());
    ASSERT_NE(created, nullptr);
    Child contender([&] {
        HANDLE mutex = CreateMutexW(nullptr, FALSE, Name());
        return mutex != nullptr && WaitForSingleObject(mutex, 0) == WAIT_TIMEOUT ? 0 : 1;
    });
    EXPECT_EQ(contender.Wait().exitCode, 0);

    // Opening an existing mutex with initialOwner TRUE grants nothing.
    HANDLE opened = nullptr;
    std::thread other([&] { opened = CreateMutexW(nullptr, TRUE, Name()); });
    other.join();
    ASSERT_NE(opened, nullptr);
    EXPECT_TRUE(ReleaseMutex(created));
    EXPECT_FALSE(ReleaseMutex(created));
    CloseHandle(created);
    CloseHandle(opened);
}

TEST_F(NamedMutexTest, TwoProcessesSerialise) {
    // Each process enters the section many times; the section checks that nobody else is in it
    // and counts its entries, in memory both processes share.
    struct Shared {
        std::atomic<int> inside;
        std::atomic<int> overlaps;
        int entries;  // updated non-atomically on purpose: only the mutex protects it
    };
    void* memory =
        ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(memory, MAP_FAILED);
    auto* shared = new (memory) Shared{{0}, {0}, 0};
    constexpr int ROUNDS = 300;
    const auto worker = [&] {
        HANDLE mutex = CreateMutexW(nullptr, FALSE, Name());
        if (mutex == nullptr) return 2;
        for (int i = 0; i < ROUNDS; ++i) {
            if (WaitForSingleObject(mutex, INFINITE) != WAIT_OBJECT_0) return 3;
            if (shared->inside.fetch_add(1) != 0) shared->overlaps.fetch_add(1);
            const int seen = shared->entries;
            std::this_thread::yield();
            shared->entries = seen + 1;
            shared->inside.fetch_sub(1);
            if (!ReleaseMutex(mutex)) return 4;
        }
        return 0;
    };
    Child first(worker);
    Child second(worker);
    EXPECT_EQ(first.Wait().exitCode, 0);
    EXPECT_EQ(second.Wait().exitCode, 0);
    EXPECT_EQ(shared->overlaps.load(), 0);
    EXPECT_EQ(shared->entries, 2 * ROUNDS);
    ::munmap(memory, sizeof(Shared));
}

TEST_F(NamedMutexTest, HolderKilledLeavesItAbandonedWithOwnership) {
    PipeSignal holding;
    Child holder([&] {
        HANDLE mutex = CreateMutexW(nullptr, FALSE, Name());
        if (mutex == nullptr || WaitForSingleObject(mutex, INFINITE) != WAIT_OBJECT_0) return 1;
        holding.Notify();
        ::pause();
        return 0;
    });
    ASSERT_TRUE(holding.Await());
    holder.Kill(SIGKILL);
    EXPECT_EQ(holder.Wait().signal, SIGKILL);

    HANDLE mutex = CreateMutexW(nullptr, FALSE, Name());
    ASSERT_NE(mutex, nullptr);
    EXPECT_EQ(WaitForSingleObject(mutex, INFINITE), WAIT_ABANDONED);
    EXPECT_EQ(WAIT_ABANDONED, 128u);
    // Owned now: another process must not get it until it is released.
    Child contender([&] {
        HANDLE other = CreateMutexW(nullptr, FALSE, Name());
        return other != nullptr && WaitForSingleObject(other, 0) == WAIT_TIMEOUT ? 0 : 1;
    });
    EXPECT_EQ(contender.Wait().exitCode, 0);
    EXPECT_TRUE(ReleaseMutex(mutex));

    EXPECT_EQ(WaitForSingleObject(mutex, INFINITE), WAIT_OBJECT_0);
    EXPECT_TRUE(ReleaseMutex(mutex));
    Child next([&] { return WaitInChild(Name()); });
    EXPECT_EQ(next.Wait().exitCode, 10);
    CloseHandle(mutex);
}

TEST_F(NamedMutexTest, HolderThreadEndedLeavesItAbandoned) {
    HANDLE mutex = CreateMutexW(nullptr, FALSE, Name());
    ASSERT_NE(mutex, nullptr);
    std::thread holder([&] { WaitForSingleObject(mutex, INFINITE); });
    holder.join();
    EXPECT_EQ(WaitForSingleObject(mutex, 1000), WAIT_ABANDONED);
    EXPECT_TRUE(ReleaseMutex(mutex));
    EXPECT_EQ(WaitForSingleObject(mutex, 1000), WAIT_OBJECT_0);
    EXPECT_TRUE(ReleaseMutex(mutex));
    CloseHandle(mutex);
}

TEST_F(NamedMutexTest, ProcessesStartingAtOnceAgreeOnOneMutex) {
    constexpr int PROCESSES = 8;
    PipeSignal start;
    // Exit code: 0 created, 1 opened existing, others failures; the waits prove it is usable.
    const auto body = [&] {
        if (!start.Await()) return 5;
        HANDLE mutex = CreateMutexW(nullptr, FALSE, Name());
        if (mutex == nullptr) return 2;
        const DWORD created = GetLastError();
        if (WaitForSingleObject(mutex, 10000) != WAIT_OBJECT_0 || !ReleaseMutex(mutex)) return 3;
        return created == ERROR_SUCCESS ? 0 : created == ERROR_ALREADY_EXISTS ? 1 : 4;
    };
    std::vector<std::unique_ptr<Child>> children;
    for (int i = 0; i < PROCESSES; ++i) children.push_back(std::make_unique<Child>(body));
    start.Notify(PROCESSES);
    int creators = 0, openers = 0;
    for (auto& child : children) {
        const ChildResult result = child->Wait();
        ASSERT_TRUE(result.exited);
        creators += result.exitCode == 0;
        openers += result.exitCode == 1;
    }
    EXPECT_EQ(creators, 1);
    EXPECT_EQ(openers, PROCESSES - 1);
}

TEST_F(NamedMutexTest, OthersOpenItWhileItsCreatorRuns) {
    PipeSignal created, finish;
    Child creator([&] {
        HANDLE mutex = CreateMutexW(nullptr, FALSE, Name());
        if (mutex == nullptr || GetLastError() != ERROR_SUCCESS) return 1;
        created.Notify();
        return finish.Await() ? 0 : 2;
    });
    ASSERT_TRUE(created.Await());
    Child opener([&] { return WaitInChild(Name()); });
    const ChildResult opened = opener.Wait(std::chrono::seconds(5));
    EXPECT_FALSE(opened.timedOut);
    EXPECT_EQ(opened.exitCode, 10);
    HANDLE mutex = CreateMutexW(nullptr, FALSE, Name());
    ASSERT_NE(mutex, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    EXPECT_EQ(WaitForSingleObject(mutex, 1000), WAIT_OBJECT_0);
    EXPECT_TRUE(ReleaseMutex(mutex));
    finish.Notify();
    EXPECT_EQ(creator.Wait().exitCode, 0);
    CloseHandle(mutex);
}

// Segments that others may write are refused; a segment of the user's own of another layout (an
// older build's, or a file cut short) is no mutex anyone uses, and is replaced by a working one.
TEST_F(NamedMutexTest, ForeignSegmentsAreRefusedAndMalformedOnesReplaced) {
    struct Row {
        const char* what;
        mode_t mode;
        off_t size;
        DWORD error;  // ERROR_SUCCESS: replaced
    };
    const Row rows[] = {
        {"writable by the group", 0660, 0, ERROR_ACCESS_DENIED},
        {"writable by everybody", 0666, 0, ERROR_ACCESS_DENIED},
        {"of another layout", 0600, 4096, ERROR_SUCCESS},
        {"an empty segment", 0600, 0, ERROR_SUCCESS},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ::unlink(segmentPath.c_str());
        PlantSegment(row.mode, row.size);
        // A fresh process: this one may have the name mapped from an earlier row.
        Child child([&] {
            SetLastError(ERROR_SUCCESS);
            HANDLE mutex = CreateMutexW(nullptr, FALSE, Name());
            if (row.error != ERROR_SUCCESS)
                return mutex == nullptr && GetLastError() == row.error ? 0 : 1;
            return mutex != nullptr && GetLastError() == ERROR_SUCCESS &&
                           WaitForSingleObject(mutex, 0) == WAIT_OBJECT_0
                       ? 0
                       : 2;
        });
        EXPECT_EQ(child.Wait().exitCode, 0);
        struct stat info {};
        ASSERT_EQ(::stat(segmentPath.c_str(), &info), 0);
        if (row.error == ERROR_SUCCESS) {
            EXPECT_NE(info.st_size, row.size);
            EXPECT_GT(info.st_blocks, 0) << "the segment's blocks were not reserved";
        }
        std::size_t entries = 0;
        for ([[maybe_unused]] const auto& entry :
             std::filesystem::directory_iterator(folder.Path()))
            ++entries;
        EXPECT_EQ(entries, 1u) << "a temporary segment was left";
    }
}

// A segment outlives the boot where it lies on disk (the user's cache folder). One that a holder
// held when the machine stopped names a thread of that boot, which no later process can wait
// out: a segment of another boot is made anew, and the mutex is free at once.
TEST_F(NamedMutexTest, ASegmentOfAnotherBootIsMadeAnew) {
    PipeSignal held;
    PipeSignal done;
    Child holder([&] {
        HANDLE mutex = CreateMutexW(nullptr, /*initialOwner=*/TRUE, Name());
        if (mutex == nullptr) return 1;
        held.Notify();
        return done.Await() ? 0 : 2;
    });
    ASSERT_TRUE(held.Await());
    // The boot's identity lies after the two 32-bit words at the start.
    const int fd = ::open(segmentPath.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, "00000000-0000-0000-0000-000000000000", 36, 8), 36);
    ::close(fd);
    Child next([&] {
        HANDLE mutex = CreateMutexW(nullptr, FALSE, Name());
        return mutex != nullptr && WaitForSingleObject(mutex, 0) == WAIT_OBJECT_0 ? 0 : 1;
    });
    EXPECT_EQ(next.Wait().exitCode, 0);
    done.Notify();
    EXPECT_EQ(holder.Wait().exitCode, 0);
}

// What someone may put under the name in a folder that others can write to: a FIFO must not
// hold the open, and a link must not lead the mutex into a file of the user's own, nor into
// another mutex of the user's that is alive and held.
TEST_F(NamedMutexTest, NodesOtherThanASegmentAreRefusedAtOnce) {
    const std::string target = folder.Path().string() + "/the-users-own-file";
    const std::string contents = "not a mutex";
    {
        const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, contents.data(), contents.size()),
                  static_cast<ssize_t>(contents.size()));
        ::close(fd);
    }
    const std::u16string otherName = Widen(UniqueName());
    std::string otherFile;
    ASSERT_TRUE(platform::MutexFileName(otherName, &otherFile));
    const std::string otherPath = folder.Path().string() + "/" + otherFile;
    HANDLE other = CreateMutexW(nullptr, /*initialOwner=*/TRUE, otherName.c_str());
    ASSERT_NE(other, nullptr);
    struct stat otherBefore {};
    ASSERT_EQ(::stat(otherPath.c_str(), &otherBefore), 0);

    const struct {
        const char* what;
        std::function<int()> plant;
    } rows[] = {
        {"a FIFO", [&] { return ::mkfifo(segmentPath.c_str(), 0600); }},
        {"a symbolic link to a file",
         [&] { return ::symlink(target.c_str(), segmentPath.c_str()); }},
        {"a symbolic link to another live mutex",
         [&] { return ::symlink(otherPath.c_str(), segmentPath.c_str()); }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        ::unlink(segmentPath.c_str());
        ASSERT_EQ(row.plant(), 0);
        Child child([&] { return CreateMutexW(nullptr, FALSE, Name()) == nullptr ? 0 : 1; });
        const ChildResult result = child.Wait(std::chrono::seconds(10));
        EXPECT_FALSE(result.timedOut);
        EXPECT_EQ(result.exitCode, 0);
        struct stat info {};
        ASSERT_EQ(::stat(target.c_str(), &info), 0);
        EXPECT_EQ(info.st_size, static_cast<off_t>(contents.size()));
        ASSERT_EQ(::stat(otherPath.c_str(), &info), 0);
        EXPECT_EQ(info.st_ino, otherBefore.st_ino);
        EXPECT_EQ(info.st_size, otherBefore.st_size);
    }
    EXPECT_TRUE(ReleaseMutex(other));
    CloseHandle(other);
}

// The longest name is the one whose file, and the temporary name it is built under ("." and six
// letters more), still fit a file name of 255 bytes; one byte more is refused as a bad name,
// before anything is made.
TEST_F(NamedMutexTest, TheLongestNameWorksAndOneMoreIsRefused) {
    const std::string uid = "." + std::to_string(::geteuid());
    const std::size_t longest = 255 - 7 - uid.size();
    const std::string stem = UniqueName();
    const struct {
        const char* what;
        std::size_t length;
        bool works;
    } rows[] = {{"at the bound", longest, true}, {"one past it", longest + 1, false}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const std::string longName = stem + std::string(row.length - stem.size(), 'x');
        SetLastError(ERROR_SUCCESS);
        HANDLE mutex = CreateMutexW(nullptr, FALSE, Widen(longName).c_str());
        if (row.works) {
            ASSERT_NE(mutex, nullptr) << "error " << GetLastError();
            EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);
            EXPECT_TRUE(ReleaseMutex(mutex));
            EXPECT_TRUE(std::filesystem::exists(folder.Path().string() + "/" + longName + uid));
            CloseHandle(mutex);
        } else {
            EXPECT_EQ(mutex, nullptr);
            EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
        }
    }
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder.Path()))
        ++entries;
    EXPECT_EQ(entries, 1u) << "only the mutex at the bound";
}

// ---- where the mutex lives -------------------------------------------------------------------

constexpr uid_t NOBODY = 65534;

// Where the layer looks when the runtime folder is passed over, before the cache folder that a
// test gives; a test removes its segments from there.
void RemoveFromFallbacks(const std::string& fileName) {
    ::unlink(("/run/user/" + std::to_string(::geteuid()) + "/" + fileName).c_str());
}

// The search for the user's private place, from folders of the test's own: the runtime folder
// when it is the user's alone, else a folder of the user's own in the cache folder (made on
// demand), else the last resort, whose name anyone may take first: then ERROR_ACCESS_DENIED,
// never a place that is not the user's alone.
TEST(StatePlace, ThePrivatePlaceOrOneClearRefusal) {
    using platform::StatePlace;
    const std::string uid = std::to_string(::geteuid());
    struct Row {
        const char* what;
        std::function<void(const std::string& root)> plant;
        std::optional<std::string> runtime;  // relative to the root
        std::optional<std::string> cache;    // XDG_CACHE_HOME, relative to the root ("~": relative)
        std::optional<std::string> home;
        bool rootOnly;
        DWORD error;
        StatePlace place;
        std::string path;  // relative to the root
    };
    const std::string shared = "shared/px-k31a-read." + uid;
    auto folder = [](const std::string& relative, mode_t mode, uid_t owner = ::geteuid()) {
        return [=](const std::string& root) {
            std::filesystem::create_directories(root + "/" + relative);
            ::chmod((root + "/" + relative).c_str(), mode);
            if (owner != ::geteuid()) {
                EXPECT_EQ(::chown((root + "/" + relative).c_str(), owner, owner), 0)
                    << std::strerror(errno);
            }
        };
    };
    auto both = [](std::function<void(const std::string&)> a,
                   std::function<void(const std::string&)> b) {
        return [=](const std::string& root) {
            a(root);
            b(root);
        };
    };
    auto nothing = [](const std::string&) {};
    const Row rows[] = {
        {"the runtime folder", folder("rt", 0700), "rt", "cache", "home", false, ERROR_SUCCESS,
         StatePlace::Runtime, "rt"},
        {"the session's runtime folder", folder("run/" + uid, 0700), std::nullopt, "cache", "home",
         false, ERROR_SUCCESS, StatePlace::Runtime, "run/" + uid},
        {"a shared runtime folder is passed over", folder("rt", 01777), "rt", "cache", "home",
         false, ERROR_SUCCESS, StatePlace::Cache, "cache/px-k31a-read"},
        {"the cache folder named, made on demand", nothing, std::nullopt, "cache", "home", false,
         ERROR_SUCCESS, StatePlace::Cache, "cache/px-k31a-read"},
        {"a relative cache folder counts as none", folder("home", 0700), std::nullopt, "~", "home",
         false, ERROR_SUCCESS, StatePlace::Cache, "home/.cache/px-k31a-read"},
        {"a cache folder that the group may write", folder("cache", 0770), std::nullopt, "cache",
         std::nullopt, false, ERROR_SUCCESS, StatePlace::LastResort, shared},
        {"a cache folder of another user's", folder("cache", 0700, NOBODY), std::nullopt, "cache",
         std::nullopt, true, ERROR_SUCCESS, StatePlace::LastResort, shared},
        {"no home, no cache folder", nothing, std::nullopt, std::nullopt, std::nullopt, false,
         ERROR_SUCCESS, StatePlace::LastResort, shared},
        {"the last resort taken by a file",
         [&](const std::string& root) {
             std::filesystem::create_directories(root + "/shared");
             std::ofstream(root + "/" + shared) << "planted";
         },
         std::nullopt, std::nullopt, std::nullopt, false, ERROR_ACCESS_DENIED, StatePlace::Chosen,
         ""},
        {"the last resort taken by a link",
         [&](const std::string& root) {
             std::filesystem::create_directories(root + "/elsewhere");
             std::filesystem::create_directories(root + "/shared");
             std::filesystem::create_directory_symlink(root + "/elsewhere", root + "/" + shared);
         },
         std::nullopt, std::nullopt, std::nullopt, false, ERROR_ACCESS_DENIED, StatePlace::Chosen,
         ""},
        {"the last resort taken by a FIFO",
         [&](const std::string& root) {
             std::filesystem::create_directories(root + "/shared");
             ::mkfifo((root + "/" + shared).c_str(), 0600);
         },
         std::nullopt, std::nullopt, std::nullopt, false, ERROR_ACCESS_DENIED, StatePlace::Chosen,
         ""},
        {"the last resort open to all", both(folder("shared", 01777), folder(shared, 0777)),
         std::nullopt, std::nullopt, std::nullopt, false, ERROR_ACCESS_DENIED, StatePlace::Chosen,
         ""},
        {"the last resort another user's folder",
         both(folder("shared", 01777), folder(shared, 0700, NOBODY)), std::nullopt, std::nullopt,
         std::nullopt, true, ERROR_ACCESS_DENIED, StatePlace::Chosen, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        if (row.rootOnly && ::geteuid() != 0) continue;
        pxtest::TempDir temp;
        ASSERT_TRUE(temp.Made()) << temp.Error();
        const std::string root = temp.Path().string();
        std::filesystem::create_directories(root + "/shared");
        std::filesystem::create_directories(root + "/run");
        row.plant(root);
        auto absolute = [&](const std::optional<std::string>& relative) {
            if (!relative) return std::optional<std::string>();
            return std::optional<std::string>(*relative == "~" ? std::string("relative/cache")
                                                               : root + "/" + *relative);
        };
        ScopedVariable runtime("XDG_RUNTIME_DIR", absolute(row.runtime));
        ScopedVariable cache("XDG_CACHE_HOME", absolute(row.cache));
        ScopedVariable home("HOME", absolute(row.home));
        platform::StateRoots roots;
        roots.runUser = root + "/run";
        roots.lastResort = root + "/shared";

        platform::MutexDirectory directory;
        EXPECT_EQ(platform::OpenUsersMutexDirectory(&directory, roots), row.error);
        if (row.error != ERROR_SUCCESS) continue;
        EXPECT_EQ(directory.place, row.place);
        EXPECT_EQ(directory.path, root + "/" + row.path);
        struct stat info {};
        ASSERT_EQ(::fstat(directory.fd.Get(), &info), 0);
        EXPECT_EQ(info.st_uid, ::geteuid());
        EXPECT_EQ(info.st_mode & 022, 0u);
    }
}

// Without a folder set for testing, the mutex lives in $XDG_RUNTIME_DIR, but only when that is
// a folder that nobody else may write to: anyone who can create files there could make the
// user's mutex first.
TEST(NamedMutexPlace, UsesTheRuntimeFolderOnlyWhenItIsTheUsersAlone) {
    struct Row {
        const char* what;
        mode_t mode;
        bool relative;
        bool otherOwner;  // root only
        bool used;
    };
    const Row rows[] = {
        {"a folder of our own", 0700, false, false, true},
        {"one others may read", 0755, false, false, true},
        {"writable by the group", 0770, false, false, false},
        {"writable by everybody, sticky as /tmp", 01777, false, false, false},
        {"given as a relative path", 0700, true, false, false},
        {"owned by another user", 0700, false, true, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        if (row.otherOwner && ::geteuid() != 0) continue;
        pxtest::TempDir runtime;
        ASSERT_TRUE(runtime.Made()) << runtime.Error();
        ASSERT_EQ(::chmod(runtime.Path().c_str(), row.mode), 0);
        if (row.otherOwner) {
            ASSERT_EQ(::chown(runtime.Path().c_str(), NOBODY, NOBODY), 0);
        }
        const std::u16string name = Widen(UniqueName());
        std::string fileName;
        ASSERT_TRUE(platform::MutexFileName(name, &fileName));
        const std::string value = row.relative ? std::filesystem::relative(runtime.Path()).string()
                                               : runtime.Path().string();
        ScopedVariable variable("XDG_RUNTIME_DIR", value);
        // Where a passed-over runtime folder sends the mutex: a folder of the test's own.
        pxtest::TempDir cache;
        ASSERT_TRUE(cache.Made()) << cache.Error();
        ScopedVariable cacheVariable("XDG_CACHE_HOME", cache.Path().string());

        HANDLE mutex = CreateMutexW(nullptr, FALSE, name.c_str());
        EXPECT_NE(mutex, nullptr);
        EXPECT_EQ(std::filesystem::exists(runtime.Path().string() + "/" + fileName), row.used);
        if (mutex != nullptr) CloseHandle(mutex);
        RemoveFromFallbacks(fileName);
    }
}

// The attack of a user who makes another user's segment first, in a folder that both may write
// to (as /dev/shm): the segment is refused, never changed, and nothing else is left there.
TEST(NamedMutexPlace, ASegmentAnotherUserMadeIsNeverUsed) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root, to plant a segment as another user (setuid in a child)";
    pxtest::TempDir shared;
    ASSERT_TRUE(shared.Made()) << shared.Error();
    ASSERT_EQ(::chmod(shared.Path().c_str(), 01777), 0);
    platform::SetMutexDirectoryForTesting(shared.Path().string(), /*shared=*/true);
    const std::u16string name = Widen(UniqueName());
    std::string fileName;
    ASSERT_TRUE(platform::MutexFileName(name, &fileName));
    const std::string path = shared.Path().string() + "/" + fileName;
    const std::string planted = "planted by another user";

    for (mode_t mode : {0600, 0644, 0666}) {
        SCOPED_TRACE(mode);
        ::unlink(path.c_str());
        Child planter([&] {
            if (::setgid(NOBODY) != 0 || ::setuid(NOBODY) != 0) return 1;
            const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            if (fd < 0) return 2;
            const bool written = ::write(fd, planted.data(), planted.size()) ==
                                     static_cast<ssize_t>(planted.size()) &&
                                 ::fchmod(fd, mode) == 0;
            ::close(fd);
            return written ? 0 : 3;
        });
        ASSERT_EQ(planter.Wait().exitCode, 0);

        // A fresh process, as a run of the tool is.
        Child user([&] {
            SetLastError(ERROR_SUCCESS);
            HANDLE mutex = CreateMutexW(nullptr, FALSE, name.c_str());
            return mutex == nullptr && GetLastError() == ERROR_ACCESS_DENIED ? 0 : 1;
        });
        EXPECT_EQ(user.Wait().exitCode, 0);

        struct stat info {};
        ASSERT_EQ(::stat(path.c_str(), &info), 0);
        EXPECT_EQ(info.st_uid, NOBODY);
        EXPECT_EQ(info.st_size, static_cast<off_t>(planted.size()));
        std::vector<std::string> entries;
        for (const auto& entry : std::filesystem::directory_iterator(shared.Path()))
            entries.push_back(entry.path().filename().string());
        EXPECT_EQ(entries, std::vector<std::string>{fileName});
    }
    platform::SetMutexDirectoryForTesting("");
}

// A folder set for testing that others may write to is refused outright, not passed over.
TEST(NamedMutexPlace, AFolderSetForTestingIsUsedOrRefused) {
    pxtest::TempDir open;
    ASSERT_TRUE(open.Made()) << open.Error();
    ASSERT_EQ(::chmod(open.Path().c_str(), 0777), 0);
    platform::SetMutexDirectoryForTesting(open.Path().string());
    const std::u16string name = Widen(UniqueName());
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(CreateMutexW(nullptr, FALSE, name.c_str()), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_TRUE(std::filesystem::is_empty(open.Path()));
    platform::SetMutexDirectoryForTesting("");
}

TEST(NamedMutexName, FileNames) {
    const std::string uid = "." + std::to_string(::geteuid());
    struct Row {
        std::u16string name;
        std::string expected;  // empty: refused
    };
    const Row rows[] = {
        {u"K31A_Read_Write", "K31A_Read_Write" + uid},
        {u"Local\\a/b c%", "Local%5Ca%2Fb%20c%25" + uid},
        {u"\u00e9", "%C3%A9" + uid},
        {std::u16string(1, static_cast<char16_t>(0xD800)), ""},
        {std::u16string(300, u'x'), ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.expected);
        std::string fileName;
        EXPECT_EQ(platform::MutexFileName(row.name, &fileName), !row.expected.empty());
        if (!row.expected.empty()) {
            EXPECT_EQ(fileName, row.expected);
        }
    }
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(CreateMutexW(nullptr, FALSE, rows[4].name.c_str()), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
}

// The tool's one mutex is shared between processes by its name; a mutex without one is refused.
TEST(UnnamedMutex, IsRefused) {
    for (const char16_t* name : {static_cast<const char16_t*>(nullptr), u""}) {
        SetLastError(ERROR_SUCCESS);
        EXPECT_EQ(CreateMutexW(nullptr, TRUE, name), nullptr);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    }
}

}  // namespace
