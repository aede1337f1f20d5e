// A device's archive cannot fill the disk: an archive of kilobytes that describes gigabytes is
// refused before anything is unpacked. Each row runs the tool on a 16 MiB tmpfs of its own
// (a mount namespace, see mount_namespace.h) and checks the line, the exit code, that the
// folder holds nothing else afterwards, and that the file system's free space came back.

#include <gtest/gtest.h>

#include <QDir>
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
const int RUN_TIMEOUT_MS = pxtest::WithSlackMs(120000);
constexpr std::uint32_t MIB = 1 << 20;

// Mounts the tmpfs over the folder, notes its free blocks, runs the tool there, notes them
// again and what the folder holds. Arguments: the folder, the tool, the report file.
const char MOUNT_AND_RUN[] =
    R"SCRIPT(mount -t tmpfs -o size=16m px-k31a-test "$1" && cd "$1" || exit 125
before=$(stat -f -c %a .)
"$2" > "$3.out"; status=$?
{ echo "free $before $(stat -f -c %a .)"; find . -mindepth 1; } > "$3"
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

// 200 names for one stream of 10 MiB: about 2 GB described by a few kilobytes.
std::vector<pxtest::ZipEntry> Overlapping() {
    std::vector<pxtest::ZipEntry> entries = {Zeros("DoredIrivAdODU8520dE.s2p", 10 * MIB)};
    for (int i = 1; i < 200; ++i) {
        pxtest::ZipEntry again{"part" + std::to_string(i) + ".bin", ""};
        again.dataOf = 0;
        entries.push_back(again);
    }
    return entries;
}

std::vector<pxtest::ZipEntry> ManyMedium() {
    std::vector<pxtest::ZipEntry> entries = {{"DoredIrivAdODU8520dE.s2p", "the file\n"}};
    for (int i = 0; i < 20; ++i) entries.push_back(Zeros("medium" + std::to_string(i), 4 * MIB));
    return entries;
}

void PrintTo(const BoundCase& c, std::ostream* os) { *os << c.name; }

class ArchiveBound : public ::testing::TestWithParam<BoundCase> {};

TEST_P(ArchiveBound, RefusesWhatWouldFillTheDisk) {
    if (!pxtest::WhyNoMountNamespace().empty()) GTEST_SKIP() << pxtest::WhyNoMountNamespace();
    const BoundCase& c = GetParam();
    pxtest::TempDir around;
    ASSERT_TRUE(around.Made()) << around.Error();
    const QString folder = around.QChild("measurement");
    ASSERT_TRUE(QDir().mkpath(folder));
    const QString zip = around.QChild("device.zip");
    {
        QFile file(zip);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        const std::string bytes = pxtest::StoredZip(c.entries);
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
    const pxtest::ToolResult run = pxtest::RunTool(PX_READ_BINARY, options, RUN_TIMEOUT_MS);
    ASSERT_TRUE(run.ended);
    const bool succeeded = c.expected == SUCCESS_LINE;

    EXPECT_EQ(ReadFile(report + ".out"), c.expected);
    EXPECT_EQ(run.exitCode, succeeded ? 0 : 1);
    const QStringList lines =
        QString::fromStdString(ReadFile(report)).split('\n', Qt::SkipEmptyParts);
    ASSERT_FALSE(lines.isEmpty());
    const QStringList free = lines.first().split(' ');
    ASSERT_EQ(free.size(), 3);
    if (succeeded) {
        EXPECT_EQ(lines.mid(1), QStringList{"./PX-K31A.s2p"});
    } else {
        EXPECT_EQ(free[1], free[2]) << "the run's files took blocks that it never gave back";
        EXPECT_EQ(lines.mid(1), QStringList{});
    }
}

INSTANTIATE_TEST_SUITE_P(
    Archives, ArchiveBound,
    ::testing::Values(
        BoundCase{"OverlappingEntries", Overlapping(), REFUSED},
        // The region holds a megabyte, and 150 MiB of zeros take under one.
        BoundCase{"SingleHugeEntry", {Zeros("DoredIrivAdODU8520dE.s2p", 150 * MIB)}, REFUSED},
        BoundCase{"ManyMediumEntries", ManyMedium(), REFUSED},
        BoundCase{
            "NormalArchive",
            {{"DoredIrivAdODU8520dE.s2p", ReadFile(PX_SAMPLE_S2P)}, {"config.ini", "[device]\n"}},
            SUCCESS_LINE}),
    [](const ::testing::TestParamInfo<BoundCase>& param) { return std::string(param.param.name); });

}  // namespace
