// A device's archive cannot fill the disk: the run unpacks only the one file it keeps, after its
// own reading of the archive's central directory, and no more than 64 MiB of it, whatever the
// archive says of itself. Each row runs the tool on a tmpfs of its own (a mount namespace, see
// mount_namespace.h), larger than the bound so that only the run's own limits hold it, and
// checks the line, the exit code, how long the run took, that the folder holds nothing else
// afterwards, that the file system's free space came back, and that the file system never held
// more than the archive and 64 MiB while the run went on.

#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <string>
#include <vector>

#include "tests/support/mount_namespace.h"
#include "tests/support/sim_process.h"
#include "tests/support/stored_zip.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_files.h"
#include "tests/support/time_slack.h"
#include "tests/support/tool_launcher.h"

namespace {

using pxtest::ReadFile;
using pxtest::SUCCESS_LINE;

const std::string REFUSED =
    "Error: PX-K31A.zip from the device would unpack to more than 64 MiB.\n";
const std::string AMBIGUOUS =
    "Error: PX-K31A.zip from the device holds more than one DoredIrivAdODU8520dE.s2p.\n";
const std::string MISSING =
    "Error: PX-K31A.zip from the device holds no DoredIrivAdODU8520dE.s2p.\n";
const std::string NOT_REGULAR =
    "Error: DoredIrivAdODU8520dE.s2p in PX-K31A.zip is not a regular file.\n";
const std::string NOT_UNPACKED = "Error: Could not unpack PX-K31A.zip with 7-Zip.\n";
const char KEPT[] = "DoredIrivAdODU8520dE.s2p";
const int RUN_TIMEOUT_MS = pxtest::WithSlackMs(120000);
// "Within seconds": far below what filling the file system takes at its pace.
constexpr long long RUN_BOUND_MS = 15000;
constexpr std::uint32_t MIB = 1 << 20;
constexpr std::uint64_t BOUND_BYTES = 64 * MIB;
constexpr std::uint64_t BLOCK = 4096;

// Mounts a tmpfs over the folder, larger than the bound (a run that broke it would show), notes
// its free blocks, runs the tool there while a watcher notes the fewest free blocks it sees, then
// notes them again and what the folder holds. Arguments: the folder, the tool, the report file.
const char MOUNT_AND_RUN[] =
    R"SCRIPT(mount -t tmpfs -o size=192m px-k31a-test "$1" && cd "$1" || exit 125
before=$(stat -f -c %a .)
: > "$3.least"
( least=$before
  while [ ! -e "$3.stop" ]; do
    now=$(stat -f -c %a .)
    if [ "$now" -lt "$least" ]; then least=$now; echo "$least" > "$3.least"; fi
    sleep 0.002
  done ) &
watcher=$!
"$2" > "$3.out"; status=$?
: > "$3.stop"; wait $watcher
{ echo "free $before $(stat -f -c %a .) $(cat "$3.least")"; find . -mindepth 1; } > "$3"
exit $status)SCRIPT";

struct BoundCase {
    const char* name;
    std::vector<pxtest::ZipEntry> entries;
    std::string expected;
};

pxtest::ZipEntry Zeros(std::string name, std::uint32_t bytes) {
    pxtest::ZipEntry entry{std::move(name), ""};
    entry.zeroBytes = bytes;
    return entry;
}

pxtest::ZipEntry Kept() { return {KEPT, "the file\n"}; }

// Listed as 100 bytes with a data descriptor: an unpacker reads the stream to its end.
pxtest::ZipEntry Lying(std::string name, std::uint32_t bytes, bool bzip2 = false) {
    pxtest::ZipEntry entry = Zeros(std::move(name), bytes);
    entry.bzip2 = bzip2;
    entry.listedSize = 100;
    entry.dataDescriptor = true;
    return entry;
}

