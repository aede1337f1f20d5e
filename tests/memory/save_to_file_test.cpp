// SaveToFile on real files in a fresh folder per test.

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "memory/memory_format.h"
#include "platform/kernel32.h"
#include "tests/support/child_process.h"
#include "tests/support/device_image.h"
#include "tests/support/memory_device.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_seams.h"
#include "usb/usb_device.h"
#include "wire/device_protocol.h"

namespace {

namespace fs = std::filesystem;
using pxtest::MemoryImageDevice;

constexpr std::int32_t NOTHING_COPIED = TqUsb::CMemoryFormat::STATUS_NOTHING_COPIED;

std::vector<std::uint8_t> ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteFile(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

std::u16string Utf16(const fs::path& path) { return path.u16string(); }

class SaveToFileTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(dir.Made()) << dir.Error(); }

    // A connection to a device whose region `type` holds `region` (header and data).
    void Connect(std::int32_t type, std::vector<std::uint8_t> region) {
        auto owned = std::make_unique<MemoryImageDevice>(wire::device::REGIONS[type].headerAddress,
                                                         std::move(region));
        device = owned.get();
        connection = std::make_unique<TqUsb::CUsbDevice>(std::move(owned));
        ASSERT_EQ(connection->Open(u"image"), 0);
    }

    std::int32_t Save(std::int32_t type, const std::u16string& path) {
        return TqUsb::CMemoryFormat().SaveToFile(type, *connection, path);
    }

    pxtest::TempDir dir;
    MemoryImageDevice* device = nullptr;
    std::unique_ptr<TqUsb::CUsbDevice> connection;
};

struct SizeCase {
    std::int32_t type;
    std::uint32_t size;
    std::size_t existingSize;  // a file already at the path, of this many bytes; 0: none
};

TEST_F(SaveToFileTest, FileHoldsExactlyTheStoredBytes) {
    const SizeCase cases[] = {
        {0, 0xFFFE8, 0},          // region 0 full to its last byte
        {0, 1, 2 * 1024 * 1024},  // a larger file is cut to the stored size
        {1, 0x100001, 0},         // one byte past the first chunk
        {2, 0x5FFE8, 0x1000},     // a smaller file grows to the stored size
    };
    for (const SizeCase& c : cases) {
        SCOPED_TRACE("type " + std::to_string(c.type) + " size " + std::to_string(c.size));
        const fs::path target = dir.Path() / "PX-K31A.zip";
        if (c.existingSize != 0) WriteFile(target, std::vector<std::uint8_t>(c.existingSize, 0xEE));
        const std::vector<std::uint8_t> data = pxtest::Pattern(c.size, c.type);
        Connect(c.type, pxtest::StoredFile(data));

        EXPECT_EQ(Save(c.type, Utf16(target)), 0);
        EXPECT_EQ(ReadFile(target), data);
        EXPECT_EQ(dir.Entries(), std::vector<std::string>{"PX-K31A.zip"});
        fs::remove(target);
    }
}

// Every way a region can hold nothing: result 5, no file made, a file present left alone.
TEST_F(SaveToFileTest, NothingStoredTouchesNoFile) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> region;
        std::int32_t failHeaderRead;
    };
    const Case cases[] = {
        {"size 0", pxtest::Header(0x7654, 0, 1), 0},
        {"wrong magic", pxtest::Header(0x7655, 16, 1), 0},
        {"above the maximum", pxtest::Header(0x7654, 0xFFFE9, 1), 0},
        {"header read fails", pxtest::StoredFile(pxtest::Pattern(16, 1)), 31},
    };
    const std::vector<std::uint8_t> kept = pxtest::Pattern(100, 3);
    for (const Case& c : cases) {
        for (bool existing : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (existing ? ", file present" : ", no file"));
            const fs::path target = dir.Path() / "PX-K31A.zip";
            fs::remove(target);
            if (existing) WriteFile(target, kept);
            Connect(0, c.region);
            if (c.failHeaderRead != 0) device->FailMemoryRead(0, c.failHeaderRead);

            EXPECT_EQ(Save(0, Utf16(target)), NOTHING_COPIED);
            EXPECT_EQ(fs::exists(target), existing);
            if (existing) {
                EXPECT_EQ(ReadFile(target), kept);
            }
            EXPECT_EQ(device->MemoryRequests().size(), 1u) << "only the header is read";
        }
    }
}

TEST_F(SaveToFileTest, MissingFolderCreatesNothing) {
    Connect(0, pxtest::StoredFile(pxtest::Pattern(64, 0)));
    EXPECT_EQ(Save(0, Utf16(dir.Path() / "missing" / "PX-K31A.zip")), NOTHING_COPIED);
    EXPECT_TRUE(dir.Entries().empty());
    EXPECT_EQ(device->MemoryRequests().size(), 1u);
}

