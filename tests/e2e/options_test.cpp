// px-k31a-read's options end to end: the real binary in a fresh folder against px-k31a-sim
// processes, checking stdout and stderr byte for byte where they are the tool's own, the exit
// code, and every file in and around the folder.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/linux/unique_fd.h"
#include "tests/support/sim_process.h"
#include "tests/support/stored_zip.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_files.h"
#include "tests/support/time_slack.h"
#include "tests/support/tool_launcher.h"
#include "tests/support/tree_snapshot.h"

namespace {

using pxtest::SUCCESS_LINE;
using pxtest::WriteFile;

const int RUN_TIMEOUT_MS = pxtest::WithSlackMs(120000);
const std::string NOT_FOUND_LINE = "Error: Device not found.\n";

const std::string HELP =
    "Usage: px-k31a-read [--device PATH] [--verbose]\n"
    "       px-k31a-read --list [--verbose]\n"
    "       px-k31a-read --help | --version\n"
    "\n"
    "Fetches the level-correction file that a PX-K31A device keeps in its memory and\n"
    "leaves it in the current folder as PX-K31A.s2p. Without --device it reads the one\n"
    "attached device. Devices are searched on this machine's USB and on the USB/IP\n"
    "servers listed in USBIP_SERVERS (comma-separated unix:/path or host:port).\n"
    "\n"
    "Options:\n"
    "  -h, --help       Print this help and exit.\n"
    "  --version        Print the version and exit.\n"
    "  --list           Print the attached devices, one per line: the device path,\n"
    "                   then a tab and the serial number, USB port or USB/IP server\n"
    "                   where the path names one. Nothing else is done.\n"
    "  --device PATH    Read the device with this path, as --list prints it, also\n"
    "                   when several devices are attached.\n"
    "  --verbose        Tell on stderr which USB hosts were searched (and why one was\n"
    "                   skipped), the device's protocol version, the stored size and\n"
    "                   how 7-Zip ended. Stdout stays as without it.\n"
    "\n"
    "Exit codes:\n"
    "  0      PX-K31A.s2p is in the current folder (or --help, --version or --list\n"
    "         did their work)\n"
    "  1      failure; a line on stdout starting with \"Error: \" says why\n"
    "  2      the command line was not understood; nothing was touched\n"
    "  128+N  the run was ended by signal N (Ctrl-C: 130)\n"
    "\n"
    "Set LIBUSB_DEBUG=4 for libusb's own debug messages on stderr.\n";

// Each simulator serves an archive of its own, so a result tells which device it came from.
const std::string FROM_FIRST = "S-parameters of the first simulator\n";
const std::string FROM_SECOND = "S-parameters of the second simulator\n";

// The names the job removes before it starts; they must survive every run that does not start it.
const std::map<std::string, std::string> STALE_FILES = {
    {"PX-K31A.zip", "stale zip"},
    {"DoredIrivAdODU8520dE.s2p", "stale unpacked"},
    {"PX-K31A.s2p", "stale result"},
};

// A USB/IP server that listens and never accepts: a connection to it waits in its queue, so
// the test can tell whether the tool looked at it, and the tool gets no answer from it.
class SilentServer {
  public:
    SilentServer() : dir(QDir::tempPath() + "/px-silent-XXXXXX") {
        path = dir.QChild("silent.sock").toStdString();
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        fd = platform::UniqueFd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        ready = dir.Made() && fd.Valid() &&
                bind(fd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                listen(fd.Get(), 16) == 0;
    }
    bool Ready() const { return ready; }
    std::string Entry() const { return "unix:" + path; }
    // True when a connection has come (still queued, even if the tool has closed it since).
    bool WasContacted() const {
        platform::UniqueFd connection(accept4(fd.Get(), nullptr, nullptr, SOCK_CLOEXEC));
        return connection.Valid();
    }

  private:
    pxtest::TempDir dir;
    std::string path;
    platform::UniqueFd fd;
    bool ready = false;
};

std::string ListLine(const std::string& server, const std::string& busid) {
    return pxtest::UsbipDevicePath(server, busid) + "\tUSB/IP server " + server + ", bus id " +
           busid + "\n";
}

// The USB/IP hosts of a row.
struct Hosts {
    int firstDevices = 0;      // devices of the first simulator; 0: it does not run
    bool secondSim = false;    // a second simulator with one device
    std::string usbipServers;  // the value of USBIP_SERVERS; "" leaves it unset
};

Hosts NoSimulator(std::string usbipServers = "") { return {0, false, std::move(usbipServers)}; }
Hosts FirstSimulator(int devices, std::string usbipServers = "{first}") {
    return {devices, false, std::move(usbipServers)};
}
Hosts TwoSimulators() { return {1, true, "{first},{second}"}; }
// For a row that must not even look for a device: the silent server after a real one; the row
// checks that no connection came to it.
Hosts WatchedForASearch() { return {1, false, "{first},{silent}"}; }

struct OptionCase {
    const char* name;
    // "{first}"/"{second}" stand for the USB/IP address of a simulator, "{silent}" for the
    // silent server's; "{path:S:B}" for the device path of bus id B on simulator S, and
    // "{line:S:B}" for its line in --list.
    std::vector<std::string> arguments;
    Hosts hosts;
    std::string expectedOut;
    std::string expectedErr;  // byte for byte, unless stderrPieces names what it must hold
    int expectedExit;
    const std::string* result;  // what PX-K31A.s2p holds afterwards; nullptr: nothing changed
    bool silentContacted = false;
    // For the verbose rows: what the tool says of other hosts (this machine's USB) and of 7-Zip
    // depends on the machine, so the row names the pieces of stderr that do not.
    std::vector<std::string> stderrPieces = {};

