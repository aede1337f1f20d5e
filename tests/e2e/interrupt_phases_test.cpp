// Ctrl-C ends a run at once, whatever it waits for: servers that stay silent, the device lock
// that another process holds, a device that does not answer, 7-Zip. Each row checks the one
// line, 128 + 2, the folder as it was, and how long the run took to end after the signal (the
// waits themselves last 2 to 10 s). A reader that goes away (SIGPIPE) ends a run the same way.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/kernel32.h"
#include "tests/e2e/slow_seven_zip.h"
#include "tests/support/sim_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/time_slack.h"
#include "tests/support/tool_launcher.h"
#include "tests/support/tree_snapshot.h"

namespace {

const int RUN_TIMEOUT_MS = pxtest::WithSlackMs(60000);
// The README's promise is half a second; this is the bound that a loaded machine still meets
// and that every wait of the run (2 s and more) would break.
constexpr std::chrono::milliseconds INTERRUPT_BOUND{1000};
constexpr int SILENT_SERVERS = 5;

// A USB/IP server that takes connections into its backlog and never answers.
class SilentServer {
  public:
    explicit SilentServer(const std::string& path) {
        fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        listening = fd >= 0 &&
                    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                    ::listen(fd, 8) == 0;
    }
    ~SilentServer() {
        if (fd >= 0) ::close(fd);
    }
    SilentServer(const SilentServer&) = delete;
    SilentServer& operator=(const SilentServer&) = delete;
    bool listening = false;

  private:
    int fd = -1;
};

// The tool with --verbose in the watched folder; its stderr is read line by line to see which
// step it has reached.
class VerboseRun {
  public:
    VerboseRun(const QString& folder, const std::string& servers, const QString& path)
        : tool(PX_READ_BINARY, Options(folder, servers, path)), process(tool.Process()) {}

    // Waits (bounded) for a line of stderr that holds `words`.
    bool WaitForDiagnostic(const std::string& words) {
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < RUN_TIMEOUT_MS) {
            diagnostics += process.readAllStandardError().toStdString();
            if (diagnostics.find(words) != std::string::npos) return true;
            if (process.state() == QProcess::NotRunning) return false;
            process.waitForReadyRead(20);
        }
        return false;
    }

    std::string diagnostics;

  private:
    static pxtest::ToolOptions Options(const QString& folder, const std::string& servers,
                                       const QString& path) {
        pxtest::ToolOptions options;
        options.folder = folder;
        options.arguments = QStringList{"--verbose"};
        options.usbipServers = servers;
        options.path = path;
        return options;
    }

    pxtest::ToolProcess tool;

  public:
    QProcess& process;
};

struct Phase {
    const char* name;
    // Sets the phase up and starts the run; returns when the run is in it.
    std::function<bool(class InterruptPhases&)> reach;
};
// The case's name in the test's name, not the bytes of its pointers.
void PrintTo(const Phase& phase, std::ostream* os) { *os << phase.name; }

class InterruptPhases : public ::testing::TestWithParam<Phase> {
  protected:
    void SetUp() override {
        ASSERT_TRUE(around.Made()) << around.Error();
        ASSERT_TRUE(sockets.Made()) << sockets.Error();
        folder = around.QChild("measurement");
        ASSERT_TRUE(QDir().mkpath(folder));
    }
    void TearDown() override {
        if (heldMutex != nullptr) {
            ReleaseMutex(heldMutex);
            CloseHandle(heldMutex);
        }
    }

  public:
    void Start(const std::string& servers, const QString& path = QString()) {
        run = std::make_unique<VerboseRun>(folder, servers, path);
    }

    pxtest::TempDir around;
    pxtest::TempDir sockets;
    QString folder;
    std::vector<std::unique_ptr<SilentServer>> silent;
    std::unique_ptr<pxtest::SimProcess> sim;
    pxtest::SlowSevenZip slow;
    HANDLE heldMutex = nullptr;
    std::unique_ptr<VerboseRun> run;
};

bool StartSim(InterruptPhases& t, const std::vector<std::string>& extra) {
    std::vector<std::string> arguments = {"--region0", PX_SAMPLE_ZIP};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    t.sim = std::make_unique<pxtest::SimProcess>(PX_SIM_BINARY, arguments);
    return t.sim->Ready();
}