// A data read that stops early or comes up short: the file still has the full size, holds
// what arrived, and is zero wherever nothing was delivered.
TEST_F(SaveToFileTest, PartialDeliveryLeavesZerosWhereNothingArrived) {
    constexpr std::uint32_t CHUNK = wire::device::MAX_CHUNK;
    constexpr std::uint32_t SIZE = 2 * CHUNK + 0x1234;
    struct Case {
        const char* name;
        std::size_t readIndex;  // 0 is the header read, 1 the first data chunk
        std::int32_t failStatus;
        std::uint32_t shortBy;
        std::int32_t expected;
        std::uint32_t holeFrom, holeTo;
    };
    const Case cases[] = {
        {"second chunk fails", 2, 31, 0, 31, CHUNK, SIZE},
        {"first chunk fails", 1, 0x1F4, 0, 0x1F4, 0, SIZE},
        {"first chunk short", 1, 0, 100, 0, CHUNK - 100, CHUNK},
        {"last chunk short", 3, 0, 0x34, 0, SIZE - 0x34, SIZE},
    };
    const std::vector<std::uint8_t> data = pxtest::Pattern(SIZE, 9);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path target = dir.Path() / "PX-K31A.zip";
        Connect(1, pxtest::StoredFile(data));
        if (c.failStatus != 0) device->FailMemoryRead(c.readIndex, c.failStatus);
        if (c.shortBy != 0) device->ShortenMemoryRead(c.readIndex, c.shortBy);

        EXPECT_EQ(Save(1, Utf16(target)), c.expected);
        std::vector<std::uint8_t> expected = data;
        std::fill(expected.begin() + c.holeFrom, expected.begin() + c.holeTo, 0);
        EXPECT_EQ(ReadFile(target), expected);
        fs::remove(target);
    }
}

TEST_F(SaveToFileTest, PathsInAnyScriptAndBackslashesInNames) {
    struct Case {
        const char* name;
        std::u16string relative;  // below the test folder, as handed to SaveToFile
        fs::path expected;        // where the file must appear
        std::vector<std::string> folders;
    };
    const Case cases[] = {
        {"Cyrillic and CJK folder",
         u"Данные_数据/PX-K31A.zip",
         fs::u8path(u8"Данные_数据/PX-K31A.zip"),
         {u8"Данные_数据"}},
        {"Latin-1 folder",
         u"Mesures_é/PX-K31A.zip",
         fs::u8path(u8"Mesures_é/PX-K31A.zip"),
         {u8"Mesures_é"}},
        {"emoji outside the BMP",
         u"\U0001F4C1/PX-K31A.zip",
         fs::u8path(u8"\U0001F4C1/PX-K31A.zip"),
         {u8"\U0001F4C1"}},
        // A backslash is part of a name here: the file lands in the folder named with it.
        {"backslash in a folder name",
         u"cal\\2026/PX-K31A.zip",
         "cal\\2026/PX-K31A.zip",
         {"cal\\2026"}},
        {"backslash in the file name", u"sub/a\\PX-K31A.zip", "sub/a\\PX-K31A.zip", {"sub"}},
    };
    const std::vector<std::uint8_t> data = pxtest::Pattern(300, 4);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const std::string& folder : c.folders)
            fs::create_directory(dir.Path() / fs::u8path(folder));
        Connect(0, pxtest::StoredFile(data));

        EXPECT_EQ(Save(0, dir.Path().u16string() + u"/" + c.relative), 0);
        EXPECT_EQ(ReadFile(dir.Path() / c.expected), data);
        std::vector<std::string> entries;
        for (const std::string& folder : c.folders) entries.push_back(fs::u8path(folder).string());
        entries.push_back(c.expected.string());
        std::sort(entries.begin(), entries.end());
        EXPECT_EQ(dir.Entries(), entries);
        fs::remove_all(dir.Path() / fs::u8path(c.folders.front()));
    }
}

// A release failure planned for one test; dropped again however the test ends.
class PlannedReleaseFailure {
  public:
    PlannedReleaseFailure(platform::ReleaseCall call, unsigned skip, DWORD error) {
        platform::FailReleaseForTesting(call, skip, error);
    }
    ~PlannedReleaseFailure() { platform::ClearReleaseFailuresForTesting(); }
    PlannedReleaseFailure(const PlannedReleaseFailure&) = delete;
    PlannedReleaseFailure& operator=(const PlannedReleaseFailure&) = delete;
};