// `count` names for the data (and local header) of entry `of`, each as lying as `like`.
void SharedNames(std::vector<pxtest::ZipEntry>* entries, const std::string& prefix, int count,
                 int of, pxtest::ZipEntry like) {
    for (int i = 0; i < count; ++i) {
        pxtest::ZipEntry again{prefix + std::to_string(i), ""};
        again.dataOf = of;
        again.listedSize = like.listedSize;
        again.dataDescriptor = like.dataDescriptor;
        entries->push_back(again);
    }
}

// 200 names for one stream of 10 MiB: about 2 GB described by a few kilobytes.
std::vector<pxtest::ZipEntry> Overlapping() {
    std::vector<pxtest::ZipEntry> entries = {Zeros(KEPT, 10 * MIB)};
    SharedNames(&entries, "part", 199, 0, entries[0]);
    return entries;
}

// The kept file beside `count` entries that share one stream of 63 MiB, each listed as 100
// bytes: 630 MiB to 12 GiB that the directory calls a few kilobytes.
std::vector<pxtest::ZipEntry> DataDescriptors(int count, bool bzip2) {
    std::vector<pxtest::ZipEntry> entries = {Kept(), Lying("f", 63 * MIB, bzip2)};
    SharedNames(&entries, "f", count - 1, 1, entries[1]);
    return entries;
}

// 200 entries of the kept name on one lying stream: each would be written in turn.
std::vector<pxtest::ZipEntry> OverlappingKeptName() {
    std::vector<pxtest::ZipEntry> entries = {Lying(KEPT, 63 * MIB)};
    const pxtest::ZipEntry first = entries[0];
    for (int i = 1; i < 200; ++i) {
        pxtest::ZipEntry again = first;
        again.dataOf = 0;
        entries.push_back(again);
    }
    return entries;
}

// A folder of the kept name, with 200 lying files of 63 MiB below it.
std::vector<pxtest::ZipEntry> FolderLikeTheKeptFile() {
    std::vector<pxtest::ZipEntry> entries = {{KEPT, "", pxtest::ZipEntry::Kind::Folder},
                                             Lying(std::string(KEPT) + "/big", 63 * MIB)};
    SharedNames(&entries, std::string(KEPT) + "/sub/big", 199, 1, entries[1]);
    return entries;
}

std::vector<pxtest::ZipEntry> ManyMedium(bool bzip2, bool lying) {
    std::vector<pxtest::ZipEntry> entries = {Kept()};
    for (int i = 0; i < 20; ++i) {
        pxtest::ZipEntry entry = Zeros("medium" + std::to_string(i), 4 * MIB);
        entry.bzip2 = bzip2;
        if (lying) entry = Lying(entry.name, 4 * MIB, bzip2);
        entries.push_back(entry);
    }
    return entries;
}

void PrintTo(const BoundCase& c, std::ostream* os) { *os << c.name; }

class ArchiveBound : public ::testing::TestWithParam<BoundCase> {};

