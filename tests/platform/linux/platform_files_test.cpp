// The file and file-mapping calls that a save makes, on real files.

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/kernel32.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

constexpr DWORD READ_WRITE = GENERIC_READ | GENERIC_WRITE;

// Reads the whole file as raw bytes; if the file cannot be opened the stream yields no characters,
// so the result is an empty string.
std::string ReadText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Creates or truncates the file; the unnamed stream is destroyed at the end of this statement,
// which flushes and closes it before the caller reads the file back.
void WriteText(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Passes no security attributes and no template file, so only access, share mode and disposition
// vary between the tests' opens.
HANDLE Open(const fs::path& path, DWORD access, DWORD share, DWORD disposition) {
    return CreateFileA(path.c_str(), access, share, nullptr, disposition, FILE_ATTRIBUTE_NORMAL,
                       nullptr);
}

// Whether every descriptor of this process that refers to `path` is close-on-exec; false
// also when none does.
bool AllDescriptorsCloseOnExec(const fs::path& path) {
    // Stays false until some descriptor's link matches, so a path this process does not hold gives
    // false rather than a vacuous true.
    bool found = false;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        // The comparison is exact, so `path` must be spelled as the kernel reports it in the link;
        // a link that cannot be read gives an empty path and is skipped.
        if (fs::read_symlink(entry.path(), error) != path) continue;
        found = true;
        // The fdinfo entry holds "key: value" pairs, and the descriptor flags are printed in
        // octal, hence base 8 below.
        std::ifstream info("/proc/self/fdinfo/" + entry.path().filename().string());
        std::string key, flags;
        while (info >> key >> flags && key != "flags:") {
        }
        if ((std::stoul(flags, nullptr, 8) & 02000000) == 0) return false;  // O_CLOEXEC
    }
    return found;
}

// Each test gets a fresh temporary folder, and SetUp stops the test before its body if that folder
// could not be made.
class PlatformFilesTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(dir.Made()) << dir.Error(); }
    fs::path File(const char* name) const { return dir.Path() / name; }
    pxtest::TempDir dir;
};

TEST_F(PlatformFilesTest, OpenFailuresGiveTheirErrors) {
    fs::create_directory(File("folder"));
    WriteText(File("present"), "x");
    // A FIFO opened for reading would normally block until a writer appears, so this case fails by
    // hanging if the open is not refused first.
    ASSERT_EQ(::mkfifo(File("fifo").c_str(), 0600), 0);
    struct Case {
        const char* name;
        fs::path path;
        DWORD access;
        DWORD disposition;
        DWORD error;
    };
    const Case cases[] = {
        {"missing folder", File("missing") / "file", READ_WRITE, CREATE_ALWAYS,
         ERROR_PATH_NOT_FOUND},
        {"missing file", File("absent"), GENERIC_READ, OPEN_EXISTING, ERROR_FILE_NOT_FOUND},
        // CREATE_NEW: the tool only ever creates with CREATE_ALWAYS or opens what exists.
        {"a creation mode the tool never uses", File("present"), READ_WRITE, 1,
         ERROR_INVALID_PARAMETER},
        {"a folder", File("folder"), READ_WRITE, CREATE_ALWAYS, ERROR_ACCESS_DENIED},
        {"a FIFO neither hangs nor opens", File("fifo"), GENERIC_READ, OPEN_EXISTING,
         ERROR_ACCESS_DENIED},
        {"empty path", "", READ_WRITE, CREATE_ALWAYS, ERROR_PATH_NOT_FOUND},
        {"truncate without write access", File("present"), GENERIC_READ, CREATE_ALWAYS,
         ERROR_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared before each attempt so that an error left by an earlier case cannot satisfy the
        // check.
        SetLastError(0);
        EXPECT_EQ(Open(c.path, c.access, 0, c.disposition), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), c.error);
    }
    // Neither the CREATE_NEW case nor the read-only CREATE_ALWAYS case may have truncated the
    // existing file.
    EXPECT_EQ(ReadText(File("present")), "x");
}