// Every byte was read, but the view, the mapping or the file reports an error on release, as a
// failed write-back would: that is no success. A read that failed keeps its own status. The
// file is let go of either way.
TEST_F(SaveToFileTest, AFailedReleaseAfterTheReadIsNoSuccess) {
    using platform::ReleaseCall;
    struct Case {
        const char* name;
        ReleaseCall call;
        unsigned skip;  // the view is unmapped first; then the mapping is closed, then the file
        std::int32_t failDataRead;
        std::int32_t expected;
    };
    const Case cases[] = {
        {"view not written back", ReleaseCall::UnmapViewOfFile, 0, 0, NOTHING_COPIED},
        {"mapping close fails", ReleaseCall::CloseHandle, 0, 0, NOTHING_COPIED},
        {"file close fails", ReleaseCall::CloseHandle, 1, 0, NOTHING_COPIED},
        {"read and unmap fail", ReleaseCall::UnmapViewOfFile, 0, 31, 31},
        {"read and file close fail", ReleaseCall::CloseHandle, 1, 0x1F4, 0x1F4},
    };
    const fs::path target = dir.Path() / "PX-K31A.zip";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Connect(0, pxtest::StoredFile(pxtest::Pattern(5000, 6)));
        if (c.failDataRead != 0) device->FailMemoryRead(1, c.failDataRead);
        {
            PlannedReleaseFailure failure(c.call, c.skip, ERROR_DISK_FULL);
            EXPECT_EQ(Save(0, Utf16(target)), c.expected);
        }
        EXPECT_EQ(fs::file_size(target), 5000u);
        // No handle of the save still holds the file's exclusive lock.
        HANDLE reopened = CreateFileA(target.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        EXPECT_NE(reopened, INVALID_HANDLE_VALUE);
        if (reopened != INVALID_HANDLE_VALUE) {
            EXPECT_NE(CloseHandle(reopened), 0);
        }
        EXPECT_EQ(dir.Entries(), std::vector<std::string>{"PX-K31A.zip"});
        fs::remove(target);
    }
}

// Names that no file can have here: nothing is created, not even at a shortened name.
TEST_F(SaveToFileTest, UnrepresentablePathCreatesNothing) {
    const std::u16string base = dir.Path().u16string() + u"/";
    const std::u16string names[] = {
        base + u"lone\xD800surrogate.zip",
        base +
            u"trail\xDC00"
            u"first.zip",
        base + u"ends-high\xD83D",
        base + std::u16string(u"PX-K31A.zip\0.evil", 17),
    };
    for (const std::u16string& name : names) {
        SCOPED_TRACE(testing::PrintToString(name.size()));
        Connect(0, pxtest::StoredFile(pxtest::Pattern(16, 0)));
        EXPECT_EQ(Save(0, name), NOTHING_COPIED);
        EXPECT_TRUE(dir.Entries().empty());
    }
}

// While another opener holds the file exclusively, the save fails and leaves it whole.
TEST_F(SaveToFileTest, FileHeldExclusivelyIsNotCut) {
    const fs::path target = dir.Path() / "PX-K31A.zip";
    const std::vector<std::uint8_t> kept = pxtest::Pattern(5000, 2);
    WriteFile(target, kept);
    HANDLE held = CreateFileA(target.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    Connect(0, pxtest::StoredFile(pxtest::Pattern(64, 0)));

    EXPECT_EQ(Save(0, Utf16(target)), NOTHING_COPIED);
    EXPECT_EQ(ReadFile(target), kept);
    EXPECT_NE(CloseHandle(held), 0);
}

// The file cannot reach the stored size: result 5, the file left at length 0, and the
// process lives (no SIGXFSZ, no SIGBUS). Run in a child so that its limits and mounts stay
// there.
TEST_F(SaveToFileTest, NoRoomForTheFileGivesFiveAndNoCrash) {
    constexpr int CHILD_SKIPPED = 77;
    const std::vector<std::uint8_t> region = pxtest::StoredFile(pxtest::Pattern(0xFFFE8, 5));

    SCOPED_TRACE("file size limit");
    const fs::path limited = dir.Path() / "PX-K31A.zip";
    Connect(0, region);
    pxtest::ChildResult outcome = pxtest::RunInChild([&] {
        const rlimit limit{64 * 1024, RLIM_INFINITY};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return CHILD_SKIPPED;
        return Save(0, Utf16(limited));
    });
    EXPECT_TRUE(outcome.exited && outcome.exitCode == NOTHING_COPIED) << outcome.Describe();
    EXPECT_EQ(fs::file_size(limited), 0u);

    SCOPED_TRACE("full file system");
    const fs::path mountPoint = dir.Path() / "small";
    fs::create_directory(mountPoint);
    Connect(0, region);
    outcome = pxtest::RunInChild([&] {
        // A mount namespace of its own: the small file system vanishes with the child.
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, "size=256k") != 0)
            return CHILD_SKIPPED;
        const std::int32_t result = Save(0, Utf16(mountPoint / "PX-K31A.zip"));
        std::error_code error;
        const bool empty = fs::file_size(mountPoint / "PX-K31A.zip", error) == 0 && !error;
        return result == NOTHING_COPIED && empty ? 0 : 1;
    });
    if (outcome.exited && outcome.exitCode == CHILD_SKIPPED)
        GTEST_SKIP() << "a tmpfs needs mount rights (root); the file size limit case ran";
    EXPECT_TRUE(outcome.exited && outcome.exitCode == 0) << outcome.Describe();
}

}  // namespace
