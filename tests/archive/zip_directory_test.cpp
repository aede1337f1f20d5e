// The reader of a zip archive's central directory: what it takes, what it refuses, and how a
// run's one entry is judged from it.
#include "archive/zip_directory.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/stored_zip.h"

namespace {

// The name every judge case looks for; TwoEntries and the NUL test store the same bytes as their
// first entry.
const QString KEPT = QStringLiteral("DoredIrivAdODU8520dE.s2p");
// 64 MiB, 67108864 bytes: the cases show the bound is inclusive, since sizes summing to exactly
// BOUND are Single and BOUND + 1 is TooLarge.
constexpr std::uint64_t BOUND = 64u << 20;

bool Read(const std::string& bytes, std::vector<ZipDirectoryEntry>* entries) {
    return ReadZipDirectory(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                            entries);
}

// Little-endian, as zip fields are: 0x1234 becomes bytes 0x34 then 0x12. Bits above 16 are
// dropped.
void Put16(std::string& bytes, std::size_t at, std::uint32_t value) {
    bytes[at] = static_cast<char>(value & 0xFF);
    bytes[at + 1] = static_cast<char>((value >> 8) & 0xFF);
}

// Low half first, so Put32(z, at, 0x07064b50) stores 50 4b 06 07.
void Put32(std::string& bytes, std::size_t at, std::uint32_t value) {
    Put16(bytes, at, value & 0xFFFF);
    Put16(bytes, at + 2, value >> 16);
}

// Two entries; the end record is the last 22 bytes, the directory's first entry starts at
// DirectoryStart().
std::string TwoEntries() {
    return pxtest::StoredZip({{"DoredIrivAdODU8520dE.s2p", "data\n"}, {"config.ini", "[a]\n"}});
}

// Right only while the end record carries no comment, so it must be taken before bytes are
// appended.
std::size_t EndAt(const std::string& zip) { return zip.size() - 22; }

// Reads the end record's 32-bit directory offset at +16. The top byte is widened before shifting
// so a set high bit cannot overflow an int.
std::size_t DirectoryStart(const std::string& zip) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(zip.data()) + EndAt(zip) + 16;
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::size_t>(p[3]) << 24);
}

TEST(ZipDirectory, ReadsEveryEntrysNameAndSize) {
    std::vector<ZipDirectoryEntry> entries;
    ASSERT_TRUE(Read(TwoEntries(), &entries));
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].name, QByteArray("DoredIrivAdODU8520dE.s2p"));
    EXPECT_EQ(entries[0].size, 5u);
    EXPECT_EQ(entries[1].name, QByteArray("config.ini"));
    EXPECT_EQ(entries[1].size, 4u);

    // A comment after the end record, as the format allows.
    std::string commented = TwoEntries();
    // Sets the comment length at +20 to 7 before appending exactly seven bytes, so the length
    // matches what follows.
    Put16(commented, EndAt(commented) + 20, 7);
    commented += "comment";
    ASSERT_TRUE(Read(commented, &entries));
    EXPECT_EQ(entries.size(), 2u);

    // StoredZip with no files still yields an end record, which must read as zero entries.
    ASSERT_TRUE(Read(pxtest::StoredZip({}), &entries)) << "an empty archive is an archive";
    EXPECT_TRUE(entries.empty());
}

// Each case starts from a fresh TwoEntries and breaks one thing, so the refusal can only come from
// that change.
struct RefusedCase {
    const char* name;
    std::function<void(std::string&)> damage;
};