// Share mode 0 keeps every other opener out, in this process and in others, and a failing
// CREATE_ALWAYS does not cut the holder's file.
TEST_F(PlatformFilesTest, ShareModeZeroIsExclusive) {
    const fs::path path = File("PX-K31A.zip");
    WriteText(path, "held data");
    HANDLE holder = Open(path, READ_WRITE, 0, OPEN_EXISTING);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);
    // The holder's descriptor must not be inherited by programs this process executes.
    EXPECT_TRUE(AllDescriptorsCloseOnExec(path));

    // Both an exclusive request and a fully sharing one are refused, because the holder shares
    // nothing; each is a CREATE_ALWAYS that would truncate if it got through.
    for (DWORD share : {DWORD{0}, FILE_SHARE_READ | FILE_SHARE_WRITE}) {
        SCOPED_TRACE(share);
        SetLastError(0);
        EXPECT_EQ(Open(path, READ_WRITE, share, CREATE_ALWAYS), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    }
    // The child's return value becomes its exit code: 0 only when its shared-read open is refused
    // with a sharing violation, showing that the lock holds across processes and not only within
    // this one.
    const pxtest::ChildResult other = pxtest::RunInChild([&] {
        const bool refused =
            Open(path, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING) == INVALID_HANDLE_VALUE;
        return refused && GetLastError() == ERROR_SHARING_VIOLATION ? 0 : 1;
    });
    EXPECT_TRUE(other.exited && other.exitCode == 0) << other.Describe();
    // The refused truncating opens left the holder's bytes in place.
    EXPECT_EQ(ReadText(path), "held data");
    ASSERT_NE(CloseHandle(holder), 0);

    // Once the holder is closed the lock is gone, and CREATE_ALWAYS now opens and empties the
    // file.
    HANDLE next = Open(path, READ_WRITE, 0, CREATE_ALWAYS);
    ASSERT_NE(next, INVALID_HANDLE_VALUE);
    EXPECT_EQ(fs::file_size(path), 0u);
    EXPECT_NE(CloseHandle(next), 0);
}