    OptionCase ContactingTheSilentServer() const {
        OptionCase c = *this;
        c.silentContacted = true;
        return c;
    }
    OptionCase WithStderrHolding(std::vector<std::string> pieces) const {
        OptionCase c = *this;
        c.stderrPieces = std::move(pieces);
        return c;
    }
};

// Prints `out`, exits with 0 and changes no file.
OptionCase Prints(const char* name, std::vector<std::string> arguments, Hosts hosts,
                  std::string out) {
    return {name, std::move(arguments), std::move(hosts), std::move(out), "", 0, nullptr};
}

// Refuses the command line: nothing on stdout, one line on stderr, exit code 2, no file changed.
OptionCase RefusesUsage(const char* name, std::vector<std::string> arguments, Hosts hosts,
                        const std::string& what) {
    return {name,
            std::move(arguments),
            std::move(hosts),
            "",
            "px-k31a-read: " + what + " Try 'px-k31a-read --help'.\n",
            2,
            nullptr};
}

// Reads a device: the success line, exit code 0, and PX-K31A.s2p holds `result`.
OptionCase Reads(const char* name, std::vector<std::string> arguments, Hosts hosts,
                 const std::string& result) {
    return {name, std::move(arguments), std::move(hosts), SUCCESS_LINE, "", 0, &result};
}

// Finds no single device: the not-found line, exit code 1, no file changed.
OptionCase FindsNoDevice(const char* name, std::vector<std::string> arguments, Hosts hosts) {
    return {name, std::move(arguments), std::move(hosts), NOT_FOUND_LINE, "", 1, nullptr};
}

void PrintTo(const OptionCase& c, std::ostream* os) { *os << c.name; }

class Options : public ::testing::TestWithParam<OptionCase> {
  protected:
    void SetUp() override {
        ASSERT_TRUE(data.Made()) << data.Error();
        ASSERT_TRUE(around.Made()) << around.Error();
        ASSERT_TRUE(silent.Ready());
        WriteFile(data.QChild("first.zip"),
                  pxtest::StoredZip({{"DoredIrivAdODU8520dE.s2p", FROM_FIRST}}));
        WriteFile(data.QChild("second.zip"),
                  pxtest::StoredZip({{"DoredIrivAdODU8520dE.s2p", FROM_SECOND}}));
        folder = around.QChild("measurement");
        for (const auto& [name, contents] : STALE_FILES)
            WriteFile(folder + "/" + QString::fromStdString(name), contents);
        WriteFile(folder + "/config.ini", "the user's own config.ini\n");
        WriteFile(around.QChild("neighbour.txt"), "next to the folder\n");
    }

