// px-k31a-read end to end against many and hostile USB/IP servers: a hundred silent servers
// listed before the device cost one time bound whatever the machine allows (few descriptors, no
// thread to be had), a list cut by the bound on what one server may make the run hold says so,
// and a bus id full of invisible and reordering characters prints escaped while --device with
// the printed path still finds the device.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <QElapsedTimer>
#include <QFile>
#include <QtGlobal>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/linux/unique_fd.h"
#include "tests/platform/usb_host/usbip/scripted_server.h"
#include "tests/support/ordinary_user.h"
#include "tests/support/sim_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_files.h"
#include "tests/support/time_slack.h"
#include "tests/support/tool_launcher.h"
#include "tests/support/tree_snapshot.h"

namespace {

using pxtest::ReadFile;
using pxtest::SUCCESS_LINE;

constexpr int RUN_CEILING_MS = 60000;
constexpr int SILENT_SERVERS = 100;
constexpr long long DISCOVERY_BOUND_MS = 2000;

// Servers that listen and never accept, with room for one waiting connection each: the tool
// gets no answer from them, and once a queue is full, not even a connection.
class SilentServers {
  public:
    explicit SilentServers(int count) {
        ready = folder.Made() && ::chmod(folder.Path().c_str(), 0755) == 0;
        for (int i = 0; ready && i < count; ++i) {
            const std::string path = folder.Child("s" + std::to_string(i)).string();
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
            platform::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
            ready = fd.Valid() &&
                    ::bind(fd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                    ::chmod(path.c_str(), 0777) == 0 && ::listen(fd.Get(), 1) == 0;
            entries += "unix:" + path + ",";
            sockets.push_back(std::move(fd));
        }
    }
    bool Ready() const { return ready; }
    // Their USBIP_SERVERS entries, each followed by a comma.
    const std::string& Entries() const { return entries; }

  private:
    pxtest::TempDir folder;
    std::vector<platform::UniqueFd> sockets;
    std::string entries;
    bool ready = false;
};

// A world that an ordinary user can reach as well: a simulator open to all users, a folder of
// the run's own, the user's runtime folder, and a copy of the tool where that user may run it.
class RemoteServers : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(around.Made()) << around.Error();
        ASSERT_EQ(::chmod(Around().c_str(), 0755), 0);
        ASSERT_EQ(::mkdir(Folder().c_str(), 0755), 0);
        ASSERT_TRUE(pxtest::GiveToOrdinaryUser(Folder()));
        ASSERT_EQ(::mkdir(Runtime().c_str(), 0700), 0);
        ASSERT_TRUE(pxtest::GiveToOrdinaryUser(Runtime()));
        ASSERT_TRUE(QFile::copy(PX_READ_BINARY, QString::fromStdString(Tool())));
        ASSERT_EQ(::chmod(Tool().c_str(), 0755), 0);
    }

    std::string Around() const { return around.Path().string(); }
    std::string Folder() const { return Around() + "/measurement"; }
    std::string Runtime() const { return Around() + "/runtime"; }
    std::string Tool() const { return Around() + "/px-k31a-read"; }

    pxtest::ToolResult Run(const std::string& servers, QStringList arguments,
                           const std::string& shellBefore = "", bool asOrdinaryUser = false) {
        pxtest::ToolOptions options;
        // The ordinary user's runs take their mutex in that user's own runtime folder; the
        // test's own runs in the test's (the test main sets it).
        if (asOrdinaryUser) {
            std::string error;
            options.through = pxtest::OrdinaryUserCommand({}, &error);
            EXPECT_EQ(error, "");
            options.environment = {{"XDG_RUNTIME_DIR", QString::fromStdString(Runtime())}};
            // LeakSanitizer needs a thread of its own at exit, which the process limit of these
            // runs does not give (in the sanitizers' build only; the tool itself needs none).
            const QString sanitizer = qEnvironmentVariable("ASAN_OPTIONS");
            options.environment.emplace_back(
                "ASAN_OPTIONS", sanitizer + (sanitizer.isEmpty() ? "" : ":") + "detect_leaks=0");
        }
        options.shellBefore = shellBefore;
        options.folder = QString::fromStdString(Folder());
        options.usbipServers = servers;
        options.arguments = std::move(arguments);
        return pxtest::RunTool(Tool(), options, RUN_CEILING_MS);
    }

    pxtest::TempDir around;
};

// Where the machine gives few descriptors, the servers are asked in waves that share the one
// bound; where it gives no thread, nothing needs one. Either way every listed server is asked,
// and the device listed after a hundred silent servers is found within one bound.
TEST_F(RemoteServers, SLOW_HundredSilentServersBeforeTheDeviceCostOneBound) {
    SilentServers silent(SILENT_SERVERS);
    ASSERT_TRUE(silent.Ready());
    pxtest::SimProcess sim(PX_SIM_BINARY, {"--region0", PX_SAMPLE_ZIP});
    ASSERT_TRUE(sim.Ready()) << sim.Error();
    ASSERT_TRUE(sim.OpenToAllUsers());
    const std::string servers = silent.Entries() + sim.UsbipServers();
    const std::string listLine = pxtest::UsbipDevicePath(sim.UsbipServers(), "1-1") +
                                 "\tUSB/IP server " + sim.UsbipServers() + ", bus id 1-1\n";

    const struct {
        const char* label;
        std::string shellBefore;
        bool asOrdinaryUser;  // the process limit binds an ordinary user only
        QStringList arguments;
        std::string expectedOut;
        long long restOfTheRunMs;  // besides discovery
    } rows[] = {
        {"hard descriptor limit of 64", "ulimit -n 64 &&", false, {}, SUCCESS_LINE, 2000},
        {"hard descriptor limit of 64, --list",
         "ulimit -n 64 &&",
         false,
         {"--list"},
         listLine,
         500},
        // One process and not one thread more for the user (ulimit -u; -p in dash): the run's
        // own process.
        {"no thread to be had, --list", "ulimit -p 1 &&", true, {"--list"}, listLine, 500},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        QElapsedTimer clock;
        clock.start();
        const pxtest::ToolResult run =
            Run(servers, row.arguments, row.shellBefore, row.asOrdinaryUser);
        const qint64 took = clock.elapsed();
        ASSERT_TRUE(run.ended);
        EXPECT_EQ(run.out, row.expectedOut) << run.err;
        EXPECT_EQ(run.exitCode, 0);
        EXPECT_LT(took, pxtest::WithSlackMs(DISCOVERY_BOUND_MS + row.restOfTheRunMs));
        QFile::remove(QString::fromStdString(Folder() + "/PX-K31A.s2p"));
    }
}