const Phase PHASES[] = {
    {"DiscoveryWithSilentServers",
     [](InterruptPhases& t) {
         std::string servers;
         for (int i = 0; i < SILENT_SERVERS; ++i) {
             const std::string path = t.sockets.QChild("silent" + QString::number(i)).toStdString();
             t.silent.push_back(std::make_unique<SilentServer>(path));
             if (!t.silent.back()->listening) return false;
             servers += (servers.empty() ? "unix:" : ",unix:") + path;
         }
         t.Start(servers);
         return t.run->WaitForDiagnostic("this machine's USB searched");
     }},
    {"WaitingForTheDeviceLock",
     [](InterruptPhases& t) {
         // This process holds the lock that every run takes for a transfer, as a run stopped
         // with Ctrl-Z in the middle of one does.
         t.heldMutex = CreateMutexW(nullptr, /*initialOwner=*/0, u"K31A_Read_Write");
         if (t.heldMutex == nullptr || WaitForSingleObject(t.heldMutex, 0) != WAIT_OBJECT_0)
             return false;
         if (!StartSim(t, {})) return false;
         t.Start(t.sim->UsbipServers());
         return t.run->WaitForDiagnostic("another run holds the device's lock");
     }},
    {"TransferTheDeviceDoesNotAnswer",
     [](InterruptPhases& t) {
         if (!StartSim(t, {"--no-answer", "3"})) return false;
         t.Start(t.sim->UsbipServers());
         return t.run->WaitForDiagnostic("opened");
     }},
    {"SevenZipRunning",
     [](InterruptPhases& t) {
         if (!t.slow.Error().isEmpty() || !StartSim(t, {})) return false;
         t.Start(t.sim->UsbipServers(), t.slow.PathValue());
         return t.slow.WaitUntilStarted(RUN_TIMEOUT_MS) != 0;
     }},
};

TEST_P(InterruptPhases, CtrlCEndsTheRunAtOnceAndLeavesNothing) {
    const pxtest::TreeSnapshot before = pxtest::SnapshotTree(around.QPath().toStdString());
    ASSERT_TRUE(GetParam().reach(*this))
        << "the run never reached the phase: " << (run ? run->diagnostics : std::string());
    QElapsedTimer sinceSignal;
    ASSERT_EQ(::kill(static_cast<pid_t>(run->process.processId()), SIGINT), 0);
    sinceSignal.start();
    ASSERT_TRUE(run->process.waitForFinished(RUN_TIMEOUT_MS));
    const std::chrono::milliseconds took(sinceSignal.elapsed());
    std::printf("[ measured ] %s: ended %lld ms after SIGINT\n", GetParam().name,
                static_cast<long long>(took.count()));

    EXPECT_LT(took, pxtest::WithSlack(INTERRUPT_BOUND));
    EXPECT_EQ(run->process.readAllStandardOutput().toStdString(),
              "Error: The run was interrupted (signal 2).\n");
    EXPECT_EQ(run->process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(run->process.exitCode(), 128 + SIGINT);
    EXPECT_EQ(
        pxtest::DescribeDifferences(before, pxtest::SnapshotTree(around.QPath().toStdString())),
        "");
}

INSTANTIATE_TEST_SUITE_P(Phases, InterruptPhases, ::testing::ValuesIn(PHASES),
                         [](const ::testing::TestParamInfo<Phase>& param) {
                             return std::string(param.param.name);
                         });

// A reader of the output that goes away (`| sed -n '/opened/q'`, a pager quit early) ends the
// run as Ctrl-C does: its private folder goes, and the exit code is 128 + 13. Here the reader
// goes while 7-Zip works, and the run's next line finds nobody to read it.
TEST(ClosedOutput, EndsTheRunCleanly) {
    pxtest::TempDir around;
    ASSERT_TRUE(around.Made()) << around.Error();
    const QString folder = around.QChild("measurement");
    ASSERT_TRUE(QDir().mkpath(folder));
    pxtest::SlowSevenZip slow;
    ASSERT_TRUE(slow.Error().isEmpty()) << slow.Error().toStdString();
    pxtest::SimProcess sim(PX_SIM_BINARY, {"--region0", PX_SAMPLE_ZIP});
    ASSERT_TRUE(sim.Ready()) << sim.Error();
    const pxtest::TreeSnapshot before = pxtest::SnapshotTree(around.QPath().toStdString());

    QProcess pipeline;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("USBIP_SERVERS", QString::fromStdString(sim.UsbipServers()));
    env.insert("PATH", slow.PathValue());
    pipeline.setProcessEnvironment(env);
    pipeline.setWorkingDirectory(folder);
    pipeline.start("/bin/bash",
                   {"-c", "\"$0\" --verbose 2>&1 | sed -n '/opened/q'; echo \"${PIPESTATUS[0]}\"",
                    PX_READ_BINARY});
    // The run's next line after the reader has gone finds nobody: then, or at the latest once
    // 7-Zip (held until the reader has surely gone) is done.
    QElapsedTimer clock;
    clock.start();
    while (!pipeline.waitForFinished(20)) {
        if (slow.WaitUntilStarted(0) != 0) slow.Release();
        ASSERT_EQ(pipeline.state(), QProcess::Running) << "the pipeline did not start";
        ASSERT_LT(clock.elapsed(), RUN_TIMEOUT_MS) << "the pipeline did not end";
    }
    EXPECT_EQ(pipeline.readAllStandardOutput().toStdString(), "141\n");
    EXPECT_EQ(
        pxtest::DescribeDifferences(before, pxtest::SnapshotTree(around.QPath().toStdString())),
        "");
}

}  // namespace
