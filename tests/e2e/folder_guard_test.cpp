// px-k31a-read end to end while a run holds its folder: a second run in the same folder, and
// (below) interrupts. Each checks stdout byte for byte, the exit code and every file in and
// around the folder.

#include <gtest/gtest.h>

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QThread>
#include <csignal>
#include <string>

#include "tests/e2e/slow_seven_zip.h"
#include "tests/support/sim_process.h"
#include "tests/support/stored_zip.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_files.h"
#include "tests/support/time_slack.h"
#include "tests/support/tool_launcher.h"
#include "tests/support/tree_snapshot.h"
#include "tests/support/wait_until.h"

namespace {

using pxtest::ReadFile;
using pxtest::SUCCESS_LINE;
using pxtest::WriteFile;

const std::string FOLDER_BUSY = "Error: Another px-k31a-read run is using the current folder.\n";
const int RUN_TIMEOUT_MS = pxtest::WithSlackMs(60000);
constexpr int START_TIMEOUT_MS = 30000;

// A run of the tool in its folder, started and left running, its stderr on the test's.
class ToolProcess : public pxtest::ToolProcess {
  public:
    ToolProcess(const QString& folder, const std::string& usbipServers, const QString& path)
        : pxtest::ToolProcess(PX_READ_BINARY, Options(folder, usbipServers, path)) {}

    // Stdout and what a shell's $? says of the run (-1 when it did not end in time).
    std::pair<std::string, int> Finish() {
        const pxtest::ToolResult result = pxtest::ToolProcess::Finish(RUN_TIMEOUT_MS);
        lastSignal = result.signal;
        return {result.out, result.ShellStatus()};
    }
    int lastSignal = 0;  // the signal that ended the run that Finish waited for

  private:
    static pxtest::ToolOptions Options(const QString& folder, const std::string& usbipServers,
                                       const QString& path) {
        pxtest::ToolOptions options;
        options.folder = folder;
        options.usbipServers = usbipServers;
        options.path = path;
        options.forwardStderr = true;
        return options;
    }
};

class FolderGuard : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(around.Made()) << around.Error();
        ASSERT_TRUE(slow.Error().isEmpty()) << slow.Error().toStdString();
        folder = around.QChild("measurement");
        ASSERT_TRUE(QDir().mkpath(folder + "/sub"));
        WriteFile(folder + "/notes.txt", "the user's own file\n");
        WriteFile(folder + "/config.ini", "the user's config\n");
        WriteFile(around.QChild("neighbour.txt"), "next to the folder\n");
        sampleS2p = ReadFile(PX_SAMPLE_S2P);
        ASSERT_FALSE(sampleS2p.empty());
    }

    pxtest::TreeSnapshot Snapshot() const {
        return pxtest::SnapshotTree(around.QPath().toStdString());
    }

    pxtest::TempDir around;  // the watched tree: the run's folder and a neighbour
    QString folder;
    std::string sampleS2p;
    pxtest::SlowSevenZip slow;
};

// The second run meets the first one's lock at once, also where it would find no device: one
// line, exit code 1, and nothing in or around the folder changes; the first run then finishes
// as if alone.
TEST_F(FolderGuard, SecondRunInTheSameFolderFailsAtOnceAndTouchesNothing) {
    pxtest::SimProcess sim(PX_SIM_BINARY, {"--region0", PX_SAMPLE_ZIP, "--shared"});
    ASSERT_TRUE(sim.Ready()) << sim.Error();
    pxtest::TreeSnapshot expected = Snapshot();

    ToolProcess first(folder, sim.UsbipServers(), slow.PathValue());
    ASSERT_NE(slow.WaitUntilStarted(START_TIMEOUT_MS), 0) << "the first run never unpacked";
    const pxtest::TreeSnapshot whileFirstRuns = Snapshot();

    // The lock is met before any device is looked for: a run that would find none says the same.
    for (const std::string& servers : {sim.UsbipServers(), std::string()}) {
        SCOPED_TRACE("USBIP_SERVERS=" + servers);
        ToolProcess second(folder, servers, QString());
        const auto [secondOut, secondExit] = second.Finish();
        EXPECT_EQ(secondOut, FOLDER_BUSY);
        EXPECT_EQ(secondExit, 1);
        EXPECT_EQ(pxtest::DescribeDifferences(whileFirstRuns, Snapshot()), "");
    }

    slow.Release();
    const auto [firstOut, firstExit] = first.Finish();
    EXPECT_EQ(firstOut, SUCCESS_LINE);
    EXPECT_EQ(firstExit, 0);
    expected["measurement/PX-K31A.s2p"] = pxtest::FileEntry(sampleS2p);
    EXPECT_EQ(pxtest::DescribeDifferences(expected, Snapshot()), "");
}

struct InterruptCase {
    const char* name;
    int signal;
    bool duringUnpack;  // else during the transfer of the archive from the device
};

// The signal comes while the archive comes from the device, or while 7-Zip unpacks it.
InterruptCase DuringTransfer(const char* name, int signal) { return {name, signal, false}; }
InterruptCase DuringUnpack(const char* name, int signal) { return {name, signal, true}; }

void PrintTo(const InterruptCase& c, std::ostream* os) { *os << c.name; }

class Interrupt : public FolderGuard, public ::testing::WithParamInterface<InterruptCase> {
  protected:
    // An archive large enough that the simulator's rate limit stretches its transfer over
    // about a second (its first 64 KiB go at once), well within the device's time limit.
    QString SlowArchive() {
        const QString path = data.QChild("slow.zip");
        const std::string zip = pxtest::StoredZip(
            {{"DoredIrivAdODU8520dE.s2p", sampleS2p}, {"filler.bin", std::string(200000, 'F')}});
        WriteFile(path, zip);
        return path;
    }

