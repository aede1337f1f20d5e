// Ctrl-C ends a run at once, whatever it waits for: servers that stay silent, the device lock
// that another process holds, a device that does not answer, 7-Zip. Each row checks the one
// line, the end by SIGINT, the folder as it was, and how long the run took to end after the signal
// (the waits themselves last 2 to 10 s). A reader that goes away (SIGPIPE) ends a run the same way.
// Afterwards the run ends by the signal itself, as a shell expects of a program it stopped.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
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
#include "tests/support/test_files.h"
#include "tests/support/time_slack.h"
#include "tests/support/tool_launcher.h"
#include "tests/support/tree_snapshot.h"
#include "tests/support/wait_until.h"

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
    // Ended by the signal itself, after its cleanup (Qt gives the signal as the exit code).
    EXPECT_EQ(run->process.exitStatus(), QProcess::CrashExit);
    EXPECT_EQ(run->process.exitCode(), SIGINT);
    EXPECT_EQ(
        pxtest::DescribeDifferences(before, pxtest::SnapshotTree(around.QPath().toStdString())),
        "");
}

INSTANTIATE_TEST_SUITE_P(Phases, InterruptPhases, ::testing::ValuesIn(PHASES),
                         [](const ::testing::TestParamInfo<Phase>& param) {
                             return std::string(param.param.name);
                         });

// The process group of the run whose 7-Zip child is `sevenZipPid`: that child's parent.
pid_t RunOfSevenZip(qint64 sevenZipPid, pid_t* group) {
    QFile stat(QStringLiteral("/proc/%1/stat").arg(sevenZipPid));
    if (!stat.open(QIODevice::ReadOnly)) return 0;
    const QByteArray line = stat.readAll();
    // "pid (name) state ppid ...": the name may hold anything but ends at the last ')'.
    const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
    const pid_t run = fields.size() > 1 ? static_cast<pid_t>(fields[1].toLong()) : 0;
    *group = run > 0 ? ::getpgid(run) : -1;
    return run;
}

// What a shell sees of a run that a signal ended, with the run's tidying done first: Ctrl-C
// (SIGINT to the foreground process group, as a terminal sends it) stops a calling script's loop
// at once, and the shell that called the script stops too with 130, as bash does when its
// foreground job ended by SIGINT; $? says 128 + the signal for each signal the run ends on. SIGQUIT
// leaves no core dump. The outer shell, with job control on (set -m), runs each job in a process
// group of its own, so that only the script and the run get the group's signal.
struct ShellCase {
    const char* name;
    int signal;
    bool toGroup;  // to the run's whole process group; else to the run alone
    const char* script;
    const char* expected;  // the outer shell's stdout, the run's own lines among it
};

const char LOOP[] =
    "set -m; bash -c 'for round in 1 2 3; do \"$0\" 2>/dev/null; echo \"round $?\"; done' "
    "\"$0\"; echo \"loop $?\"";
const char ONE_RUN[] = "set -m; \"$0\" 2>/dev/null; echo \"run $?\"";

const ShellCase SHELL_CASES[] = {
    {"CtrlCStopsTheLoop", SIGINT, true, LOOP, "Error: The run was interrupted (signal 2).\n"},
    {"Sigterm", SIGTERM, false, ONE_RUN, "Error: The run was interrupted (signal 15).\nrun 143\n"},
    {"Sighup", SIGHUP, false, ONE_RUN, "Error: The run was interrupted (signal 1).\nrun 129\n"},
    {"Sigquit", SIGQUIT, false, ONE_RUN, "Error: The run was interrupted (signal 3).\nrun 131\n"},
};

void PrintTo(const ShellCase& c, std::ostream* os) { *os << c.name; }

// A run that a bash script starts in a fresh folder beside a simulator, with 7-Zip held at its
// start until the test releases it: what the rows about a shell and a signal share.
struct HeldRun {
    pxtest::TempDir around;
    QString folder = around.QChild("measurement");
    pxtest::SlowSevenZip slow;
    pxtest::SimProcess sim{PX_SIM_BINARY, {"--region0", PX_SAMPLE_ZIP}};
    pxtest::TreeSnapshot before;

    // Empty when everything is in place; else what is not.
    std::string Problem() {
        if (!around.Made()) return around.Error();
        if (!QDir().mkpath(folder)) return "no folder " + folder.toStdString();
        if (!slow.Error().isEmpty()) return slow.Error().toStdString();
        if (!sim.Ready()) return sim.Error();
        before = pxtest::SnapshotTree(around.QPath().toStdString());
        return {};
    }

    void StartShell(QProcess* shell, const QStringList& arguments) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("USBIP_SERVERS", QString::fromStdString(sim.UsbipServers()));
        env.insert("PATH", slow.PathValue());
        shell->setProcessEnvironment(env);
        shell->setWorkingDirectory(folder);
        shell->start("/bin/bash", arguments);
    }

    // What changed in and around the folder since Problem() found everything in place.
    std::string Changes() const {
        return pxtest::DescribeDifferences(before,
                                           pxtest::SnapshotTree(around.QPath().toStdString()));
    }
};

class ShellSees : public ::testing::TestWithParam<ShellCase> {};