// What a lenient unpacker would guess at, or what reaches outside the archive.
const RefusedCase REFUSED_CASES[] = {
    {"nothing", [](std::string& z) { z.clear(); }},
    {"shorter than an end record", [](std::string& z) { z = z.substr(z.size() - 21); }},
    {"no end record", [](std::string& z) { Put32(z, EndAt(z), 0); }},
    {"bytes after the end record", [](std::string& z) { z += "x"; }},
    {"comment longer than what follows", [](std::string& z) { Put16(z, EndAt(z) + 20, 1); }},
    {"another disk", [](std::string& z) { Put16(z, EndAt(z) + 4, 1); }},
    {"directory on another disk", [](std::string& z) { Put16(z, EndAt(z) + 6, 1); }},
    {"entries on other disks", [](std::string& z) { Put16(z, EndAt(z) + 8, 1); }},
    {"count in a zip64 record", [](std::string& z) { Put16(z, EndAt(z) + 10, 0xFFFF); }},
    {"fewer entries counted than there are",
     [](std::string& z) {
         // Both counts at +8 and +10 are changed together so they agree with each other and only
         // disagree with the two records present.
         Put16(z, EndAt(z) + 8, 1);
         Put16(z, EndAt(z) + 10, 1);
     }},
    {"more entries counted than there are",
     [](std::string& z) {
         Put16(z, EndAt(z) + 8, 3);
         Put16(z, EndAt(z) + 10, 3);
     }},
    {"directory offset past the end", [](std::string& z) { Put32(z, EndAt(z) + 16, 0x7FFFFFFF); }},
    {"directory size past the end", [](std::string& z) { Put32(z, EndAt(z) + 12, 0x7FFFFFFF); }},
    {"directory not ending at the end record",
     [](std::string& z) {
         // One byte short, so the directory stops just before the end record instead of at it.
         Put32(z, EndAt(z) + 12, static_cast<std::uint32_t>(EndAt(z) - DirectoryStart(z) - 1));
     }},
    {"data before the archive", [](std::string& z) { z = "MZ" + z; }},
    {"zip64 locator before the end record",
     [](std::string& z) {
         // A 20-byte record bearing the zip64 locator signature, otherwise zero.
         std::string locator(20, '\0');
         Put32(locator, 0, 0x07064b50);
         // Inserted directly before the end record, which pushes the end record 20 bytes later.
         z.insert(EndAt(z), locator);
         // Recomputed with the new EndAt so the directory size again reaches the end record,
         // leaving the locator as the only flaw.
         Put32(z, EndAt(z) + 12, static_cast<std::uint32_t>(EndAt(z) - DirectoryStart(z)));
     }},
    {"entry without its signature", [](std::string& z) { Put32(z, DirectoryStart(z), 0); }},
    {"name past the directory", [](std::string& z) { Put16(z, DirectoryStart(z) + 28, 0xFFFF); }},
    {"entry on another disk", [](std::string& z) { Put16(z, DirectoryStart(z) + 34, 1); }},
    {"size in a zip64 field", [](std::string& z) { Put32(z, DirectoryStart(z) + 24, 0xFFFFFFFF); }},
    {"local header past the directory",
     [](std::string& z) {
         // At central entry +42, the local header offset is pointed at the directory itself, where
         // no local header lies before it.
         Put32(z, DirectoryStart(z) + 42, static_cast<std::uint32_t>(DirectoryStart(z)));
     }},
    {"local header offset not at a header",
     [](std::string& z) { Put32(z, DirectoryStart(z) + 42, 1); }},
    {"packed data past the directory",
     [](std::string& z) {
         // At +20, the packed size is set to the directory's offset, so data starting after the
         // local header must run into the directory.
         Put32(z, DirectoryStart(z) + 20, static_cast<std::uint32_t>(DirectoryStart(z)));
     }},
};

TEST(ZipDirectory, RefusesWhatItDoesNotUnderstand) {
    for (const RefusedCase& c : REFUSED_CASES) {
        SCOPED_TRACE(c.name);
        std::string zip = TwoEntries();
        c.damage(zip);
        // Filled with one entry beforehand so the check proves a refusal empties the output rather
        // than leaving it untouched.
        std::vector<ZipDirectoryEntry> entries(1);
        EXPECT_FALSE(Read(zip, &entries));
        EXPECT_TRUE(entries.empty());
    }
    std::vector<ZipDirectoryEntry> entries;
    // A null buffer of size zero is refused rather than read as an empty archive.
    EXPECT_FALSE(ReadZipDirectory(nullptr, 0, &entries));
}

// Only name and size matter to the judge; a default of 10 keeps every sum far below BOUND unless a
// case says otherwise.
ZipDirectoryEntry Entry(const char* name, std::uint64_t size = 10) {
    ZipDirectoryEntry entry;
    entry.name = QByteArray(name);
    entry.size = size;
    return entry;
}

// The expected KeptEntry is the judge's verdict for the given entries, with KEPT and BOUND fixed.
struct JudgeCase {
    const char* name;
    std::vector<ZipDirectoryEntry> entries;
    KeptEntry expected;
};