TEST_P(ArchiveBound, WritesNoMoreThanTheKeptFile) {
    if (!pxtest::WhyNoMountNamespace().empty()) GTEST_SKIP() << pxtest::WhyNoMountNamespace();
    const BoundCase& c = GetParam();
    pxtest::TempDir around;
    ASSERT_TRUE(around.Made()) << around.Error();
    const QString folder = around.QChild("measurement");
    ASSERT_TRUE(QDir().mkpath(folder));
    const QString zip = around.QChild("device.zip");
    const std::string bytes = pxtest::StoredZip(c.entries);
    {
        QFile file(zip);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes.data(), static_cast<qint64>(bytes.size()));
    }
    pxtest::SimProcess sim(PX_SIM_BINARY, {"--region0", zip.toStdString()});
    ASSERT_TRUE(sim.Ready()) << sim.Error();

    const QString report = around.QChild("report");
    pxtest::ToolOptions options;
    options.usbipServers = sim.UsbipServers();
    options.through = {"unshare",     "-rm", "/bin/sh",           "-c",
                       MOUNT_AND_RUN, "sh",  folder.toStdString()};
    options.arguments = QStringList{report};
    options.forwardStderr = true;
    QElapsedTimer clock;
    clock.start();
    const pxtest::ToolResult run = pxtest::RunTool(PX_READ_BINARY, options, RUN_TIMEOUT_MS);
    ASSERT_TRUE(run.ended);
    EXPECT_LT(clock.elapsed(), pxtest::WithSlackMs(RUN_BOUND_MS));
    const bool succeeded = c.expected == SUCCESS_LINE;

    EXPECT_EQ(ReadFile(report + ".out"), c.expected);
    EXPECT_EQ(run.exitCode, succeeded ? 0 : 1);
    const QStringList lines =
        QString::fromStdString(ReadFile(report)).split('\n', Qt::SkipEmptyParts);
    ASSERT_FALSE(lines.isEmpty());
    const QStringList free = lines.first().split(' ');
    ASSERT_EQ(free.size(), 4);
    if (succeeded) {
        EXPECT_EQ(lines.mid(1), QStringList{"./PX-K31A.s2p"});
    } else {
        EXPECT_EQ(free[1], free[2]) << "the run's files took blocks that it never gave back";
        EXPECT_EQ(lines.mid(1), QStringList{});
    }
    // The archive, the kept file up to the bound, and a few blocks for the folders.
    const std::uint64_t mostBlocks = (bytes.size() + BOUND_BYTES) / BLOCK + 16;
    if (!free[3].isEmpty()) {
        EXPECT_LE(free[1].toULongLong() - free[3].toULongLong(), mostBlocks)
            << "the file system held more than the archive and the bound";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Archives, ArchiveBound,
    ::testing::Values(
        BoundCase{"DataDescriptors10", DataDescriptors(10, false), SUCCESS_LINE},
        BoundCase{"DataDescriptors200", DataDescriptors(200, false), SUCCESS_LINE},
        BoundCase{"DataDescriptors200Bzip2", DataDescriptors(200, true), SUCCESS_LINE},
        BoundCase{"OverlappingKeptName", OverlappingKeptName(), AMBIGUOUS},
        BoundCase{"FolderLikeTheKeptFile", FolderLikeTheKeptFile(), NOT_REGULAR},
        BoundCase{"KeptOnlyInASubfolder",
                  {Lying(std::string("sub/") + KEPT, 150 * MIB), {"config.ini", "[device]\n"}},
                  MISSING},
        // The one file kept runs past what it is listed as: the file-size limit ends 7-Zip.
        BoundCase{"KeptFileLies", {Lying(KEPT, 150 * MIB)}, NOT_UNPACKED},
        BoundCase{"KeptFileLiesBzip2", {Lying(KEPT, 150 * MIB, true)}, NOT_UNPACKED},
        BoundCase{"OverlappingEntries", Overlapping(), REFUSED},
        // The region holds a megabyte, and 150 MiB of zeros take under one.
        BoundCase{"SingleHugeEntry", {Zeros(KEPT, 150 * MIB)}, REFUSED},
        BoundCase{"ManyMediumEntries", ManyMedium(false, false), REFUSED},
        BoundCase{"ManyMediumEntriesBzip2", ManyMedium(true, false), REFUSED},
        BoundCase{"ManyLyingMediumEntries", ManyMedium(false, true), SUCCESS_LINE},
        BoundCase{"ManyLyingMediumEntriesBzip2", ManyMedium(true, true), SUCCESS_LINE},
        BoundCase{"NormalArchive",
                  {{KEPT, ReadFile(PX_SAMPLE_S2P)}, {"config.ini", "[device]\n"}},
                  SUCCESS_LINE}),
    [](const ::testing::TestParamInfo<BoundCase>& param) { return std::string(param.param.name); });

}  // namespace