TEST_F(PlatformFilesTest, SharedOpenersAdmitEachOtherButNotAnExclusiveOne) {
    const fs::path path = File("shared");
    WriteText(path, "abc");
    const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE;
    HANDLE first = Open(path, GENERIC_READ, share, OPEN_EXISTING);
    HANDLE second = Open(path, GENERIC_READ, share, OPEN_EXISTING);
    EXPECT_NE(first, INVALID_HANDLE_VALUE);
    EXPECT_NE(second, INVALID_HANDLE_VALUE);
    // Refused even though both earlier openers share reading and writing, because this request
    // shares nothing and would exclude them.
    EXPECT_EQ(Open(path, READ_WRITE, 0, OPEN_EXISTING), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    CloseHandle(first);
    CloseHandle(second);
}

// A folder opens only when asked for, and then locks like a file: a second opener of the same
// kind, here or in another process, is refused at once; nothing is created for the lock. Both
// ways of keeping others out: sharing nothing, and asking to add files while sharing only
// reading (the folder lock's way, which leaves Windows' own handle on the current folder be).
TEST_F(PlatformFilesTest, FolderOpensOnlyWithBackupSemanticsAndLocksLikeAFile) {
    struct Mode {
        DWORD access;
        DWORD share;
    };
    for (const Mode mode : {Mode{GENERIC_READ, 0}, Mode{FILE_WRITE_DATA, FILE_SHARE_READ}}) {
        SCOPED_TRACE(testing::Message() << "access " << mode.access << " share " << mode.share);
        // Each mode gets its own new folder, so the emptiness check below sees only what that
        // mode's opens might have made.
        const fs::path folder = File(mode.share == 0 ? "shares-nothing" : "shares-reading");
        fs::create_directory(folder);
        auto openFolder = [&](DWORD flags) {
            return CreateFileA(folder.string().c_str(), mode.access, mode.share, nullptr,
                               OPEN_EXISTING, flags, nullptr);
        };
        SetLastError(0);
        // Without FILE_FLAG_BACKUP_SEMANTICS a folder is refused outright with access denied
        // rather than opened.
        EXPECT_EQ(openFolder(0), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);

        HANDLE holder = openFolder(FILE_FLAG_BACKUP_SEMANTICS);
        ASSERT_NE(holder, INVALID_HANDLE_VALUE);
        EXPECT_TRUE(AllDescriptorsCloseOnExec(folder));
        SetLastError(0);
        EXPECT_EQ(openFolder(FILE_FLAG_BACKUP_SEMANTICS), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
        const pxtest::ChildResult other = pxtest::RunInChild([&] {
            const bool refused = openFolder(FILE_FLAG_BACKUP_SEMANTICS) == INVALID_HANDLE_VALUE;
            return refused && GetLastError() == ERROR_SHARING_VIOLATION ? 0 : 1;
        });
        EXPECT_TRUE(other.exited && other.exitCode == 0) << other.Describe();
        // The lock leaves no marker file behind in the folder.
        EXPECT_TRUE(fs::is_empty(folder));
        ASSERT_NE(CloseHandle(holder), 0);

        // Closing the holder releases the lock, so the same kind of open succeeds again.
        HANDLE next = openFolder(FILE_FLAG_BACKUP_SEMANTICS);
        EXPECT_NE(next, INVALID_HANDLE_VALUE);
        CloseHandle(next);
    }
}

// Made for its owner alone whatever the umask allows, and never through a link or over an
// existing entry.
TEST_F(PlatformFilesTest, CreateDirectoryMakesPrivateFoldersOnly) {
    // With the umask cleared, the 0700 seen below comes from the call itself; the old mask is
    // restored at once so later code is unaffected.
    const mode_t previous = ::umask(0);
    const BOOL made = CreateDirectoryA(File("private").c_str(), nullptr);
    ::umask(previous);
    ASSERT_NE(made, FALSE);
    struct stat info {};
    ASSERT_EQ(::lstat(File("private").c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    // Masking with 07777 also covers the setuid, setgid and sticky bits, which must all be clear.
    EXPECT_EQ(info.st_mode & 07777, 0700u);

    fs::create_directory(File("elsewhere"));
    fs::create_directory_symlink(File("elsewhere"), File("link"));
    // Points into `elsewhere` at a name that does not exist, so following the link would create a
    // folder there.
    fs::create_symlink(File("elsewhere") / "missing", File("dangling"));
    struct Case {
        const char* name;
        fs::path path;
        DWORD error;
    };
    const Case cases[] = {
        {"existing folder", File("private"), ERROR_ALREADY_EXISTS},
        {"link to a folder", File("link"), ERROR_ALREADY_EXISTS},
        {"dangling link", File("dangling"), ERROR_ALREADY_EXISTS},
        {"missing parent", File("missing") / "child", ERROR_PATH_NOT_FOUND},
        {"empty path", "", ERROR_PATH_NOT_FOUND},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetLastError(0);
        EXPECT_EQ(CreateDirectoryA(c.path.c_str(), nullptr), FALSE);
        EXPECT_EQ(GetLastError(), c.error);
    }
    // Neither link was followed, so nothing was created inside the folder they point to.
    EXPECT_TRUE(fs::is_empty(File("elsewhere")));
}

// The mapping grows the file with zeros and keeps what was there; written bytes are in the
// file once the view is unmapped, even when the file handle was closed first.
TEST_F(PlatformFilesTest, MappedWritesReachTheFile) {
    const fs::path path = File("mapped");
    WriteText(path, "head");
    // 3 * 4096 + 5 = 12293 bytes: three full pages and a five-byte partial fourth page.
    constexpr DWORD SIZE = 3 * 4096 + 5;
    HANDLE file = Open(path, READ_WRITE, 0, OPEN_EXISTING);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    // High size word 0 and low word SIZE grow the four-byte file to 12293 bytes when the mapping
    // is made.
    HANDLE mapping = CreateFileMappingW(file, nullptr, PAGE_READWRITE, 0, SIZE, nullptr);
    ASSERT_NE(mapping, nullptr);
    EXPECT_EQ(fs::file_size(path), SIZE);
    EXPECT_NE(CloseHandle(file), 0);
    // Still true after the file handle is closed, so some descriptor on the file remains, held for
    // the mapping, and it too is close-on-exec.
    EXPECT_TRUE(AllDescriptorsCloseOnExec(path));

    auto* view = static_cast<char*>(MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, SIZE));
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(std::string(view, 4), "head");
    EXPECT_EQ(view[SIZE - 1], '\0');
    // Offset 4096 is the first byte of the second page.
    std::memcpy(view + 4096, "page two", 8);
    // The last byte lies in the partial final page, so writes there must reach the file too.
    view[SIZE - 1] = 'Z';
    EXPECT_NE(UnmapViewOfFile(view), 0);
    EXPECT_NE(CloseHandle(mapping), 0);

    // 4 bytes of "head" followed by 12289 zeros gives the full 12293 bytes before the two written
    // spans are put in.
    std::string expected = "head" + std::string(SIZE - 4, '\0');
    expected.replace(4096, 8, "page two");
    expected.back() = 'Z';
    EXPECT_EQ(ReadText(path), expected);
}

TEST_F(PlatformFilesTest, MappingAndViewRefuseBadRequests) {
    // 8192 bytes is exactly two pages, which the view offsets below depend on.
    WriteText(File("data"), std::string(8192, 'd'));
    WriteText(File("empty"), "");
    WriteText(File("readable"), "r");
    HANDLE readWrite = Open(File("data"), READ_WRITE, 0, OPEN_EXISTING);
    HANDLE readOnly = Open(File("readable"), GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
    HANDLE empty = Open(File("empty"), READ_WRITE, 0, OPEN_EXISTING);
    ASSERT_NE(readWrite, INVALID_HANDLE_VALUE);
    ASSERT_NE(readOnly, INVALID_HANDLE_VALUE);
    ASSERT_NE(empty, INVALID_HANDLE_VALUE);
    // The handle is closed at once, so it is used below only as a stale value.
    HANDLE closed = Open(File("closed"), READ_WRITE, 0, CREATE_ALWAYS);
    CloseHandle(closed);
    // A size of 0 takes the size from the file, so this mapping covers all 8192 bytes.
    HANDLE mapping = CreateFileMappingW(readWrite, nullptr, PAGE_READWRITE, 0, 0, nullptr);
    ASSERT_NE(mapping, nullptr);

    struct MappingCase {
        const char* name;
        HANDLE file;
        DWORD protect;
        DWORD size;
        LPCWSTR mappingName;
        DWORD error;
    };
    const MappingCase mappings[] = {
        {"invalid handle value", INVALID_HANDLE_VALUE, PAGE_READWRITE, 16, nullptr,
         ERROR_INVALID_HANDLE},
        {"null handle", nullptr, PAGE_READWRITE, 16, nullptr, ERROR_INVALID_HANDLE},
        {"closed handle", closed, PAGE_READWRITE, 16, nullptr, ERROR_INVALID_HANDLE},
        {"a mapping is no file", mapping, PAGE_READWRITE, 16, nullptr, ERROR_INVALID_HANDLE},
        {"writable mapping of a read-only file", readOnly, PAGE_READWRITE, 16, nullptr,
         ERROR_ACCESS_DENIED},
        // PAGE_READONLY: the tool maps only to write.
        {"a read-only mapping", readWrite, 0x02, 16, nullptr, ERROR_INVALID_PARAMETER},
        {"empty file, size from the file", empty, PAGE_READWRITE, 0, nullptr,
         ERROR_INVALID_PARAMETER},
        {"named mapping", empty, PAGE_READWRITE, 16, u"shared", ERROR_NOT_SUPPORTED},
    };
    for (const MappingCase& c : mappings) {
        SCOPED_TRACE(c.name);
        SetLastError(0);
        EXPECT_EQ(CreateFileMappingW(c.file, nullptr, c.protect, 0, c.size, c.mappingName),
                  nullptr);
        EXPECT_EQ(GetLastError(), c.error);
    }
    // None of the refused mappings grew the empty file, including the named one that asked for 16
    // bytes.
    EXPECT_EQ(fs::file_size(File("empty")), 0u);

    struct ViewCase {
        const char* name;
        DWORD access;
        DWORD offset;
        std::size_t length;
        DWORD error;
    };
    // Offset 8192 with length 0 leaves nothing to map; 4096 + 4097 = 8193 runs one byte past the
    // 8192-byte mapping.
    const ViewCase viewCases[] = {
        // FILE_MAP_READ: the tool's views are for writing.
        {"a read-only view", 0x0004, 0, 16, ERROR_INVALID_PARAMETER},
        {"offset not on a page", FILE_MAP_WRITE, 100, 16, ERROR_INVALID_PARAMETER},
        {"offset at the end", FILE_MAP_WRITE, 8192, 0, ERROR_INVALID_PARAMETER},
        {"longer than the mapping", FILE_MAP_WRITE, 4096, 4097, ERROR_INVALID_PARAMETER},
        {"no access asked", 0, 0, 16, ERROR_INVALID_PARAMETER},
    };
    for (const ViewCase& c : viewCases) {
        SCOPED_TRACE(c.name);
        SetLastError(0);
        EXPECT_EQ(MapViewOfFile(mapping, c.access, 0, c.offset, c.length), nullptr);
        EXPECT_EQ(GetLastError(), c.error);
    }

    // Length 0 maps from the offset to the end of the mapping, here 8192 - 4096 = 4096 bytes, so
    // index 4095 is the file's last byte.
    const void* view = MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 4096, 0);
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(static_cast<const char*>(view)[4095], 'd');
    EXPECT_NE(UnmapViewOfFile(view), 0);
    EXPECT_EQ(UnmapViewOfFile(view), 0) << "a view is unmapped once";
    int local = 0;
    // An address that no view starts at is refused.
    EXPECT_EQ(UnmapViewOfFile(&local), 0);

    CloseHandle(mapping);
    CloseHandle(readWrite);
    CloseHandle(readOnly);
    CloseHandle(empty);
}

// Growing the file fails cleanly when there is no room, and the file keeps its length and
// bytes. Each case runs in a child: a lowered limit or a small mount must stay there, and a
// SIGXFSZ would end the child, not the test.
TEST_F(PlatformFilesTest, NoRoomToGrowFailsTheMappingCleanly) {
    constexpr int CHILD_SKIPPED = 77;
    const std::string kept = "existing bytes";
    // Returns 1 for "too large", 2 for "disk full" and a code of 100 or more naming the step that
    // went wrong; it rewrites the file first, so each call starts from the same bytes.
    auto growTo = [&](const fs::path& path, DWORD size) -> int {
        WriteText(path, kept);
        HANDLE file = Open(path, READ_WRITE, 0, OPEN_EXISTING);
        if (file == INVALID_HANDLE_VALUE) return 100;
        HANDLE mapping = CreateFileMappingW(file, nullptr, PAGE_READWRITE, 0, size, nullptr);
        // Read before CloseHandle so that closing cannot replace the mapping's error.
        const DWORD error = GetLastError();
        CloseHandle(file);
        if (mapping != nullptr) return 101;
        // The failed growth must leave the file neither extended nor truncated.
        if (ReadText(path) != kept) return 102;
        return error == ERROR_FILE_TOO_LARGE ? 1 : error == ERROR_DISK_FULL ? 2 : 103;
    };

    const pxtest::ChildResult limited = pxtest::RunInChild([&] {
        // A soft limit of 64 KiB with no hard limit; asking for 64 * 1024 + 1 bytes exceeds it by
        // one byte, which must give ERROR_FILE_TOO_LARGE (exit code 1).
        const rlimit limit{64 * 1024, RLIM_INFINITY};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return CHILD_SKIPPED;
        return growTo(File("limited"), 64 * 1024 + 1);
    });
    EXPECT_TRUE(limited.exited && limited.exitCode == 1) << limited.Describe();

    const fs::path mountPoint = File("small");
    fs::create_directory(mountPoint);
    const pxtest::ChildResult full = pxtest::RunInChild([&] {
        // A private mount namespace, with root made recursively private, keeps the 128 KiB tmpfs
        // from appearing outside the child; any failure, usually for lack of rights, reports the
        // case as skipped.
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, "size=128k") != 0)
            return CHILD_SKIPPED;
        // 1 MiB cannot fit in 128 KiB, so this must report disk full; any other result ends the
        // child with its code.
        if (const int code = growTo(mountPoint / "full", 1024 * 1024); code != 2) return code;
        // The first file's blocks are taken when it is mapped, so the second is refused at
        // its mapping, before a byte is written, instead of faulting during the fill.
        constexpr DWORD HALF_AND_MORE = 80 * 1024;
        HANDLE first = Open(mountPoint / "first", READ_WRITE, 0, CREATE_ALWAYS);
        HANDLE firstMapping =
            CreateFileMappingW(first, nullptr, PAGE_READWRITE, 0, HALF_AND_MORE, nullptr);
        HANDLE second = Open(mountPoint / "second", READ_WRITE, 0, CREATE_ALWAYS);
        HANDLE secondMapping =
            CreateFileMappingW(second, nullptr, PAGE_READWRITE, 0, HALF_AND_MORE, nullptr);
        if (firstMapping == nullptr || secondMapping != nullptr) return 104;
        // The failed second mapping was the last call, so its error is the one read here.
        if (GetLastError() != ERROR_DISK_FULL) return 105;
        void* view = MapViewOfFile(firstMapping, FILE_MAP_WRITE, 0, 0, HALF_AND_MORE);
        if (view == nullptr) return 106;
        // Filling all 80 KiB must not fault, since the space was taken when the mapping was made.
        std::memset(view, 'w', HALF_AND_MORE);
        const bool released =
            UnmapViewOfFile(view) && CloseHandle(firstMapping) && CloseHandle(first);
        CloseHandle(second);
        if (!released || ReadText(mountPoint / "first") != std::string(HALF_AND_MORE, 'w'))
            return 107;
        return 2;
    });
    // Only the tmpfs child's result decides the skip; the file size limit child was already
    // checked above.
    if (full.exited && full.exitCode == CHILD_SKIPPED)
        GTEST_SKIP() << "a tmpfs needs mount rights (root); the file size limit case ran";
    EXPECT_TRUE(full.exited && full.exitCode == 2) << full.Describe();
}

}  // namespace