TEST_P(ShellSees, TheSignalThatEndedTheRun) {
    const ShellCase& c = GetParam();
    HeldRun held;
    ASSERT_EQ(held.Problem(), "");
    QProcess shell;
    held.StartShell(&shell, {"-c", c.script, PX_READ_BINARY});
    const qint64 sevenZip = held.slow.WaitUntilStarted(RUN_TIMEOUT_MS);
    ASSERT_NE(sevenZip, 0) << "the run never unpacked";
    pid_t group = -1;
    const pid_t run = RunOfSevenZip(sevenZip, &group);
    ASSERT_GT(run, 0);
    // Never this test's own group: the shell's job control gave the script one of its own.
    ASSERT_GT(group, 0);
    ASSERT_NE(group, ::getpgid(0));
    ASSERT_EQ(::kill(c.toGroup ? -group : run, c.signal), 0);
    // A run that went on would meet 7-Zip released, and later rounds would not wait.
    held.slow.Release();
    ASSERT_TRUE(shell.waitForFinished(RUN_TIMEOUT_MS));

    EXPECT_EQ(shell.readAllStandardOutput().toStdString(), c.expected);
    EXPECT_EQ(shell.readAllStandardError().toStdString().find("core dumped"), std::string::npos);
    // The outer shell stops at Ctrl-C too, and says 130 itself (however it ends: by the signal,
    // which Qt gives as the code, or with the code).
    const int outer =
        shell.exitStatus() == QProcess::CrashExit ? 128 + shell.exitCode() : shell.exitCode();
    EXPECT_EQ(outer, c.toGroup ? 128 + c.signal : 0);
    EXPECT_EQ(held.Changes(), "");
}

INSTANTIATE_TEST_SUITE_P(Signals, ShellSees, ::testing::ValuesIn(SHELL_CASES),
                         [](const ::testing::TestParamInfo<ShellCase>& param) {
                             return std::string(param.param.name);
                         });

// A reader of the output that goes away (a pager quit early, `| head`) ends the run as Ctrl-C
// does: its private folder goes, and the shell sees 128 + 13. The reader goes only once the run
// has made its staging folder and 7-Zip (held meanwhile) works in it; 7-Zip goes on only once
// the reader has surely gone, so the run's next line finds nobody to read it however loaded the
// machine is.
TEST(ClosedOutput, EndsTheRunCleanly) {
    HeldRun held;
    ASSERT_EQ(held.Problem(), "");
    pxtest::TempDir handshake;
    ASSERT_TRUE(handshake.Made()) << handshake.Error();
    QProcess pipeline;
    // The reader reads nothing: it closes its end when told to, and then says that it has.
    held.StartShell(&pipeline,
                    {"-c",
                     "\"$0\" --verbose 2>&1 | { while [ ! -e \"$1/go\" ]; do sleep 0.02; done; "
                     "exec 0<&-; : > \"$1/gone\"; }; echo \"${PIPESTATUS[0]}\"",
                     PX_READ_BINARY, handshake.QPath()});
    ASSERT_NE(held.slow.WaitUntilStarted(RUN_TIMEOUT_MS), 0) << "the run never unpacked";
    ASSERT_TRUE(QFile(handshake.QChild("go")).open(QIODevice::WriteOnly));
    ASSERT_TRUE(pxtest::WaitUntil(std::chrono::milliseconds(RUN_TIMEOUT_MS), [&] {
        return QFile::exists(handshake.QChild("gone"));
    })) << "the reader never went";
    held.slow.Release();
    ASSERT_TRUE(pipeline.waitForFinished(RUN_TIMEOUT_MS)) << "the pipeline did not end";
    EXPECT_EQ(pipeline.readAllStandardOutput().toStdString(), "141\n");
    EXPECT_EQ(held.Changes(), "");
}

// Without --verbose the run writes its one line only at its end: a reader that went away before
// that (`| head -c0`, a pager quit at once) stops nothing. The run completes, keeps the result and
// exits with 0; its line is lost.
TEST(PlainRunIntoClosedOutput, CompletesAndKeepsItsResult) {
    pxtest::TempDir around;
    ASSERT_TRUE(around.Made()) << around.Error();
    const QString folder = around.QChild("measurement");
    ASSERT_TRUE(QDir().mkpath(folder));
    pxtest::SimProcess sim(PX_SIM_BINARY, {"--region0", PX_SAMPLE_ZIP});
    ASSERT_TRUE(sim.Ready()) << sim.Error();
    pxtest::TreeSnapshot expected = pxtest::SnapshotTree(around.QPath().toStdString());

    QProcess pipeline;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("USBIP_SERVERS", QString::fromStdString(sim.UsbipServers()));
    pipeline.setProcessEnvironment(env);
    pipeline.setWorkingDirectory(folder);
    // The reader closes its end before the run can have written anything.
    pipeline.start("/bin/bash",
                   {"-c", "\"$0\" | exec 0<&-; echo \"${PIPESTATUS[0]}\"", PX_READ_BINARY});
    ASSERT_TRUE(pipeline.waitForFinished(RUN_TIMEOUT_MS)) << "the pipeline did not end";
    EXPECT_EQ(pipeline.readAllStandardOutput().toStdString(), "0\n");
    expected["measurement/PX-K31A.s2p"] = pxtest::FileEntry(pxtest::ReadFile(PX_SAMPLE_S2P));
    EXPECT_EQ(
        pxtest::DescribeDifferences(expected, pxtest::SnapshotTree(around.QPath().toStdString())),
        "");
}

}  // namespace
