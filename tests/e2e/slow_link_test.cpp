// px-k31a-read end to end over a slow USB/IP link (a VPN, a lab across a WAN): a 1 MiB chunk
// that takes longer than the IN pipe's 2 s to arrive is read whole while its bytes keep coming,
// and a device that wedges in the middle of such a chunk still ends the run within the limit.

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <string>
#include <vector>

#include "tests/support/sim_process.h"
#include "tests/support/stored_zip.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_files.h"
#include "tests/support/time_slack.h"
#include "tests/support/tool_launcher.h"
#include "tests/support/tree_snapshot.h"

namespace {

using pxtest::ReadFile;
using pxtest::SUCCESS_LINE;

constexpr int RUN_CEILING_MS = 60000;
constexpr std::size_t REGION0_MAXIMUM = 1048552;  // the largest archive the device keeps
constexpr long long LINK_BYTES_PER_SECOND = 300000;
// The handshake's IN data before the archive: version and status answers, the region header.
constexpr long long HANDSHAKE_IN_BYTES = 64 + 64 + 24;

// The sample's file and a filler entry, together exactly as large as region 0 holds.
std::string FullArchive(const std::string& s2p) {
    const std::string name = "DoredIrivAdODU8520dE.s2p";
    const std::size_t overhead = pxtest::StoredZip({{name, s2p}, {"filler.bin", ""}}).size();
    return pxtest::StoredZip(
        {{name, s2p}, {"filler.bin", std::string(REGION0_MAXIMUM - overhead, 'F')}});
}

struct SlowLinkCase {
    const char* name;
    long long wedgeAfter;  // IN bytes after which the device wedges; -1: it never does
    std::string expectedOut;
};

void PrintTo(const SlowLinkCase& c, std::ostream* os) { *os << c.name; }

class SlowLink : public ::testing::TestWithParam<SlowLinkCase> {};

TEST_P(SlowLink, ReadsWhileBytesKeepComingAndEndsOnSilence) {
    const SlowLinkCase& c = GetParam();
    pxtest::TempDir data;
    ASSERT_TRUE(data.Made()) << data.Error();
    pxtest::TempDir around;
    ASSERT_TRUE(around.Made()) << around.Error();
    const std::string s2p = ReadFile(PX_SAMPLE_S2P);
    const std::string archive = FullArchive(s2p);
    ASSERT_EQ(archive.size(), REGION0_MAXIMUM);
    pxtest::WriteFile(data.QChild("full.zip"), archive);

    std::vector<std::string> arguments = {"--region0", data.QChild("full.zip").toStdString(),
                                          "--rate-limit", std::to_string(LINK_BYTES_PER_SECOND)};
    if (c.wedgeAfter >= 0) {
        arguments.push_back("--wedge-after");
        arguments.push_back(std::to_string(c.wedgeAfter));
    }
    pxtest::SimProcess sim(PX_SIM_BINARY, arguments);
    ASSERT_TRUE(sim.Ready()) << sim.Error();

    pxtest::ToolOptions options;
    options.folder = around.QPath();
    options.usbipServers = sim.UsbipServers();
    QElapsedTimer clock;
    clock.start();
    const pxtest::ToolResult run = pxtest::RunTool(PX_READ_BINARY, options, RUN_CEILING_MS);
    const qint64 took = clock.elapsed();
    ASSERT_TRUE(run.ended) << "the tool did not end by itself";
    EXPECT_EQ(run.out, c.expectedOut);

    pxtest::TreeSnapshot expected;
    if (c.wedgeAfter < 0) {
        EXPECT_EQ(run.exitCode, 0);
        expected["PX-K31A.s2p"] = pxtest::FileEntry(s2p);
        // The whole chunk took longer than the pipe's 2 s: the limit counted silence.
        EXPECT_GT(took, 2000);
    } else {
        EXPECT_EQ(run.exitCode, 1);
        // The last byte crossed the link at about wedgeAfter / rate; 2 s of silence after it
        // end the transfer.
        const long long lastByteMs = c.wedgeAfter * 1000 / LINK_BYTES_PER_SECOND;
        EXPECT_GE(took, lastByteMs + 2000);
        EXPECT_LT(took, lastByteMs + pxtest::WithSlackMs(2500));
    }
    EXPECT_EQ(
        pxtest::DescribeDifferences(expected, pxtest::SnapshotTree(around.QPath().toStdString())),
        "");
}

INSTANTIATE_TEST_SUITE_P(SLOW_At300KBps, SlowLink,
                         ::testing::Values(SlowLinkCase{"FullArchiveArrives", -1, SUCCESS_LINE},
                                           // Half way through the archive's only chunk.
                                           SlowLinkCase{"WedgedMidChunk",
                                                        HANDSHAKE_IN_BYTES + 500000,
                                                        "Error: The device stopped answering.\n"}),
                         [](const ::testing::TestParamInfo<SlowLinkCase>& param) {
                             return std::string(param.param.name);
                         });

}  // namespace
