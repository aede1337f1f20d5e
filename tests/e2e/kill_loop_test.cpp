// Runs killed outright (SIGKILL, which no program can catch) at random instants, from the start
// of the process to its end, then one clean run: the folder then holds the user's own file and
// the result only, no staging folder of a killed run is left in or around it, and the private
// place holds no lock file of theirs, only the device's mutex. A bounded number of kills, with a
// bound on the time of each; labelled slow.

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <QDir>
#include <QElapsedTimer>
#include <QThread>
#include <algorithm>
#include <chrono>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/sim_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_files.h"
#include "tests/support/tool_launcher.h"
#include "tests/support/tree_snapshot.h"
#include "tests/support/wait_until.h"

namespace {

using pxtest::ReadFile;
using pxtest::SUCCESS_LINE;
using pxtest::WriteFile;

constexpr int KILLS = 150;
constexpr int RUN_TIMEOUT_MS = 60000;
// What a run that takes over the mutex from a killed holder may print before its own line.
const std::regex TAKEN_OVER("((Write|Close) device failed: 128\n?)*");

// The processes whose working folder lies in `root`: a run, or a 7-Zip child of one, that
// outlived its kill.
std::vector<pid_t> ProcessesWorkingIn(const std::string& root) {
    std::vector<pid_t> found;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return found;
    while (const dirent* entry = ::readdir(proc)) {
        const pid_t pid = static_cast<pid_t>(std::atol(entry->d_name));
        if (pid <= 0 || pid == ::getpid()) continue;
        char cwd[4096];
        const std::string link = "/proc/" + std::to_string(pid) + "/cwd";
        const ssize_t length = ::readlink(link.c_str(), cwd, sizeof cwd - 1);
        if (length <= 0) continue;
        if (std::string(cwd, static_cast<std::size_t>(length)).rfind(root, 0) == 0)
            found.push_back(pid);
    }
    ::closedir(proc);
    return found;
}

std::vector<std::string> EntriesOf(const QString& folder) {
    std::vector<std::string> names;
    for (const QString& name : QDir(folder).entryList(QDir::AllEntries | QDir::Hidden |
                                                      QDir::System | QDir::NoDotAndDotDot))
        names.push_back(name.toStdString());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(KillLoop, SLOW_KilledRunsLeaveNothingThatTheNextRunDoesNotSweep) {
    pxtest::TempDir around;
    ASSERT_TRUE(around.Made()) << around.Error();
    pxtest::TempDir runtime;
    ASSERT_TRUE(runtime.Made()) << runtime.Error();
    const QString folder = around.QChild("measurement");
    ASSERT_TRUE(QDir().mkpath(folder));
    WriteFile(folder + "/notes.txt", "the user's own file\n");
    pxtest::SimProcess sim(PX_SIM_BINARY, {"--region0", PX_SAMPLE_ZIP});
    ASSERT_TRUE(sim.Ready()) << sim.Error();
    pxtest::ToolOptions options;
    options.folder = folder;
    options.usbipServers = sim.UsbipServers();
    options.environment = {{"XDG_RUNTIME_DIR", runtime.QPath()}};

    // How long a whole run takes here (a loaded machine, a sanitizer's build): the kills fall
    // anywhere from the start to a little past that, 7-Zip's start and the cleanup included.
    QElapsedTimer clock;
    clock.start();
    const pxtest::ToolResult first = pxtest::RunTool(PX_READ_BINARY, options, RUN_TIMEOUT_MS);
    const qint64 runMicroseconds = clock.nsecsElapsed() / 1000;
    ASSERT_EQ(first.out, SUCCESS_LINE) << first.err;
    ASSERT_TRUE(QFile::remove(folder + "/PX-K31A.s2p"));

    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<qint64> instant(0, runMicroseconds * 6 / 5);
    int survivors = 0;
    for (int kill = 0; kill < KILLS; ++kill) {
        pxtest::ToolProcess run(PX_READ_BINARY, options);
        ASSERT_TRUE(run.Process().waitForStarted(RUN_TIMEOUT_MS));
        QThread::usleep(static_cast<unsigned long>(instant(random)));
        ::kill(static_cast<pid_t>(run.Pid()), SIGKILL);
        ASSERT_TRUE(run.Process().waitForFinished(RUN_TIMEOUT_MS));
        // A copy of the run caught between its fork and the start of 7-Zip has no parent to
        // die with; it is given a moment, then ended (it is this test's own descendant).
        if (!pxtest::WaitUntil(std::chrono::seconds(5), [&] {
                return ProcessesWorkingIn(around.Path().string()).empty();
            })) {
            for (const pid_t pid : ProcessesWorkingIn(around.Path().string())) {
                ++survivors;
                ::kill(pid, SIGKILL);
            }
            pxtest::WaitUntil(std::chrono::seconds(5),
                              [&] { return ProcessesWorkingIn(around.Path().string()).empty(); });
        }
        QFile::remove(folder + "/PX-K31A.s2p");
    }
    std::printf("[ measured ] %d kills within %lld us of the start; %d survivors ended\n", KILLS,
                static_cast<long long>(runMicroseconds * 6 / 5), survivors);

    const pxtest::ToolResult clean = pxtest::RunTool(PX_READ_BINARY, options, RUN_TIMEOUT_MS);
    const bool succeeded = clean.out.size() >= SUCCESS_LINE.size() &&
                           clean.out.compare(clean.out.size() - SUCCESS_LINE.size(),
                                             SUCCESS_LINE.size(), SUCCESS_LINE) == 0;
    EXPECT_TRUE(
        succeeded &&
        std::regex_match(clean.out.substr(0, clean.out.size() - SUCCESS_LINE.size()), TAKEN_OVER))
        << clean.out << clean.err;
    EXPECT_EQ(clean.exitCode, 0);
    EXPECT_EQ(EntriesOf(folder), (std::vector<std::string>{"PX-K31A.s2p", "notes.txt"}));
    EXPECT_EQ(ReadFile(folder + "/PX-K31A.s2p"), ReadFile(PX_SAMPLE_S2P));
    EXPECT_EQ(EntriesOf(around.QPath()), std::vector<std::string>{"measurement"});
    EXPECT_EQ(EntriesOf(runtime.QPath()),
              std::vector<std::string>{"K31A_Read_Write." + std::to_string(::geteuid())});
}

}  // namespace