// An entry counts as the kept one wherever some unpacker would write it under that name.
const JudgeCase JUDGE_CASES[] = {
    {"the one file", {Entry("DoredIrivAdODU8520dE.s2p"), Entry("config.ini")}, KeptEntry::Single},
    {"none", {Entry("config.ini")}, KeptEntry::Missing},
    {"empty archive", {}, KeptEntry::Missing},
    {"only in a subfolder", {Entry("sub/DoredIrivAdODU8520dE.s2p")}, KeptEntry::Missing},
    {"a tree below a folder of the name",
     {Entry("DoredIrivAdODU8520dE.s2p"), Entry("DoredIrivAdODU8520dE.s2p/a/b"),
      Entry("DoredIrivAdODU8520dE.s2p/c")},
     KeptEntry::Single},
    {"a folder of the name alone", {Entry("DoredIrivAdODU8520dE.s2p/", 0)}, KeptEntry::Single},
    {"twice",
     {Entry("DoredIrivAdODU8520dE.s2p"), Entry("DoredIrivAdODU8520dE.s2p")},
     KeptEntry::Ambiguous},
    {"a file and a folder",
     {Entry("DoredIrivAdODU8520dE.s2p"), Entry("DoredIrivAdODU8520dE.s2p/", 0)},
     KeptEntry::Ambiguous},
    {"again as an absolute name",
     {Entry("DoredIrivAdODU8520dE.s2p"), Entry("/DoredIrivAdODU8520dE.s2p")},
     KeptEntry::Ambiguous},
    {"again below dot and dot-dot",
     {Entry("DoredIrivAdODU8520dE.s2p"), Entry("./../DoredIrivAdODU8520dE.s2p")},
     KeptEntry::Ambiguous},
    {"again with a backslash and a drive",
     {Entry("DoredIrivAdODU8520dE.s2p"), Entry("C:\\DoredIrivAdODU8520dE.s2p")},
     KeptEntry::Ambiguous},
    {"again in other case",
     {Entry("DoredIrivAdODU8520dE.s2p"), Entry("doredirivadodu8520de.S2P")},
     KeptEntry::Ambiguous},
    {"again with a trailing dot",
     {Entry("DoredIrivAdODU8520dE.s2p"), Entry("DoredIrivAdODU8520dE.s2p. ")},
     KeptEntry::Ambiguous},
    {"at the bound",
     {Entry("DoredIrivAdODU8520dE.s2p", BOUND - 1), Entry("config.ini", 1)},
     KeptEntry::Single},
    {"past the bound together",
     {Entry("DoredIrivAdODU8520dE.s2p", BOUND - 1), Entry("config.ini", 2)},
     KeptEntry::TooLarge},
    {"sizes that would wrap around",
     {Entry("DoredIrivAdODU8520dE.s2p", UINT64_MAX), Entry("config.ini", 2)},
     KeptEntry::TooLarge},
    {"ambiguous before too large",
     {Entry("DoredIrivAdODU8520dE.s2p", BOUND), Entry("DoredIrivAdODU8520dE.s2p", BOUND)},
     KeptEntry::Ambiguous},
};

TEST(ZipDirectory, JudgesTheKeptEntry) {
    for (const JudgeCase& c : JUDGE_CASES) {
        SCOPED_TRACE(c.name);
        // The order of cases does not matter: JudgeKeptEntry takes no state between calls.
        EXPECT_EQ(JudgeKeptEntry(c.entries, KEPT, BOUND), c.expected);
    }
}

// The reader cuts a name at its NUL byte, as the programs that write the file do.
TEST(ZipDirectory, ANameEndsAtItsNulByte) {
    std::string zip = pxtest::StoredZip({{"DoredIrivAdODU8520dE.s2p", "a"}});
    // The name follows the 46-byte fixed part of the central entry.
    const std::size_t name = DirectoryStart(zip) + 46;
    // Replaces the 24th and last byte of the name with NUL, leaving 23 readable bytes.
    zip[name + 24 - 1] = '\0';
    std::vector<ZipDirectoryEntry> entries;
    ASSERT_TRUE(Read(zip, &entries));
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].name, QByteArray("DoredIrivAdODU8520dE.s2"));
}

}  // namespace