    // Waits (bounded) for the run to be writing the archive into its staging folder.
    bool WaitForArchive() const {
        return pxtest::WaitUntil(std::chrono::milliseconds(START_TIMEOUT_MS), [this] {
            for (const QString& staging :
                 QDir(folder).entryList({".px-k31a-read.*"}, QDir::Dirs | QDir::Hidden))
                if (QFileInfo::exists(folder + "/" + staging + "/PX-K31A.zip")) return true;
            return false;
        });
    }

    pxtest::TempDir data;  // the simulator's archive, outside the watched tree
};

// The run ends through its own cleanup and then by the signal itself: one line, the shell's
// 128 + the signal, the 7z child ended, and nothing left in or around the folder. SIGKILL cannot be
// caught: the child still dies with the tool, and the next run removes what the killed one left.
// Either way the next run in the folder succeeds as if it were the first.
TEST_P(Interrupt, EndsTheRunCleanlyAndTheNextRunSucceeds) {
    const InterruptCase& c = GetParam();
    ASSERT_TRUE(data.Made()) << data.Error();
    std::vector<std::string> simArgs = {"--region0", PX_SAMPLE_ZIP};
    if (!c.duringUnpack)
        simArgs = {"--region0", SlowArchive().toStdString(), "--rate-limit", "150000"};
    pxtest::SimProcess sim(PX_SIM_BINARY, simArgs);
    ASSERT_TRUE(sim.Ready()) << sim.Error();
    pxtest::TreeSnapshot expected = Snapshot();

    {
        ToolProcess run(folder, sim.UsbipServers(), c.duringUnpack ? slow.PathValue() : QString());
        qint64 childPid = 0;
        if (c.duringUnpack) {
            childPid = slow.WaitUntilStarted(START_TIMEOUT_MS);
            ASSERT_NE(childPid, 0) << "the run never unpacked";
        } else {
            ASSERT_TRUE(WaitForArchive()) << "the run never saved the archive";
        }
        ASSERT_EQ(::kill(static_cast<pid_t>(run.Pid()), c.signal), 0);
        if (c.signal == SIGKILL) {
            EXPECT_TRUE(run.Process().waitForFinished(RUN_TIMEOUT_MS));
            EXPECT_EQ(run.Process().exitStatus(), QProcess::CrashExit);
        } else {
            const auto [out, exitCode] = run.Finish();
            EXPECT_EQ(
                out, "Error: The run was interrupted (signal " + std::to_string(c.signal) + ").\n");
            EXPECT_EQ(exitCode, 128 + c.signal);
            EXPECT_EQ(run.lastSignal, c.signal) << "the run exited instead of ending by the signal";
            EXPECT_EQ(pxtest::DescribeDifferences(expected, Snapshot()), "");
        }
        if (childPid != 0) {
            EXPECT_TRUE(pxtest::SlowSevenZip::GoneWithin(childPid, 10000)) << "7z still runs";
        }
    }

    ToolProcess next(folder, sim.UsbipServers(), QString());
    const auto [out, exitCode] = next.Finish();
    EXPECT_EQ(out, SUCCESS_LINE);
    EXPECT_EQ(exitCode, 0);
    expected["measurement/PX-K31A.s2p"] = pxtest::FileEntry(sampleS2p);
    EXPECT_EQ(pxtest::DescribeDifferences(expected, Snapshot()), "");
}

INSTANTIATE_TEST_SUITE_P(Signals, Interrupt,
                         ::testing::Values(DuringTransfer("SigintDuringTransfer", SIGINT),
                                           DuringTransfer("SigtermDuringTransfer", SIGTERM),
                                           DuringUnpack("SigintDuringUnpack", SIGINT),
                                           DuringUnpack("SigtermDuringUnpack", SIGTERM),
                                           DuringUnpack("SighupDuringUnpack", SIGHUP),
                                           DuringUnpack("SigquitDuringUnpack", SIGQUIT),
                                           DuringUnpack("SigkillDuringUnpack", SIGKILL)),
                         [](const ::testing::TestParamInfo<InterruptCase>& param) {
                             return std::string(param.param.name);
                         });

// Runs in different folders do not see each other's lock.
TEST_F(FolderGuard, RunInAnotherFolderIsNotHeldUp) {
    pxtest::SimProcess sim(PX_SIM_BINARY, {"--region0", PX_SAMPLE_ZIP, "--shared"});
    ASSERT_TRUE(sim.Ready()) << sim.Error();
    const QString other = around.QChild("other");
    ASSERT_TRUE(QDir().mkpath(other));

    ToolProcess first(folder, sim.UsbipServers(), slow.PathValue());
    ASSERT_NE(slow.WaitUntilStarted(START_TIMEOUT_MS), 0) << "the first run never unpacked";
    ToolProcess second(other, sim.UsbipServers(), QString());
    const auto [secondOut, secondExit] = second.Finish();
    slow.Release();
    const auto [firstOut, firstExit] = first.Finish();

    EXPECT_EQ(secondOut, SUCCESS_LINE);
    EXPECT_EQ(secondExit, 0);
    EXPECT_EQ(firstOut, SUCCESS_LINE);
    EXPECT_EQ(firstExit, 0);
    EXPECT_EQ(ReadFile(other + "/PX-K31A.s2p"), sampleS2p);
    EXPECT_EQ(ReadFile(folder + "/PX-K31A.s2p"), sampleS2p);
}

}  // namespace