    std::string Substitute(std::string text) const {
        std::map<std::string, std::string> names = {
            {"{silent}", silent.Entry()},
            {"{folder}", folder.toStdString()},
            {"{first-zip-size}", std::to_string(QFileInfo(data.QChild("first.zip")).size())}};
        const pxtest::SimProcess* sims[] = {first.get(), second.get()};
        const char* keys[] = {"first", "second"};
        for (int i = 0; i < 2; ++i) {
            if (!sims[i]) continue;
            const std::string server = sims[i]->UsbipServers();
            names["{" + std::string(keys[i]) + "}"] = server;
            for (const char* busid : {"1-1", "1-2", "1-9"}) {
                const std::string suffix = std::string(keys[i]) + ":" + busid + "}";
                names["{path:" + suffix] = pxtest::UsbipDevicePath(server, busid);
                names["{line:" + suffix] = ListLine(server, busid);
            }
        }
        for (const auto& [key, value] : names) {
            for (std::size_t at = text.find(key); at != std::string::npos;
                 at = text.find(key, at + value.size()))
                text.replace(at, key.size(), value);
        }
        return text;
    }

    pxtest::TempDir data;    // the simulators' archives, outside the watched tree
    pxtest::TempDir around;  // the watched tree: the run's folder and a neighbour
    QString folder;
    SilentServer silent;
    std::unique_ptr<pxtest::SimProcess> first;
    std::unique_ptr<pxtest::SimProcess> second;
};

TEST_P(Options, DoWhatTheySayAndTouchNothingElse) {
    const OptionCase& c = GetParam();
    if (c.hosts.firstDevices > 0) {
        const std::vector<std::string> args = {"--devices", std::to_string(c.hosts.firstDevices),
                                               "--region0", data.QChild("first.zip").toStdString()};
        first = std::make_unique<pxtest::SimProcess>(PX_SIM_BINARY, args);
        ASSERT_TRUE(first->Ready()) << first->Error();
    }
    if (c.hosts.secondSim) {
        second = std::make_unique<pxtest::SimProcess>(
            PX_SIM_BINARY,
            std::vector<std::string>{"--region0", data.QChild("second.zip").toStdString()});
        ASSERT_TRUE(second->Ready()) << second->Error();
    }
    pxtest::TreeSnapshot expected = pxtest::SnapshotTree(around.QPath().toStdString());

    pxtest::ToolOptions options;
    options.folder = folder;
    options.usbipServers = Substitute(c.hosts.usbipServers);
    for (const std::string& a : c.arguments)
        options.arguments << QString::fromStdString(Substitute(a));
    const pxtest::ToolResult run = pxtest::RunTool(PX_READ_BINARY, options, RUN_TIMEOUT_MS);
    ASSERT_TRUE(run.ended) << "the tool did not end by itself";
    const std::string& err = run.err;

    EXPECT_EQ(run.out, Substitute(c.expectedOut));
    EXPECT_EQ(run.exitCode, c.expectedExit);
    if (!c.stderrPieces.empty()) {
        for (const std::string& row : c.stderrPieces) {
            const std::string piece = Substitute(row);
            EXPECT_NE(err.find(piece), std::string::npos) << "stderr lacks: " << piece << "\n"
                                                          << err;
        }
    } else {
        EXPECT_EQ(err, Substitute(c.expectedErr));
    }
    EXPECT_EQ(silent.WasContacted(), c.silentContacted);

    if (c.result) {
        const std::string prefix = "measurement/";
        for (const auto& entry : STALE_FILES) expected.erase(prefix + entry.first);
        expected[prefix + "PX-K31A.s2p"] = pxtest::FileEntry(*c.result);
    }
    EXPECT_EQ(
        pxtest::DescribeDifferences(expected, pxtest::SnapshotTree(around.QPath().toStdString())),
        "");
}

INSTANTIATE_TEST_SUITE_P(
    Table, Options,
    ::testing::Values(
        Prints("HelpWithADeviceAttached", {"--help"}, WatchedForASearch(), HELP),
        Prints("ShortHelp", {"-h"}, WatchedForASearch(), HELP),
        Prints("Version", {"--version"}, WatchedForASearch(),
               std::string("px-k31a-read ") + PX_VERSION + "\n"),
        RefusesUsage("UnknownOption", {"--frobnicate"}, WatchedForASearch(),
                     "Unknown option 'frobnicate'."),
        RefusesUsage("StrayArgument", {"now"}, WatchedForASearch(), "Unexpected argument 'now'."),
        // --help and --version print nothing when a word beside them is not understood.
        RefusesUsage("HelpWithAStrayArgument", {"--help", "now"}, WatchedForASearch(),
                     "Unexpected argument 'now'."),
        RefusesUsage("VersionWithAStrayArgument", {"now", "--version"}, WatchedForASearch(),
                     "Unexpected argument 'now'."),
        Prints("ListWithNone", {"--list"}, NoSimulator(), ""),
        Prints("ListWithOne", {"--list"}, FirstSimulator(1), "{line:first:1-1}"),
        Prints("ListWithTwoOnOneServer", {"--list"}, FirstSimulator(2),
               "{line:first:1-1}{line:first:1-2}"),
        Prints("ListWithTwoServers", {"--list"}, TwoSimulators(),
               "{line:first:1-1}{line:second:1-1}"),
        // Without --device two attached devices are refused; with it the second is read.
        FindsNoDevice("TwoDevicesWithoutDevice", {}, TwoSimulators()),
        Reads("DevicePicksTheSecondOfTwo", {"--device", "{path:second:1-1}"}, TwoSimulators(),
              FROM_SECOND),
        Reads("DevicePicksTheFirstOfTwoOnOneServer", {"--device={path:first:1-2}"},
              FirstSimulator(2), FROM_FIRST),
        FindsNoDevice("DeviceNamingNothing", {"--device", "{path:first:1-9}"}, FirstSimulator(2)),
        FindsNoDevice("DeviceNamingNoDevicePath", {"--device", "PX-K31A"}, FirstSimulator(1)),
        Reads("SLOW_VerboseWithASilentServer", {"--verbose"}, FirstSimulator(1, "{first},{silent}"),
              FROM_FIRST)
            .ContactingTheSilentServer()
            .WithStderrHolding(
                {"px-k31a-read: USB/IP server {first} searched: 1 exported device(s)\n",
                 "px-k31a-read: USB/IP server {silent} stayed silent (no answer in time); "
                 "skipped\n",
                 // The run's later searches do not wait for it again.
                 "px-k31a-read: USB/IP server {silent} stayed silent earlier; skipped\n",
                 "px-k31a-read: opened {path:first:1-1}: protocol version 4 (version command "
                 "status 0, status command status 0)\n",
                 "px-k31a-read: region 0: stored size {first-zip-size} bytes\n",
                 "px-k31a-read: 7-Zip: /",
                 // Run in the staging folder with fixed names: no folder name reaches 7-Zip.
                 " x -tzip -r- -y PX-K31A.zip -ounpacked DoredIrivAdODU8520dE.s2p "
                 "-x!DoredIrivAdODU8520dE.s2p/* exited with code 0\n",
                 "px-k31a-read: 7-Zip said: Everything is Ok\n"}),
        FindsNoDevice("VerboseWithNoDevice", {"--verbose"}, NoSimulator("bad-entry"))
            .WithStderrHolding(
                {"px-k31a-read: USBIP_SERVERS entry \"bad-entry\" not understood "
                 "(unix:/path or host:port); skipped\n",
                 "px-k31a-read: 0 matching devices found; one is chosen only when exactly one "
                 "is attached\n"})),
    [](const ::testing::TestParamInfo<OptionCase>& param) {
        return std::string(param.param.name);
    });

}  // namespace
