// px-k31a-read end to end against devices and runs that stop: a run against a device that
// stops answering ends by itself with one "Error: " line, a run frozen while it holds the
// mutex keeps no other run waiting for ever, and a healthy device next to them is served.
// The runs share this test process's own folder for named mutexes (the test main sets it).

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <algorithm>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "platform/kernel32.h"
#include "tests/support/sim_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_files.h"
#include "tests/support/time_slack.h"
#include "tests/support/tool_launcher.h"
#include "tests/support/tree_snapshot.h"
#include "tests/support/wait_until.h"

namespace {

using pxtest::ReadFile;
using pxtest::SUCCESS_LINE;

// Generous: the machine is shared and slow. The runs' own limits are a few seconds.
const int RUN_CEILING_MS = pxtest::WithSlackMs(30000);

// A run of the tool in `folder` (made here) against the simulator `sim`, in a process group of
// its own, whose parent (the test) is in another group of the same session: that group is never
// orphaned, so the kernel never sends a stopped member SIGHUP and SIGCONT when some other process
// of the test's group ends. (The tool takes SIGHUP as an interrupt and would let the mutex go.)
std::unique_ptr<pxtest::ToolProcess> StartTool(const pxtest::TempDir& around, const char* folder,
                                               const pxtest::SimProcess& sim) {
    QDir(around.QPath()).mkdir(folder);
    pxtest::ToolOptions options;
    options.folder = around.QChild(folder);
    options.usbipServers = sim.UsbipServers();
    options.ownProcessGroup = true;
    options.forwardStderr = true;
    return std::make_unique<pxtest::ToolProcess>(PX_READ_BINARY, options);
}

// Wherever the device stops, in the handshake or at the stored file's header, the run says so.
const std::string STOPPED_ANSWERING = "Error: The device stopped answering.\n";

struct StuckCase {
    const char* name;
    int noOutAnswerAt;  // the bulk OUT transfer at which the device stops answering
};

void PrintTo(const StuckCase& c, std::ostream* os) { *os << c.name; }

class StuckDevice : public ::testing::TestWithParam<StuckCase> {};

TEST_P(StuckDevice, RunEndsWithAnErrorWhileAHealthyDeviceIsServed) {
    const StuckCase& c = GetParam();
    pxtest::TempDir around;
    ASSERT_TRUE(around.Made()) << around.Error();
    pxtest::SimProcess stuck(PX_SIM_BINARY, {"--region0", PX_SAMPLE_ZIP, "--no-out-answer",
                                             std::to_string(c.noOutAnswerAt)});
    ASSERT_TRUE(stuck.Ready()) << stuck.Error();
    pxtest::SimProcess healthy(PX_SIM_BINARY, {"--region0", PX_SAMPLE_ZIP});
    ASSERT_TRUE(healthy.Ready()) << healthy.Error();

    QElapsedTimer clock;
    clock.start();
    std::unique_ptr<pxtest::ToolProcess> stuckRun = StartTool(around, "stuck", stuck);
    std::unique_ptr<pxtest::ToolProcess> healthyRun = StartTool(around, "healthy", healthy);

    const bool healthyEnded = healthyRun->Process().waitForFinished(RUN_CEILING_MS);
    if (!healthyEnded) healthyRun->Process().kill();
    const bool stuckEnded = stuckRun->Process().waitForFinished(
        static_cast<int>(std::max<qint64>(0, RUN_CEILING_MS - clock.elapsed())));
    const qint64 stuckTook = clock.elapsed();
    if (!stuckEnded) stuckRun->Process().kill();
    stuckRun->Process().waitForFinished();
    healthyRun->Process().waitForFinished();
    ASSERT_TRUE(stuckEnded) << "the run against the stuck device did not end by itself";
    ASSERT_TRUE(healthyEnded) << "the run against the healthy device did not end";
    // As the README promises: the transfer ends after 2 s, and the server has one more second
    // to confirm the cancellation; the rest of the run takes well under 2 s more.
    EXPECT_LT(stuckTook, pxtest::WithSlackMs(2000 + 1000 + 2000));

    EXPECT_EQ(stuckRun->Process().readAllStandardOutput().toStdString(), STOPPED_ANSWERING);
    EXPECT_EQ(stuckRun->Process().exitCode(), 1);
    EXPECT_EQ(healthyRun->Process().readAllStandardOutput().toStdString(), SUCCESS_LINE);
    EXPECT_EQ(healthyRun->Process().exitCode(), 0);
    const pxtest::TreeSnapshot expected = {
        {"healthy", "dir"},
        {"healthy/PX-K31A.s2p", pxtest::FileEntry(ReadFile(PX_SAMPLE_S2P))},
        {"stuck", "dir"},
    };
    EXPECT_EQ(
        pxtest::DescribeDifferences(expected, pxtest::SnapshotTree(around.QPath().toStdString())),
        "");
}

// 1: the version request, 2: the status request, 3: the header's memory read.
INSTANTIATE_TEST_SUITE_P(SLOW_AtWrite, StuckDevice,
                         ::testing::Values(StuckCase{"Version", 1}, StuckCase{"Status", 2},
                                           StuckCase{"Header", 3}),
                         [](const ::testing::TestParamInfo<StuckCase>& param) {
                             return std::string(param.param.name);
                         });

// Waits (bounded) until the process is stopped: kill() returns before the signal has taken
// effect, and a process still running could let the mutex go after the look that follows.
bool WaitUntilStopped(pid_t pid) {
    const std::string statPath = "/proc/" + std::to_string(pid) + "/stat";
    return pxtest::WaitUntil(
        std::chrono::milliseconds(RUN_CEILING_MS),
        [&] {
            std::ifstream stat(statPath);
            std::string line;
            std::getline(stat, line);
            // The state follows the command name, which is in parentheses.
            const std::string::size_type close = line.rfind(')');
            return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'T';
        },
        std::chrono::milliseconds(1));
}

// Freezes `tool` (SIGSTOP) at a moment when it holds "K31A_Read_Write", as Ctrl-Z in the
// middle of a transfer does. False if that moment did not come within the bound.
bool FreezeWhileHolding(QProcess& tool, HANDLE mutex) {
    if (!tool.waitForStarted(RUN_CEILING_MS)) return false;
    const auto pid = static_cast<pid_t>(tool.processId());
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < RUN_CEILING_MS && tool.state() == QProcess::Running) {
        if (WaitForSingleObject(mutex, 0) == WAIT_TIMEOUT) {
            ::kill(pid, SIGSTOP);
            // It may have let go between the look and the stop; then look again.
            if (WaitUntilStopped(pid) && WaitForSingleObject(mutex, 0) == WAIT_TIMEOUT) return true;
            ReleaseMutex(mutex);
            ::kill(pid, SIGCONT);
        } else {
            ReleaseMutex(mutex);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Killed with the test, whatever happened; a stopped process is ended by SIGKILL too.
struct KillAtEnd {
    QProcess& tool;
    ~KillAtEnd() {
        tool.kill();
        tool.waitForFinished();
    }
};

TEST(FrozenRun, SLOW_AnotherRunEndsWithinTheMutexBoundAndSaysSo) {
    pxtest::TempDir around;
    ASSERT_TRUE(around.Made()) << around.Error();
    // The version answer is withheld, so the frozen run holds the mutex in a read most of the
    // time.
    pxtest::SimProcess slow(PX_SIM_BINARY, {"--region0", PX_SAMPLE_ZIP, "--no-answer", "2"});
    ASSERT_TRUE(slow.Ready()) << slow.Error();
    pxtest::SimProcess healthy(PX_SIM_BINARY, {"--region0", PX_SAMPLE_ZIP});
    ASSERT_TRUE(healthy.Ready()) << healthy.Error();
    HANDLE mutex = CreateMutexW(nullptr, /*initialOwner=*/0, u"K31A_Read_Write");
    ASSERT_NE(mutex, nullptr);

    std::unique_ptr<pxtest::ToolProcess> frozen = StartTool(around, "frozen", slow);
    KillAtEnd killFrozen{frozen->Process()};
    ASSERT_TRUE(FreezeWhileHolding(frozen->Process(), mutex));

    QElapsedTimer clock;
    clock.start();
    std::unique_ptr<pxtest::ToolProcess> other = StartTool(around, "other", healthy);
    KillAtEnd killOther{other->Process()};
    // Nine calls take the mutex (four of the handshake, two each for the header and the data,
    // and the close), and each says that its wait ran out; only the first waits out the 6 s
    // bound, the others look and go on.
    ASSERT_TRUE(other->Process().waitForFinished(RUN_CEILING_MS)) << "the second run did not end";
    EXPECT_LT(clock.elapsed(), pxtest::WithSlackMs(2 * 6000))
        << "more than one wait sat through the bound";
    std::string expected;
    for (int command = 0; command < 4; ++command)
        expected += "Write device failed: 258Close device failed: 258\n";
    expected += "Close device failed: 258" + SUCCESS_LINE;
    EXPECT_EQ(other->Process().readAllStandardOutput().toStdString(), expected);
    EXPECT_EQ(other->Process().exitCode(), 0);
    EXPECT_EQ(ReadFile(around.QChild("other/PX-K31A.s2p")), ReadFile(PX_SAMPLE_S2P));
    CloseHandle(mutex);
}

}  // namespace