// A server that lists more devices than the run keeps of one server: --list prints the kept
// ones and says on stderr how many were left out and why.
TEST_F(RemoteServers, AListCutByTheBoundSaysSo) {
    constexpr int LISTED = 1024;
    constexpr int KEPT = 256;
    std::vector<pxtest::ListedDevice> devices;
    for (int i = 1; i <= LISTED; ++i) devices.push_back({"9-" + std::to_string(i)});
    const std::vector<std::uint8_t> reply = pxtest::DevlistReply(devices);
    auto answer = [reply](pxtest::Peer& peer) {
        std::uint16_t code = 0;
        std::string busid;
        if (peer.ReadOpRequest(&code, &busid)) peer.Write(reply);
    };
    pxtest::ScriptedServer hostile({answer});
    pxtest::SimProcess sim(PX_SIM_BINARY, {"--region0", PX_SAMPLE_ZIP});
    ASSERT_TRUE(sim.Ready()) << sim.Error();

    const pxtest::ToolResult run = Run(hostile.Address() + "," + sim.UsbipServers(), {"--list"});
    ASSERT_TRUE(run.ended);
    std::string expected;
    for (int i = 1; i <= KEPT; ++i) {
        const std::string busid = "9-" + std::to_string(i);
        expected += pxtest::UsbipDevicePath(hostile.Address(), busid) + "\tUSB/IP server " +
                    hostile.Address() + ", bus id " + busid + "\n";
    }
    expected += pxtest::UsbipDevicePath(sim.UsbipServers(), "1-1") + "\tUSB/IP server " +
                sim.UsbipServers() + ", bus id 1-1\n";
    EXPECT_EQ(run.out, expected);
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.err, "px-k31a-read: USB/IP server " + hostile.Address() +
                           " listed 1024 devices; the first 256 are kept and 768 left out (the "
                           "most kept of one server)\n");
}

// A bus id holding U+202E RIGHT-TO-LEFT OVERRIDE, U+200B ZERO WIDTH SPACE and a backslash
// before "x1b": --list shows each of them escaped, so that what the user sees is what the bus
// id holds, and --device with the printed path reads that device.
TEST_F(RemoteServers, ABusIdFullOfInvisibleCharactersPrintsEscapedAndIsFound) {
    const std::string busid =
        "1-\xe2\x80\xae"
        "1\xe2\x80\x8b\\x1b";
    pxtest::SimProcess sim(PX_SIM_BINARY, {"--region0", PX_SAMPLE_ZIP, "--bus-id", busid});
    ASSERT_TRUE(sim.Ready()) << sim.Error();
    const std::string path = pxtest::UsbipDevicePath(sim.UsbipServers(), busid);

    const pxtest::ToolResult list = Run(sim.UsbipServers(), {"--list"});
    ASSERT_TRUE(list.ended);
    EXPECT_EQ(list.out, path + "\tUSB/IP server " + sim.UsbipServers() +
                            ", bus id 1-\\xe2\\x80\\xae1\\xe2\\x80\\x8b\\\\x1b\n");
    EXPECT_EQ(list.exitCode, 0);

    const std::string printedPath = list.out.substr(0, list.out.find('\t'));
    const pxtest::ToolResult read =
        Run(sim.UsbipServers(), {"--device", QString::fromStdString(printedPath)});
    ASSERT_TRUE(read.ended);
    EXPECT_EQ(read.out, SUCCESS_LINE);
    EXPECT_EQ(read.exitCode, 0);
    EXPECT_EQ(ReadFile(Folder() + "/PX-K31A.s2p"), ReadFile(PX_SAMPLE_S2P));
}

// --device names a device on a server that gives no list in time: the run cannot tell whether
// the device is there, and says so beside the usual line.
TEST_F(RemoteServers, SLOW_ADeviceOnASilentServerSaysItCouldNotLook) {
    SilentServers silent(1);
    ASSERT_TRUE(silent.Ready());
    const std::string entry = silent.Entries().substr(0, silent.Entries().size() - 1);
    const pxtest::ToolResult run =
        Run(entry, {"--device", QString::fromStdString(pxtest::UsbipDevicePath(entry, "1-1"))});
    ASSERT_TRUE(run.ended);
    EXPECT_EQ(run.out, "Error: Device not found.\n");
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.err, "px-k31a-read: could not look for bus id 1-1 on USB/IP server " + entry +
                           ": stayed silent (no answer in time)\n");
}

}  // namespace
