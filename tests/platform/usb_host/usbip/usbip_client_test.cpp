// The USB/IP client backend against scripted servers: what it lists, how it imports, how it
// carries transfers, and how it survives a server that times out, lies or goes away.

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/last_error.h"
#include "platform/usb_host/instance_names.h"
#include "platform/usb_host/usbip/imported_device.h"
#include "platform/usb_host/usbip/server_list.h"
#include "platform/usb_host/usbip/server_queries.h"
#include "platform/usb_host/usbip/usbip_host.h"
#include "tests/platform/usb_host/usbip/devlist_query.h"
#include "tests/platform/usb_host/usbip/scripted_server.h"
#include "tests/support/own_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/time_slack.h"

namespace {

using platform::UsbHost;
using platform::UsbHostDevice;
using platform::UsbInterfaceInfo;
using pxtest::ListedDevice;
using pxtest::OpenDescriptors;
using pxtest::Peer;
using pxtest::ScopedEnv;
using pxtest::ScriptedServer;
using Clock = std::chrono::steady_clock;
namespace usbip = wire::usbip;

constexpr const char* BUSID = "1-1";
constexpr std::uint32_t DEVID = 0x00010002;  // bus 1, device 2 in the scripted import reply

std::vector<std::uint8_t> Pattern(std::size_t length, std::uint8_t seed) {
    std::vector<std::uint8_t> bytes(length);
    for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i * 7);
    return bytes;
}

long long MillisecondsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

ScriptedServer::Handler ListDevices(std::vector<ListedDevice> devices) {
    return [devices](Peer& peer) {
        std::uint16_t code = 0;
        std::string busid;
        ASSERT_TRUE(peer.ReadOpRequest(&code, &busid));
        ASSERT_EQ(code, usbip::OP_REQ_DEVLIST);
        peer.AnswerDevlist(pxtest::DevlistReply(devices));
    };
}

// Answers the import of BUSID and its SET_CONFIGURATION, then runs `urbs`.
ScriptedServer::Handler ImportThen(std::function<void(Peer&)> urbs) {
    return [urbs](Peer& peer) {
        std::uint16_t code = 0;
        std::string busid;
        ASSERT_TRUE(peer.ReadOpRequest(&code, &busid));
        ASSERT_EQ(code, usbip::OP_REQ_IMPORT);
        ASSERT_EQ(busid, BUSID);
        ASSERT_TRUE(peer.AnswerImport(busid));
        ASSERT_TRUE(peer.AcceptConfiguration());
        urbs(peer);
    };
}

// Lists the one device of `server` and opens it.
DWORD OpenOnly(const ScriptedServer& server, std::unique_ptr<UsbHostDevice>* device) {
    ScopedEnv env(platform::usbip::SERVERS_VARIABLE, server.Address().c_str());
    std::unique_ptr<UsbHost> host = platform::usbip::CreateUsbIpHost();
    std::vector<UsbInterfaceInfo> interfaces;
    EXPECT_EQ(host->Enumerate(&interfaces), ERROR_SUCCESS);
    if (interfaces.size() != 1) {
        ADD_FAILURE() << interfaces.size() << " interfaces listed";
        return ERROR_FILE_NOT_FOUND;
    }
    return host->Open(interfaces[0], device);
}

// A bulk IN submit for `length` bytes on 0x81, as the client must send it.
void ExpectBulkInSubmit(const Peer::Command& command, std::int32_t length) {
    EXPECT_EQ(command.submit.basic.command, usbip::CMD_SUBMIT);
    EXPECT_EQ(command.submit.basic.devid, DEVID);
    EXPECT_EQ(command.submit.basic.direction, usbip::DIR_IN);
    EXPECT_EQ(command.submit.basic.ep, 1u);
    EXPECT_EQ(command.submit.transferFlags & usbip::URB_DIR_IN, usbip::URB_DIR_IN);
    EXPECT_EQ(command.submit.transferBufferLength, length);
    EXPECT_TRUE(command.out.empty());
}

// The peer of a connected socket in the form of a USBIP_SERVERS entry ("unix:<path>" or
// "127.0.0.1:<port>"); empty for anything else. Only the client's end of a connection has the
// server's address as its peer.
std::string PeerEntry(int fd) {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) return {};
    if (peer.ss_family == AF_UNIX) {
        const auto* unixPeer = reinterpret_cast<const sockaddr_un*>(&peer);
        if (length <= offsetof(sockaddr_un, sun_path) || unixPeer->sun_path[0] == '\0') return {};
        return std::string("unix:") + unixPeer->sun_path;
    }
    if (peer.ss_family == AF_INET) {
        const auto* inetPeer = reinterpret_cast<const sockaddr_in*>(&peer);
        char host[INET_ADDRSTRLEN] = {};
        if (!inet_ntop(AF_INET, &inetPeer->sin_addr, host, sizeof host)) return {};
        return std::string(host) + ":" + std::to_string(ntohs(inetPeer->sin_port));
    }
    return {};
}

// The RET_SUBMIT of a bulk OUT: the bytes taken, no payload.
void AcceptOut(Peer& peer, std::uint32_t seqnum, std::int32_t length) {
    usbip::RetSubmit accepted;
    accepted.basic.seqnum = seqnum;
    accepted.actualLength = length;
    std::uint8_t header[usbip::URB_HEADER_SIZE];
    usbip::EncodeRetSubmit(accepted, header);
    peer.Write(header, sizeof header);
}

// ---- USBIP_SERVERS and instance names ---------------------------------------------------------

TEST(UsbIpServerList, ParsesEachFormAndSkipsWhatIsNeither) {
    struct Row {
        const char* value;
        std::vector<std::string> entries;
    };
    const Row rows[] = {
        {"", {}},
        {"unix:/run/a.sock", {"unix:/run/a.sock"}},
        {" unix:/run/a.sock , 127.0.0.1:3240 ,,", {"unix:/run/a.sock", "127.0.0.1:3240"}},
        {"[::1]:3240,localhost:1", {"[::1]:3240", "localhost:1"}},
        {"unix:,:3240,host:,host:0,host:65536,host:x1,::1:3240,[::1]3240,nohost", {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.value);
        std::vector<std::string> entries;
        for (const auto& server : platform::usbip::ParseServerList(row.value))
            entries.push_back(server.entry);
        EXPECT_EQ(entries, row.entries);
    }
    const auto v6 = platform::usbip::ParseServerList("[::1]:3240");
    ASSERT_EQ(v6.size(), 1u);
    EXPECT_EQ(v6[0].host, "::1");
    EXPECT_EQ(v6[0].port, "3240");
}

// --verbose names each entry that it skips, as the user wrote it, and why. A relative socket
// path would be looked up in the current folder, where another user could plant a socket that
// answers as a device.
TEST(UsbIpServerList, ReportsTheEntriesItSkips) {
    using platform::usbip::SkippedEntry;
    const std::string notUnderstood = "not understood (unix:/path or host:port)";
    const std::string relative =
        "names a socket by a relative path, which would be looked up in the current folder "
        "(unix: entries must be absolute)";
    std::vector<SkippedEntry> skipped;
    const auto servers = platform::usbip::ParseServerList(
        " unix:/run/a.sock , nohost,,unix:, host:0 ,127.0.0.1:3240,unix:evil.sock,unix:./x",
        &skipped);
    EXPECT_EQ(servers.size(), 2u);
    EXPECT_EQ(skipped, (std::vector<SkippedEntry>{{"nohost", notUnderstood},
                                                  {"unix:", notUnderstood},
                                                  {"host:0", notUnderstood},
                                                  {"unix:evil.sock", relative},
                                                  {"unix:./x", relative}}));
}

TEST(UsbIpServerList, InstanceNamesAreLowerCaseWithoutHashAndDistinct) {
    using platform::UsbIpInstance;
    EXPECT_EQ(UsbIpInstance("unix:/tmp/Sim.sock", "1-1"), "usbip&unix_3a_2ftmp_2f_53im.sock&1-1");
    EXPECT_EQ(UsbIpInstance("127.0.0.1:3240", "2-1.4"), "usbip&127.0.0.1_3a3240&2-1.4");
    EXPECT_EQ(UsbIpInstance("h:1", "a#b&C"), "usbip&h_3a1&a_23b_26_43");
    // Names that folding or dropping characters would merge stay apart.
    EXPECT_NE(UsbIpInstance("unix:/tmp/A", "1-1"), UsbIpInstance("unix:/tmp/a", "1-1"));
    EXPECT_NE(UsbIpInstance("unix:/a&b", "c"), UsbIpInstance("unix:/a", "b&c"));
}

// ---- enumeration --------------------------------------------------------------------------

TEST(UsbIpEnumerate, WithoutTheVariableNoSocketIsTouched) {
    ScriptedServer server({ListDevices({{BUSID}})});
    ScopedEnv env(platform::usbip::SERVERS_VARIABLE, nullptr);
    std::vector<UsbInterfaceInfo> interfaces{UsbInterfaceInfo{}};
    EXPECT_EQ(platform::usbip::CreateUsbIpHost()->Enumerate(&interfaces), ERROR_SUCCESS);
    EXPECT_TRUE(interfaces.empty());
    EXPECT_EQ(server.ConnectionsAccepted(), 0);
}

TEST(UsbIpEnumerate, ListsTheVendorSpecificFunctionsAsWindowsWouldSplitThem) {
    ScriptedServer server({ListDevices({
        {"1-1", 0x1d7c, 0x02b4, {0xFF}},
        {"1-2", 0x1d7c, 0x02b4, {0x03}},                    // not vendor specific: left out
        {"1-3", 0x1d7c, 0x02b4, {0x03, 0xFF, 0x08, 0xFF}},  // composite: its 0xff interfaces
        {"1-4", 0x1d7c, 0x02b4, {}},                        // no interface at all
        {"1-5", 0x1234, 0x5678, {0xFF}},                    // matching ids is discovery's job
        // Several interfaces under a class of the device's own: one function, its first one.
        {"1-6", 0x1d7c, 0x02b4, {0xFF, 0xFF}, 0xFF},
        {"1-7", 0x1d7c, 0x02b4, {0x03, 0xFF}, 0xFF},
        // Interface association: split like a device without a class.
        {"1-8", 0x1d7c, 0x02b4, {0x03, 0xFF}, 0xEF},
    })});
    ScopedEnv env(platform::usbip::SERVERS_VARIABLE, server.Address().c_str());
    std::vector<UsbInterfaceInfo> interfaces;
    ASSERT_EQ(platform::usbip::CreateUsbIpHost()->Enumerate(&interfaces), ERROR_SUCCESS);

    auto instance = [&](const char* busid) {
        return platform::UsbIpInstance(server.Address(), busid);
    };
    struct Expected {
        std::uint16_t vid, pid;
        std::string instance;
        int compositeInterface;
    };
    const std::vector<Expected> expected = {
        {0x1d7c, 0x02b4, instance("1-1"), -1}, {0x1d7c, 0x02b4, instance("1-3"), 1},
        {0x1d7c, 0x02b4, instance("1-3"), 3},  {0x1234, 0x5678, instance("1-5"), -1},
        {0x1d7c, 0x02b4, instance("1-6"), -1}, {0x1d7c, 0x02b4, instance("1-8"), 1},
    };
    ASSERT_EQ(interfaces.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(interfaces[i].vendorId, expected[i].vid);
        EXPECT_EQ(interfaces[i].productId, expected[i].pid);
        EXPECT_EQ(interfaces[i].instance, expected[i].instance);
        EXPECT_EQ(interfaces[i].compositeInterface, expected[i].compositeInterface);
    }
}

// Every way a server can fail its device list; each is skipped, the good one still counts,
// and the silent one costs no more than the answer time limit.
TEST(UsbIpEnumerate, SLOW_SkipsServersThatFailAndKeepsTheOthers) {
    auto answer = [](std::vector<std::uint8_t> reply) {
        return [reply](Peer& peer) {
            std::uint16_t code = 0;
            std::string busid;
            if (peer.ReadOpRequest(&code, &busid)) peer.Write(reply);
        };
    };
    std::vector<std::uint8_t> good = pxtest::DevlistReply({{BUSID}});
    std::vector<std::uint8_t> wrongVersion = good;
    wrongVersion[1] = 0x10;
    std::vector<std::uint8_t> wrongCode = good;
    wrongCode[3] = 0x03;
    std::vector<std::uint8_t> failed = good;
    failed[7] = usbip::ST_NA;
    std::vector<std::uint8_t> hugeCount = good;
    hugeCount[8] = 0x7F;
    std::vector<std::uint8_t> truncated(good.begin(), good.begin() + 100);
    std::vector<std::uint8_t> lostInterface(good.begin(), good.end() - 1);

    std::vector<std::unique_ptr<ScriptedServer>> servers;
    std::string list = "unix:/nonexistent/px-usbip.sock";
    for (auto reply : {wrongVersion, wrongCode, failed, hugeCount, truncated, lostInterface}) {
        servers.push_back(
            std::make_unique<ScriptedServer>(std::vector<ScriptedServer::Handler>{answer(reply)}));
        list += "," + servers.back()->Address();
    }
    servers.push_back(std::make_unique<ScriptedServer>(std::vector<ScriptedServer::Handler>{
        [](Peer& peer) { peer.WaitForClose(); }}));  // accepts, never answers
    list += "," + servers.back()->Address();
    servers.push_back(
        std::make_unique<ScriptedServer>(std::vector<ScriptedServer::Handler>{answer(good)}));
    list += "," + servers.back()->Address();

    ScopedEnv env(platform::usbip::SERVERS_VARIABLE, list.c_str());
    std::vector<UsbInterfaceInfo> interfaces;
    const auto start = Clock::now();
    EXPECT_EQ(platform::usbip::CreateUsbIpHost()->Enumerate(&interfaces), ERROR_SUCCESS);
    const auto elapsed = MillisecondsSince(start);
    EXPECT_GE(elapsed, 1900);
    EXPECT_LT(elapsed, pxtest::WithSlackMs(4000));
    ASSERT_EQ(interfaces.size(), 1u);
    EXPECT_EQ(interfaces[0].instance, platform::UsbIpInstance(servers.back()->Address(), BUSID));
}

// A run searches up to three times (count, choice, open); a server that let the time limit
// pass once is not asked again by the same host, so it costs the run one limit. The servers
// that answer are asked every time.
TEST(UsbIpEnumerate, SLOW_AServerThatStayedSilentIsNotAskedAgain) {
    ScriptedServer silent({[](Peer& peer) { peer.WaitForClose(); }});
    ScriptedServer good({ListDevices({{BUSID}}), ListDevices({{BUSID}})});
    const std::string list = silent.Address() + "," + good.Address();
    ScopedEnv env(platform::usbip::SERVERS_VARIABLE, list.c_str());
    std::unique_ptr<UsbHost> host = platform::usbip::CreateUsbIpHost();

    const struct {
        const char* name;
        long long atLeastMs;
        long long belowMs;
    } searches[] = {{"first", 1900, 4000}, {"second", 0, 1000}};
    for (const auto& search : searches) {
        SCOPED_TRACE(search.name);
        std::vector<UsbInterfaceInfo> interfaces;
        const auto start = Clock::now();
        EXPECT_EQ(host->Enumerate(&interfaces), ERROR_SUCCESS);
        const auto elapsed = MillisecondsSince(start);
        EXPECT_GE(elapsed, search.atLeastMs);
        EXPECT_LT(elapsed, pxtest::WithSlackMs(search.belowMs));
        ASSERT_EQ(interfaces.size(), 1u);
        EXPECT_EQ(interfaces[0].instance, platform::UsbIpInstance(good.Address(), BUSID));
    }
    EXPECT_EQ(silent.ConnectionsAccepted(), 1);
    EXPECT_TRUE(good.WaitUntilDone());
}

// The servers are asked at once: silent ones cost an enumeration one time limit together, not
// one each, and the answers keep the list's order, whichever comes first.
TEST(UsbIpEnumerate, AsksTheServersAtOnceAndKeepsTheirOrder) {
    constexpr int SILENT = 4;
    std::vector<std::unique_ptr<ScriptedServer>> silent;
    std::string list;
    for (int i = 0; i < SILENT; ++i) {
        silent.push_back(std::make_unique<ScriptedServer>(
            std::vector<ScriptedServer::Handler>{[](Peer& peer) { peer.WaitForClose(); }}));
        list += silent.back()->Address() + ",";
    }
    const ScriptedServer::Handler listLate = [](Peer& peer) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ListDevices({{BUSID}})(peer);
    };
    ScriptedServer late({listLate});
    ScriptedServer early({ListDevices({{"2-1"}})});
    list += late.Address() + "," + early.Address();
    ScopedEnv env(platform::usbip::SERVERS_VARIABLE, list.c_str());

    std::vector<UsbInterfaceInfo> interfaces;
    const auto start = Clock::now();
    EXPECT_EQ(platform::usbip::CreateUsbIpHost()->Enumerate(&interfaces), ERROR_SUCCESS);
    // One after the other the silent servers would take 4 x 2 s.
    EXPECT_LT(MillisecondsSince(start), pxtest::WithSlackMs(2 * 2000));
    ASSERT_EQ(interfaces.size(), 2u);
    EXPECT_EQ(interfaces[0].instance, platform::UsbIpInstance(late.Address(), BUSID));
    EXPECT_EQ(interfaces[1].instance, platform::UsbIpInstance(early.Address(), "2-1"));
}

// Only a server that let its whole time limit pass is left out of the run's later searches: one
// that refused or answered badly once is asked again, and found when it answers.
TEST(UsbIpEnumerate, AServerThatFailedOnceIsAskedAgain) {
    ScriptedServer flaky({[](Peer&) {}, ListDevices({{BUSID}})});
    ScopedEnv env(platform::usbip::SERVERS_VARIABLE, flaky.Address().c_str());
    std::unique_ptr<UsbHost> host = platform::usbip::CreateUsbIpHost();
    std::vector<UsbInterfaceInfo> interfaces;
    EXPECT_EQ(host->Enumerate(&interfaces), ERROR_SUCCESS);
    EXPECT_TRUE(interfaces.empty());
    EXPECT_EQ(host->Enumerate(&interfaces), ERROR_SUCCESS);
    ASSERT_EQ(interfaces.size(), 1u);
    EXPECT_EQ(interfaces[0].instance, platform::UsbIpInstance(flaky.Address(), BUSID));
    EXPECT_TRUE(flaky.WaitUntilDone());
}

// Each way a server can fail a device list is told apart, so that --verbose can say why an
// entry was skipped.
TEST(UsbIpEnumerate, SaysWhyAServerGaveNoList) {
    auto answer = [](std::vector<std::uint8_t> reply) {
        return std::vector<ScriptedServer::Handler>{[reply](Peer& peer) {
            std::uint16_t code = 0;
            std::string busid;
            if (peer.ReadOpRequest(&code, &busid)) peer.Write(reply);
        }};
    };
    const std::vector<std::uint8_t> good = pxtest::DevlistReply({{BUSID}});
    std::vector<std::uint8_t> wrongCode = good;
    wrongCode[3] = 0x03;
    const std::vector<std::uint8_t> truncated(good.begin(), good.begin() + 100);
    ScriptedServer badCode(answer(wrongCode));
    ScriptedServer cutShort(answer(truncated));
    ScriptedServer silent({[](Peer& peer) { peer.WaitForClose(); }});
    // A socket file that nobody listens on any more.
    pxtest::TempDir folder;
    ASSERT_TRUE(folder.Made()) << folder.Error();
    const std::string closedSocket = folder.Child("closed.sock").string();
    {
        platform::UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", closedSocket.c_str());
        ASSERT_EQ(bind(fd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ASSERT_EQ(listen(fd.Get(), 1), 0);
    }

    struct Row {
        std::string entry;
        const char* failure;
    };
    const Row rows[] = {
        {"unix:" + folder.Child("none.sock").string(), "no socket at that path"},
        {"unix:" + closedSocket, "refused the connection"},
        {badCode.Address(), "answered with something other than a USB/IP device list"},
        {cutShort.Address(), "closed the connection without a complete answer"},
        {silent.Address(), "stayed silent (no answer in time)"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.entry);
        const auto servers = platform::usbip::ParseServerList(row.entry);
        ASSERT_EQ(servers.size(), 1u);
        std::vector<platform::usbip::ExportedDevice> devices;
        std::string failure;
        EXPECT_FALSE(pxtest::QueryExportedDevices(
            servers[0], platform::usbip::Deadline::In(std::chrono::milliseconds(300)), &devices,
            &failure));
        EXPECT_EQ(failure, row.failure);
        EXPECT_TRUE(devices.empty());
    }
}

// A busid that fills all 32 bytes of its field has no terminating zero, so an import request
// could not name it: that device is not listed and cannot be opened, while the records after
// it are still read in step. The longest busid that can be named (31 bytes) is listed.
// The Linux server leaves a device out of its list while it is imported; for the process that
// imported it the device is still attached, until it lets go of it.
TEST(UsbIpEnumerate, ADeviceThisProcessHoldsStaysListedUntilItIsClosed) {
    platform::UniqueFd connection;  // the import's connection outlives its handler
    ScriptedServer server({ListDevices({{BUSID}}), ImportThen([&connection](Peer& peer) {
                               connection = platform::UniqueFd(dup(peer.Fd()));
                           }),
                           ListDevices({}), ListDevices({})});
    ScopedEnv env(platform::usbip::SERVERS_VARIABLE, server.Address().c_str());
    std::unique_ptr<UsbHost> host = platform::usbip::CreateUsbIpHost();
    std::vector<UsbInterfaceInfo> before;
    ASSERT_EQ(host->Enumerate(&before), ERROR_SUCCESS);
    ASSERT_EQ(before.size(), 1u);
    std::unique_ptr<UsbHostDevice> device;
    ASSERT_EQ(host->Open(before[0], &device), ERROR_SUCCESS);

    std::vector<UsbInterfaceInfo> during;
    ASSERT_EQ(host->Enumerate(&during), ERROR_SUCCESS);
    ASSERT_EQ(during.size(), 1u);
    EXPECT_EQ(during[0].instance, before[0].instance);
    EXPECT_EQ(during[0].vendorId, 0x1d7c);
    EXPECT_EQ(during[0].productId, 0x02b4);
    EXPECT_EQ(during[0].compositeInterface, -1);

    device.reset();
    std::vector<UsbInterfaceInfo> after;
    ASSERT_EQ(host->Enumerate(&after), ERROR_SUCCESS);
    EXPECT_TRUE(after.empty());
    EXPECT_TRUE(server.WaitUntilDone());
}

TEST(UsbIpEnumerate, ABusidFillingItsWholeFieldIsNeitherListedNorImported) {
    const std::string longest = "1-" + std::string(usbip::BUSID_SIZE - 3, '9');
    const std::string filled = "2-" + std::string(usbip::BUSID_SIZE - 2, '8');
    std::vector<std::uint8_t> reply = pxtest::DevlistReply({
        {filled.substr(0, usbip::BUSID_SIZE - 1)},
        {longest},
        {"1-3", 0x1d7c, 0x02b4, {0x03, 0xFF}},
    });
    // The encoder always leaves the terminating zero; a server need not.
    const std::size_t busidField = usbip::OP_HEADER_SIZE + usbip::DEVLIST_COUNT_SIZE + 256;
    reply[busidField + usbip::BUSID_SIZE - 1] = static_cast<std::uint8_t>(filled.back());
    auto listTheReply = [reply](Peer& peer) {
        std::uint16_t code = 0;
        std::string busid;
        ASSERT_TRUE(peer.ReadOpRequest(&code, &busid));
        ASSERT_EQ(code, usbip::OP_REQ_DEVLIST);
        peer.AnswerDevlist(reply);
    };
    ScriptedServer server({listTheReply, listTheReply});
    ScopedEnv env(platform::usbip::SERVERS_VARIABLE, server.Address().c_str());
    std::unique_ptr<UsbHost> host = platform::usbip::CreateUsbIpHost();

    std::vector<UsbInterfaceInfo> interfaces;
    ASSERT_EQ(host->Enumerate(&interfaces), ERROR_SUCCESS);
    std::vector<std::string> listed;
    for (const UsbInterfaceInfo& info : interfaces) listed.push_back(info.instance);
    const std::vector<std::string> expected = {
        platform::UsbIpInstance(server.Address(), longest),
        platform::UsbIpInstance(server.Address(), "1-3"),
    };
    EXPECT_EQ(listed, expected);

    // Asked for by name, it is looked for once more and still not found: no import is sent.
    const UsbInterfaceInfo which{0x1d7c, 0x02b4, platform::UsbIpInstance(server.Address(), filled),
                                 -1};
    std::unique_ptr<UsbHostDevice> device;
    EXPECT_EQ(host->Open(which, &device), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(device, nullptr);
    EXPECT_TRUE(server.WaitUntilDone());
    EXPECT_EQ(server.ConnectionsAccepted(), 2);
}

// ---- import -------------------------------------------------------------------------------

TEST(UsbIpOpen, ImportFailuresGiveWindowsCodes) {
    auto importAnswer = [](std::function<void(Peer&, const std::string&)> answer) {
        return [answer](Peer& peer) {
            std::uint16_t code = 0;
            std::string busid;
            if (peer.ReadOpRequest(&code, &busid)) answer(peer, busid);
        };
    };
    struct Row {
        const char* name;
        ScriptedServer::Handler import;
        DWORD expected;
    };
    const Row rows[] = {
        {"no longer exported",
         importAnswer([](Peer& p, const std::string& b) { p.AnswerImport(b, usbip::ST_NODEV); }),
         ERROR_FILE_NOT_FOUND},
        {"refused",
         importAnswer([](Peer& p, const std::string& b) { p.AnswerImport(b, usbip::ST_NA); }),
         ERROR_GEN_FAILURE},
        {"another busid in the reply",
         importAnswer([](Peer& p, const std::string&) { p.AnswerImport("1-9"); }),
         ERROR_GEN_FAILURE},
        {"a devlist reply instead", importAnswer([](Peer& p, const std::string&) {
             p.Write(pxtest::DevlistReply({{BUSID}}));
         }),
         ERROR_GEN_FAILURE},
        {"closed before the reply", importAnswer([](Peer&, const std::string&) {}),
         ERROR_DEVICE_NOT_CONNECTED},
        {"closed inside the device record", importAnswer([](Peer& p, const std::string&) {
             std::vector<std::uint8_t> reply(100);
             usbip::EncodeOpHeader(usbip::OpHeader{usbip::VERSION, usbip::OP_REP_IMPORT, 0},
                                   reply.data());
             p.Write(reply);
         }),
         ERROR_DEVICE_NOT_CONNECTED},
        {"configuration stalled", importAnswer([](Peer& p, const std::string& b) {
             Peer::Command command;
             if (p.AnswerImport(b) && p.ReadCommand(&command))
                 p.SendRetSubmit(command.submit.basic.seqnum, usbip::STATUS_EPIPE, {});
         }),
         ERROR_GEN_FAILURE},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ScriptedServer server({ListDevices({{BUSID}}), row.import});
        std::unique_ptr<UsbHostDevice> device;
        EXPECT_EQ(OpenOnly(server, &device), row.expected);
        EXPECT_EQ(device, nullptr);
    }
}

// A device whose last host has just gone is busy for a moment more: it is asked for again for
// half a second, and one that stays busy all the while is held by another client.
TEST(UsbIpOpen, ABusyDeviceIsAskedForAgainBriefly) {
    const ScriptedServer::Handler busy = [](Peer& peer) {
        std::uint16_t code = 0;
        std::string busid;
        if (peer.ReadOpRequest(&code, &busid)) peer.AnswerImport(busid, usbip::ST_DEV_BUSY);
    };
    {
        SCOPED_TRACE("let go of at the third ask");
        ScriptedServer server({ListDevices({{BUSID}}), busy, busy,
                               ImportThen([](Peer& peer) { peer.WaitForClose(); })});
        std::unique_ptr<UsbHostDevice> device;
        EXPECT_EQ(OpenOnly(server, &device), ERROR_SUCCESS);
        EXPECT_NE(device, nullptr);
    }
    {
        SCOPED_TRACE("held by another client");
        // More answers than half a second of asking can use.
        std::vector<ScriptedServer::Handler> handlers(200, busy);
        handlers.insert(handlers.begin(), ListDevices({{BUSID}}));
        ScriptedServer server(handlers);
        std::unique_ptr<UsbHostDevice> device;
        EXPECT_EQ(OpenOnly(server, &device), ERROR_BUSY);
        EXPECT_EQ(device, nullptr);
        EXPECT_GT(server.ConnectionsAccepted(), 2);
    }
}

TEST(UsbIpOpen, AnInterfaceNoServerListedIsNotFound) {
    ScriptedServer server({ListDevices({{BUSID}}), ListDevices({{BUSID}})});
    ScopedEnv env(platform::usbip::SERVERS_VARIABLE, server.Address().c_str());
    UsbInterfaceInfo which{0x1d7c, 0x02b4, platform::UsbIpInstance(server.Address(), "9-9"), -1};
    std::unique_ptr<UsbHostDevice> device;
    // The host has not listed anything yet, so it asks the servers once more before saying so.
    EXPECT_EQ(platform::usbip::CreateUsbIpHost()->Open(which, &device), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(server.ConnectionsAccepted(), 1);
}

// 7-Zip is started while the device is open: the connection must not be inherited by it, over
// either transport.
TEST(UsbIpOpen, TheConnectionIsClosedOnExec) {
    for (auto transport : {ScriptedServer::Transport::Unix, ScriptedServer::Transport::Tcp}) {
        SCOPED_TRACE(transport == ScriptedServer::Transport::Unix ? "unix" : "tcp");
        const std::map<int, bool> before = OpenDescriptors();
        ScriptedServer server(
            {ListDevices({{BUSID}}), ImportThen([](Peer& peer) { peer.WaitForClose(); })},
            transport);
        std::unique_ptr<UsbHostDevice> device;
        ASSERT_EQ(OpenOnly(server, &device), ERROR_SUCCESS);

        int clientEnds = 0;
        for (const auto& [fd, closeOnExec] : OpenDescriptors()) {
            if (before.count(fd) != 0) continue;
            EXPECT_TRUE(closeOnExec) << "descriptor " << fd << " peer " << PeerEntry(fd);
            if (PeerEntry(fd) == server.Address()) ++clientEnds;
        }
        EXPECT_EQ(clientEnds, 1) << "the open device holds one connection to the server";
        device.reset();
        EXPECT_TRUE(server.WaitUntilDone());
    }
}

// ---- transfers ----------------------------------------------------------------------------

TEST(UsbIpTransfer, CarriesDescriptorAndBulkDataInBothDirections) {
    const std::vector<std::uint8_t> descriptor = Pattern(18, 0x12);
    const std::vector<std::uint8_t> request = Pattern(12, 0x40);
    const std::vector<std::uint8_t> answer = Pattern(10, 0x90);
    ScriptedServer server({ListDevices({{BUSID}}), ImportThen([&](Peer& peer) {
                               Peer::Command command;
                               ASSERT_TRUE(peer.ReadCommand(&command));
                               const std::array<std::uint8_t, 8> setup = {0x80, 0x06, 0x00, 0x01,
                                                                          0x00, 0x00, 0x12, 0x00};
                               EXPECT_EQ(command.submit.setup, setup);
                               EXPECT_EQ(command.submit.basic.ep, 0u);
                               EXPECT_EQ(command.submit.basic.direction, usbip::DIR_IN);
                               EXPECT_EQ(command.submit.transferBufferLength, 18);
                               // One byte per write: the client must gather whole messages.
                               peer.SendRetSubmit(command.submit.basic.seqnum, 0, descriptor, 1);

                               ASSERT_TRUE(peer.ReadCommand(&command));
                               EXPECT_EQ(command.submit.basic.devid, DEVID);
                               EXPECT_EQ(command.submit.basic.direction, usbip::DIR_OUT);
                               EXPECT_EQ(command.submit.basic.ep, 2u);
                               EXPECT_EQ(command.out, request);
                               usbip::RetSubmit accepted;
                               accepted.basic.seqnum = command.submit.basic.seqnum;
                               accepted.actualLength = 12;
                               std::uint8_t header[usbip::URB_HEADER_SIZE];
                               usbip::EncodeRetSubmit(accepted, header);
                               peer.Write(header, sizeof header);

                               ASSERT_TRUE(peer.ReadCommand(&command));
                               ExpectBulkInSubmit(command, 64);
                               peer.SendRetSubmit(command.submit.basic.seqnum, 0, answer, 3);
                               peer.WaitForClose();
                           })});
    std::unique_ptr<UsbHostDevice> device;
    ASSERT_EQ(OpenOnly(server, &device), ERROR_SUCCESS);

    std::vector<std::uint8_t> buffer(18);
    std::uint32_t transferred = 0;
    EXPECT_EQ(device->GetDescriptor(1, 0, 0, buffer.data(), 18, &transferred), ERROR_SUCCESS);
    EXPECT_EQ(transferred, 18u);
    EXPECT_EQ(buffer, descriptor);

    EXPECT_EQ(device->BulkOut(0x02, request.data(), 12, 0, &transferred), ERROR_SUCCESS);
    EXPECT_EQ(transferred, 12u);

    std::vector<std::uint8_t> in(64, 0xEE);
    EXPECT_EQ(device->BulkIn(0x81, in.data(), 64, 2000, &transferred), ERROR_SUCCESS);
    EXPECT_EQ(transferred, 10u);
    EXPECT_TRUE(std::equal(answer.begin(), answer.end(), in.begin()));
    EXPECT_EQ(std::count(in.begin() + 10, in.end(), 0xEE), 54);
    device.reset();
    EXPECT_TRUE(server.WaitUntilDone());
}

TEST(UsbIpTransfer, WorksOverLoopbackTcp) {
    const std::vector<std::uint8_t> answer = Pattern(64, 0x33);
    ScriptedServer server({ListDevices({{BUSID}}), ImportThen([&](Peer& peer) {
                               Peer::Command command;
                               ASSERT_TRUE(peer.ReadCommand(&command));
                               ExpectBulkInSubmit(command, 64);
                               peer.SendRetSubmit(command.submit.basic.seqnum, 0, answer, 7);
                               peer.WaitForClose();
                           })},
                          ScriptedServer::Transport::Tcp);
    ASSERT_EQ(server.Address().rfind("127.0.0.1:", 0), 0u);
    std::unique_ptr<UsbHostDevice> device;
    ASSERT_EQ(OpenOnly(server, &device), ERROR_SUCCESS);
    std::vector<std::uint8_t> in(64);
    std::uint32_t transferred = 0;
    EXPECT_EQ(device->BulkIn(0x81, in.data(), 64, 2000, &transferred), ERROR_SUCCESS);
    EXPECT_EQ(in, answer);
    device.reset();
    EXPECT_TRUE(server.WaitUntilDone());
}

TEST(UsbIpTransfer, WrongEndpointsAreRefusedWithoutTouchingTheWire) {
    ScriptedServer server({ListDevices({{BUSID}}), ImportThen([](Peer& peer) {
                               // Nothing may arrive before the client closes.
                               EXPECT_TRUE(peer.WaitForClose());
                           })});
    std::unique_ptr<UsbHostDevice> device;
    ASSERT_EQ(OpenOnly(server, &device), ERROR_SUCCESS);
    std::uint8_t buffer[4] = {};
    std::uint32_t transferred = 7;
    EXPECT_EQ(device->BulkIn(0x02, buffer, 4, 100, &transferred), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(transferred, 0u);
    EXPECT_EQ(device->BulkIn(0x80, buffer, 4, 100, &transferred), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(device->BulkOut(0x81, buffer, 4, 0, &transferred), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(device->BulkOut(0x00, buffer, 4, 0, &transferred), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(device->BulkIn(0x81, nullptr, 4, 100, &transferred), ERROR_INVALID_PARAMETER);
    device.reset();
    EXPECT_TRUE(server.WaitUntilDone());
}

TEST(UsbIpTransfer, AStallFailsTheReadAndTheConnectionLivesOn) {
    const std::vector<std::uint8_t> answer = Pattern(8, 1);
    ScriptedServer server({ListDevices({{BUSID}}), ImportThen([&](Peer& peer) {
                               Peer::Command command;
                               ASSERT_TRUE(peer.ReadCommand(&command));
                               peer.SendRetSubmit(command.submit.basic.seqnum, usbip::STATUS_EPIPE,
                                                  {});
                               ASSERT_TRUE(peer.ReadCommand(&command));
                               peer.SendRetSubmit(command.submit.basic.seqnum, 0, answer);
                               peer.WaitForClose();
                           })});
    std::unique_ptr<UsbHostDevice> device;
    ASSERT_EQ(OpenOnly(server, &device), ERROR_SUCCESS);
    std::vector<std::uint8_t> in(8);
    std::uint32_t transferred = 0;
    EXPECT_EQ(device->BulkIn(0x81, in.data(), 8, 2000, &transferred), ERROR_GEN_FAILURE);
    EXPECT_EQ(device->BulkIn(0x81, in.data(), 8, 2000, &transferred), ERROR_SUCCESS);
    EXPECT_EQ(in, answer);
}

// A server that breaks the protocol or goes away: the read fails at once with a Windows code,
// writes nothing past the caller's buffer, and every later call fails at once as well.
TEST(UsbIpTransfer, BadAnswersEndTheConnection) {
    constexpr std::uint32_t LENGTH = 64;
    auto header = [](std::uint32_t command, std::uint32_t seqnum, std::int32_t actual) {
        std::vector<std::uint8_t> bytes(usbip::URB_HEADER_SIZE);
        usbip::RetSubmit reply;
        reply.basic.command = command;
        reply.basic.seqnum = seqnum;
        reply.actualLength = actual;
        usbip::EncodeRetSubmit(reply, bytes.data());
        return bytes;
    };
    auto plus = [](std::vector<std::uint8_t> a, const std::vector<std::uint8_t>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    struct Row {
        const char* name;
        std::function<std::vector<std::uint8_t>(std::uint32_t seqnum)> reply;
        DWORD expected;
    };
    const Row rows[] = {
        {"garbage", [](std::uint32_t) { return std::vector<std::uint8_t>(48, 0xAB); },
         ERROR_GEN_FAILURE},
        {"a wrong sequence number",
         [&](std::uint32_t s) { return plus(header(usbip::RET_SUBMIT, s + 5, 4), Pattern(4, 0)); },
         ERROR_GEN_FAILURE},
        {"more bytes than asked",
         [&](std::uint32_t s) {
             return plus(header(usbip::RET_SUBMIT, s, LENGTH + 1), Pattern(LENGTH + 1, 0));
         },
         ERROR_GEN_FAILURE},
        {"a negative length", [&](std::uint32_t s) { return header(usbip::RET_SUBMIT, s, -1); },
         ERROR_GEN_FAILURE},
        {"an unlink answer nobody asked for",
         [&](std::uint32_t s) { return header(usbip::RET_UNLINK, s, 0); }, ERROR_GEN_FAILURE},
        {"a command instead of an answer",
         [&](std::uint32_t s) { return header(usbip::CMD_SUBMIT, s, 0); }, ERROR_GEN_FAILURE},
        {"closed before the answer", [](std::uint32_t) { return std::vector<std::uint8_t>(); },
         ERROR_DEVICE_NOT_CONNECTED},
        {"closed inside the header",
         [&](std::uint32_t s) {
             auto bytes = header(usbip::RET_SUBMIT, s, LENGTH);
             bytes.resize(20);
             return bytes;
         },
         ERROR_DEVICE_NOT_CONNECTED},
        {"closed inside the payload",
         [&](std::uint32_t s) {
             return plus(header(usbip::RET_SUBMIT, s, LENGTH), Pattern(30, 0));
         },
         ERROR_DEVICE_NOT_CONNECTED},
    };
    for (const Row& row : rows) {
        for (std::uint32_t timeoutMs : {0u, 2000u}) {
            SCOPED_TRACE(std::string(row.name) + ", time limit " + std::to_string(timeoutMs));
            ScriptedServer server({ListDevices({{BUSID}}), ImportThen([&](Peer& peer) {
                                       Peer::Command command;
                                       ASSERT_TRUE(peer.ReadCommand(&command));
                                       peer.Write(row.reply(command.submit.basic.seqnum));
                                   })});
            std::unique_ptr<UsbHostDevice> device;
            ASSERT_EQ(OpenOnly(server, &device), ERROR_SUCCESS);
            // Exactly LENGTH bytes on the heap, so a write past it is caught by ASan.
            auto buffer = std::make_unique<std::uint8_t[]>(LENGTH);
            std::uint32_t transferred = 0;
            const auto start = Clock::now();
            EXPECT_EQ(device->BulkIn(0x81, buffer.get(), LENGTH, timeoutMs, &transferred),
                      row.expected);
            EXPECT_EQ(transferred, 0u);
            EXPECT_EQ(device->BulkIn(0x81, buffer.get(), LENGTH, 0, &transferred),
                      ERROR_DEVICE_NOT_CONNECTED);
            EXPECT_EQ(device->BulkOut(0x02, buffer.get(), 4, 0, &transferred),
                      ERROR_DEVICE_NOT_CONNECTED);
            EXPECT_LT(MillisecondsSince(start), pxtest::WithSlackMs(1500));
        }
    }
}

// ---- time limits --------------------------------------------------------------------------

// The server does not answer a read or a write in time; the client unlinks it. Whichever way
// the race goes, the late answer never reaches the next transfer. A server that answers not
// even the unlink is given up once the unlink's own limit has passed, so no later call can
// wait on it. A server that confirms the cancellation and still answers the cancelled URB is out
// of step: that answer is never taken for one, and the connection is given up.
TEST(UsbIpTimeout, SLOW_ATransferThatTimesOutIsUnlinkedAndItsAnswerNeverDelivered) {
    enum class Race { CancelWins, AnswerWins, UnlinkIgnored, AnsweredAfterTheCancel };
    const std::vector<std::uint8_t> stale = Pattern(64, 0xA0);
    const std::vector<std::uint8_t> fresh = Pattern(64, 0x05);
    const std::vector<std::uint8_t> request(8, 0x02);
    // As the README promises: a server has one more second to confirm the cancellation.
    constexpr long long UNLINK_LIMIT_MS = 1000;
    for (bool timedOutIn : {true, false}) {
        for (Race race : {Race::CancelWins, Race::AnswerWins, Race::UnlinkIgnored,
                          Race::AnsweredAfterTheCancel}) {
            SCOPED_TRACE(std::string(timedOutIn ? "IN" : "OUT") + ", race " +
                         std::to_string(static_cast<int>(race)));
            ScriptedServer server(
                {ListDevices({{BUSID}}), ImportThen([&](Peer& peer) {
                     Peer::Command first;
                     ASSERT_TRUE(peer.ReadCommand(&first));
                     if (timedOutIn) {
                         ExpectBulkInSubmit(first, 64);
                     } else {
                         EXPECT_EQ(first.submit.basic.direction, usbip::DIR_OUT);
                         EXPECT_EQ(first.out, request);
                     }
                     Peer::Command unlink;
                     ASSERT_TRUE(peer.ReadCommand(&unlink));
                     ASSERT_EQ(unlink.unlink.basic.command, usbip::CMD_UNLINK);
                     EXPECT_EQ(unlink.unlink.unlinkSeqnum, first.submit.basic.seqnum);
                     EXPECT_EQ(unlink.unlink.basic.devid, DEVID);
                     EXPECT_NE(unlink.unlink.basic.seqnum, first.submit.basic.seqnum);
                     if (race == Race::UnlinkIgnored) {
                         peer.WaitForClose();
                         return;
                     }
                     if (race == Race::AnsweredAfterTheCancel) {
                         peer.SendRetUnlink(unlink.unlink.basic.seqnum, usbip::STATUS_ECONNRESET);
                         if (timedOutIn)
                             peer.SendRetSubmit(first.submit.basic.seqnum, 0, stale);
                         else
                             AcceptOut(peer, first.submit.basic.seqnum, 8);
                         Peer::Command next;
                         ASSERT_TRUE(peer.ReadCommand(&next));
                         peer.WaitForClose();
                         return;
                     }
                     if (race == Race::CancelWins) {
                         peer.SendRetUnlink(unlink.unlink.basic.seqnum, usbip::STATUS_ECONNRESET);
                     } else if (timedOutIn) {
                         peer.SendRetSubmit(first.submit.basic.seqnum, 0, stale);
                         peer.SendRetUnlink(unlink.unlink.basic.seqnum, usbip::STATUS_OK);
                     } else {
                         AcceptOut(peer, first.submit.basic.seqnum, 8);
                         peer.SendRetUnlink(unlink.unlink.basic.seqnum, usbip::STATUS_OK);
                     }
                     Peer::Command next;
                     ASSERT_TRUE(peer.ReadCommand(&next));
                     EXPECT_EQ(next.out, request);
                     AcceptOut(peer, next.submit.basic.seqnum, 8);
                     ASSERT_TRUE(peer.ReadCommand(&next));
                     ExpectBulkInSubmit(next, 64);
                     peer.SendRetSubmit(next.submit.basic.seqnum, 0, fresh);
                     peer.WaitForClose();
                 })});
            std::unique_ptr<UsbHostDevice> device;
            ASSERT_EQ(OpenOnly(server, &device), ERROR_SUCCESS);

            std::vector<std::uint8_t> in(64, 0);
            std::uint32_t transferred = 99;
            const auto start = Clock::now();
            EXPECT_EQ(timedOutIn ? device->BulkIn(0x81, in.data(), 64, 300, &transferred)
                                 : device->BulkOut(0x02, request.data(), 8, 300, &transferred),
                      ERROR_SEM_TIMEOUT);
            const auto elapsed = MillisecondsSince(start);
            EXPECT_EQ(transferred, 0u);

            if (race == Race::UnlinkIgnored) {
                EXPECT_GE(elapsed, 300 + UNLINK_LIMIT_MS - 10);
                EXPECT_LT(elapsed, pxtest::WithSlackMs(300 + UNLINK_LIMIT_MS + 700));
                EXPECT_EQ(device->BulkOut(0x02, request.data(), 8, 0, &transferred),
                          ERROR_DEVICE_NOT_CONNECTED);
                EXPECT_EQ(device->BulkIn(0x81, in.data(), 64, 0, &transferred),
                          ERROR_DEVICE_NOT_CONNECTED);
            } else if (race == Race::AnsweredAfterTheCancel) {
                EXPECT_LT(elapsed, pxtest::WithSlackMs(1500));
                EXPECT_EQ(device->BulkOut(0x02, request.data(), 8, 2000, &transferred),
                          ERROR_GEN_FAILURE);
                EXPECT_EQ(device->BulkIn(0x81, in.data(), 64, 2000, &transferred),
                          ERROR_DEVICE_NOT_CONNECTED);
                EXPECT_EQ(in, std::vector<std::uint8_t>(64, 0));
            } else {
                EXPECT_GE(elapsed, 290);
                EXPECT_LT(elapsed, pxtest::WithSlackMs(1500));
                EXPECT_EQ(device->BulkOut(0x02, request.data(), 8, 2000, &transferred),
                          ERROR_SUCCESS);
                EXPECT_EQ(device->BulkIn(0x81, in.data(), 64, 2000, &transferred), ERROR_SUCCESS);
                EXPECT_EQ(transferred, 64u);
                EXPECT_EQ(in, fresh);
            }
            device.reset();
            EXPECT_TRUE(server.WaitUntilDone());
        }
    }
}

// A receive with a limit leaves that limit on the socket; a later read without one must still
// wait for however long its answer takes, here well past the earlier limit.
TEST(UsbIpTimeout, AReadWithoutALimitOutlastsAnEarlierLimit) {
    const std::vector<std::uint8_t> answer = Pattern(64, 0x31);
    ScriptedServer server({ListDevices({{BUSID}}), ImportThen([&](Peer& peer) {
                               Peer::Command read;
                               ASSERT_TRUE(peer.ReadCommand(&read));
                               Peer::Command unlink;
                               ASSERT_TRUE(peer.ReadCommand(&unlink));
                               ASSERT_EQ(unlink.unlink.basic.command, usbip::CMD_UNLINK);
                               peer.SendRetUnlink(unlink.unlink.basic.seqnum,
                                                  usbip::STATUS_ECONNRESET);
                               Peer::Command next;
                               ASSERT_TRUE(peer.ReadCommand(&next));
                               ExpectBulkInSubmit(next, 64);
                               std::this_thread::sleep_for(std::chrono::milliseconds(400));
                               peer.SendRetSubmit(next.submit.basic.seqnum, 0, answer);
                               peer.WaitForClose();
                           })});
    std::unique_ptr<UsbHostDevice> device;
    ASSERT_EQ(OpenOnly(server, &device), ERROR_SUCCESS);
    std::vector<std::uint8_t> in(64, 0);
    std::uint32_t transferred = 0;
    EXPECT_EQ(device->BulkIn(0x81, in.data(), 64, 100, &transferred), ERROR_SEM_TIMEOUT);
    EXPECT_EQ(device->BulkIn(0x81, in.data(), 64, 0, &transferred), ERROR_SUCCESS);
    EXPECT_EQ(transferred, 64u);
    EXPECT_EQ(in, answer);
    device.reset();
    EXPECT_TRUE(server.WaitUntilDone());
}

// An answer that stops part way, in its header or in its data, leaves the stream out of step:
// the transfer ends at its time limit and the connection is given up, with no CMD_UNLINK sent
// into a stream that no longer frames messages.
TEST(UsbIpTimeout, AnAnswerThatStopsHalfwayEndsAtTheTimeLimit) {
    const struct {
        const char* where;
        std::size_t sent;
    } rows[] = {
        {"in the header", usbip::URB_HEADER_SIZE / 2},
        {"in the data", usbip::URB_HEADER_SIZE + 10},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.where);
        ScriptedServer server({ListDevices({{BUSID}}), ImportThen([&](Peer& peer) {
                                   Peer::Command command;
                                   ASSERT_TRUE(peer.ReadCommand(&command));
                                   usbip::RetSubmit reply;
                                   reply.basic.seqnum = command.submit.basic.seqnum;
                                   reply.actualLength = 64;
                                   std::vector<std::uint8_t> bytes(usbip::URB_HEADER_SIZE + 64);
                                   usbip::EncodeRetSubmit(reply, bytes.data());
                                   bytes.resize(row.sent);
                                   peer.Write(bytes);
                                   Peer::Command unlink;
                                   EXPECT_FALSE(peer.ReadCommand(&unlink))
                                       << "an unlink into a broken stream";
                               })});
        std::unique_ptr<UsbHostDevice> device;
        ASSERT_EQ(OpenOnly(server, &device), ERROR_SUCCESS);
        std::vector<std::uint8_t> in(64);
        std::uint32_t transferred = 0;
        const auto start = Clock::now();
        EXPECT_EQ(device->BulkIn(0x81, in.data(), 64, 300, &transferred), ERROR_SEM_TIMEOUT);
        const auto elapsed = MillisecondsSince(start);
        EXPECT_GE(elapsed, 290);
        EXPECT_LT(elapsed, pxtest::WithSlackMs(1000));
        EXPECT_EQ(device->BulkIn(0x81, in.data(), 64, 0, &transferred), ERROR_DEVICE_NOT_CONNECTED);
        device.reset();
        EXPECT_TRUE(server.WaitUntilDone());
    }
}

}  // namespace

// Over USB/IP the pipe's time limit counts silence: an answer that takes longer than the limit
// as a whole, its bytes trickling in, arrives; one that stops ends the transfer once the limit
// has passed without a byte, however long it ran before.
TEST(UsbIpTimeout, TheLimitCountsSilenceNotTheWholeTransfer) {
    constexpr std::uint32_t LIMIT_MS = 300;
    constexpr std::size_t PIECE = 4096;
    constexpr int PIECES = 16;
    constexpr auto PACE = std::chrono::milliseconds(60);  // 16 x 60 ms: three times the limit
    const struct {
        const char* label;
        int piecesSent;  // then silence
        DWORD expected;
    } rows[] = {
        {"keeps coming", PIECES, ERROR_SUCCESS},
        {"stops after a long stretch", PIECES / 2, ERROR_SEM_TIMEOUT},
    };
    const std::vector<std::uint8_t> answer = Pattern(PIECE * PIECES, 0x42);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        ScriptedServer server({ListDevices({{BUSID}}), ImportThen([&](Peer& peer) {
                                   Peer::Command command;
                                   ASSERT_TRUE(peer.ReadCommand(&command));
                                   usbip::RetSubmit reply;
                                   reply.basic.seqnum = command.submit.basic.seqnum;
                                   reply.actualLength = static_cast<std::int32_t>(answer.size());
                                   std::vector<std::uint8_t> header(usbip::URB_HEADER_SIZE);
                                   usbip::EncodeRetSubmit(reply, header.data());
                                   std::this_thread::sleep_for(PACE);
                                   ASSERT_TRUE(peer.Write(header));
                                   for (int i = 0; i < row.piecesSent; ++i) {
                                       std::this_thread::sleep_for(PACE);
                                       ASSERT_TRUE(peer.Write(answer.data() + i * PIECE, PIECE));
                                   }
                                   peer.WaitForClose();
                               })});
        std::unique_ptr<UsbHostDevice> device;
        ASSERT_EQ(OpenOnly(server, &device), ERROR_SUCCESS);
        std::vector<std::uint8_t> in(answer.size());
        std::uint32_t transferred = 0;
        const auto start = Clock::now();
        EXPECT_EQ(device->BulkIn(0x81, in.data(), static_cast<std::uint32_t>(in.size()), LIMIT_MS,
                                 &transferred),
                  row.expected);
        const auto elapsed = MillisecondsSince(start);
        if (row.expected == ERROR_SUCCESS) {
            EXPECT_EQ(in, answer);
        } else {
            const long long lastByte = PACE.count() * (row.piecesSent + 1);
            EXPECT_GE(elapsed, lastByte + LIMIT_MS - 10);
            EXPECT_LT(elapsed,
                      lastByte + pxtest::WithSlackMs(static_cast<long long>(LIMIT_MS) + 400));
        }
        device.reset();
        EXPECT_TRUE(server.WaitUntilDone());
    }
}

// Even two or three silent servers are asked at once: every one of them is contacted before the
// first one's time limit can have passed, and each is given the whole limit (with descriptors to
// spare no server waits for another's turn).
TEST(UsbIpDiscovery, SLOW_EverySilentServerIsContactedAtOnce) {
    for (int count : {2, 3}) {
        SCOPED_TRACE(count);
        std::vector<Clock::time_point> contacted(static_cast<std::size_t>(count));
        std::vector<Clock::time_point> givenUp(static_cast<std::size_t>(count));
        std::vector<std::unique_ptr<ScriptedServer>> silent;
        std::vector<platform::usbip::ServerAddress> servers;
        for (int i = 0; i < count; ++i) {
            silent.push_back(std::make_unique<ScriptedServer>(
                std::vector<ScriptedServer::Handler>{[&contacted, &givenUp, i](Peer& peer) {
                    contacted[static_cast<std::size_t>(i)] = Clock::now();
                    peer.WaitForClose();
                    givenUp[static_cast<std::size_t>(i)] = Clock::now();
                }}));
            servers.push_back(platform::usbip::ParseServerList(silent.back()->Address())[0]);
        }
        const auto start = Clock::now();
        const auto answers = platform::usbip::AskServers(
            servers, platform::usbip::AskLimits{std::chrono::milliseconds(1000), 0});
        const auto elapsed = MillisecondsSince(start);
        ASSERT_EQ(answers.size(), servers.size());
        for (std::size_t i = 0; i < answers.size(); ++i) {
            EXPECT_FALSE(answers[i].answered);
            EXPECT_TRUE(answers[i].silent);
            EXPECT_EQ(silent[i]->ConnectionsAccepted(), 1);
            EXPECT_LT(contacted[i] - start, std::chrono::milliseconds(1000));
        }
        for (auto& server : silent) EXPECT_TRUE(server->WaitUntilDone());
        for (const Clock::time_point& end : givenUp)
            EXPECT_GE(end - start, std::chrono::milliseconds(990));
        EXPECT_GE(elapsed, 990);
        EXPECT_LT(elapsed, pxtest::WithSlackMs(1500));
    }
}

// With fewer sockets than servers the servers are asked in waves that share the one limit: each
// silent server gets its share, a server that is done makes room at once, and the answering
// server listed last is still asked and heard.
TEST(UsbIpDiscovery, WavesShareTheOneLimitAndEveryServerIsAsked) {
    constexpr int SILENT = 5;
    constexpr std::size_t AT_ONCE = 2;  // three waves
    std::vector<std::unique_ptr<ScriptedServer>> servers;
    std::vector<platform::usbip::ServerAddress> addresses;
    for (int i = 0; i < SILENT; ++i) {
        servers.push_back(std::make_unique<ScriptedServer>(
            std::vector<ScriptedServer::Handler>{[](Peer& peer) { peer.WaitForClose(); }}));
        addresses.push_back(platform::usbip::ParseServerList(servers.back()->Address())[0]);
    }
    servers.push_back(std::make_unique<ScriptedServer>(
        std::vector<ScriptedServer::Handler>{ListDevices({{BUSID}})}));
    addresses.push_back(platform::usbip::ParseServerList(servers.back()->Address())[0]);

    const auto start = Clock::now();
    const auto answers = platform::usbip::AskServers(
        addresses, platform::usbip::AskLimits{std::chrono::milliseconds(1500), AT_ONCE});
    const auto elapsed = MillisecondsSince(start);
    ASSERT_EQ(answers.size(), addresses.size());
    for (int i = 0; i < SILENT; ++i) EXPECT_TRUE(answers[i].silent) << i;
    ASSERT_TRUE(answers.back().answered) << answers.back().failure;
    ASSERT_EQ(answers.back().devices.size(), 1u);
    EXPECT_EQ(answers.back().devices[0].busid, BUSID);
    for (const auto& server : servers) EXPECT_EQ(server->ConnectionsAccepted(), 1);
    EXPECT_LT(elapsed, pxtest::WithSlackMs(1500 + 300));
}

// A server may list any number of devices; the run keeps the first of them up to a bound, says
// that it cut the list, and still finds a device named by its bus id after the cut.
TEST(UsbIpDiscovery, ALongListIsCutAndTheWantedDeviceIsFoundPastTheCut) {
    const std::size_t LISTED = platform::usbip::MAX_DEVICES_KEPT_PER_SERVER + 44;
    std::vector<ListedDevice> devices;
    for (std::size_t i = 0; i < LISTED; ++i) devices.push_back({"9-" + std::to_string(i + 1)});
    const std::string wanted = "9-" + std::to_string(LISTED - 3);
    for (const std::string& lookingFor : {std::string(), wanted}) {
        SCOPED_TRACE(lookingFor);
        ScriptedServer server({ListDevices(devices)});
        const auto addresses = platform::usbip::ParseServerList(server.Address());
        const auto answers = platform::usbip::AskServers(
            addresses, platform::usbip::AskLimits{std::chrono::milliseconds(2000), 0},
            {lookingFor});
        ASSERT_EQ(answers.size(), 1u);
        const platform::usbip::ServerAnswer& answer = answers[0];
        ASSERT_TRUE(answer.answered) << answer.failure;
        EXPECT_TRUE(answer.cut);
        EXPECT_EQ(answer.listed, LISTED);
        EXPECT_EQ(answer.readInTime, LISTED);
        const std::size_t kept = platform::usbip::MAX_DEVICES_KEPT_PER_SERVER;
        ASSERT_EQ(answer.devices.size(), kept + (lookingFor.empty() ? 0 : 1));
        EXPECT_EQ(answer.devices[kept - 1].busid, "9-" + std::to_string(kept));
        EXPECT_EQ(answer.wantedSeen, !lookingFor.empty());
        if (!lookingFor.empty()) {
            EXPECT_EQ(answer.devices.back().busid, wanted);
        }
    }
}

// A list whose end does not come within the limit: the devices the run keeps are kept, the
// rest were not looked at, and the answer says how far it came.
TEST(UsbIpDiscovery, AListWhoseEndNeverComesKeepsWhatCameInTime) {
    const std::size_t LISTED = platform::usbip::MAX_DEVICES_KEPT_PER_SERVER + 10;
    std::vector<ListedDevice> devices;
    for (std::size_t i = 0; i < LISTED; ++i) devices.push_back({"9-" + std::to_string(i + 1)});
    std::vector<std::uint8_t> reply = pxtest::DevlistReply(devices);
    // Five records short of the announced count, and then silence.
    reply.resize(reply.size() - 5 * (usbip::DEVICE_RECORD_SIZE + usbip::INTERFACE_RECORD_SIZE));
    ScriptedServer server({[reply](Peer& peer) {
        std::uint16_t code = 0;
        std::string busid;
        if (peer.ReadOpRequest(&code, &busid)) peer.Write(reply);
        peer.WaitForClose();
    }});
    const auto answers =
        platform::usbip::AskServers(platform::usbip::ParseServerList(server.Address()),
                                    platform::usbip::AskLimits{std::chrono::milliseconds(500), 0},
                                    {"9-" + std::to_string(LISTED)});
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_TRUE(answers[0].answered);
    EXPECT_TRUE(answers[0].cut);
    EXPECT_EQ(answers[0].listed, LISTED);
    EXPECT_EQ(answers[0].readInTime, LISTED - 5);
    EXPECT_FALSE(answers[0].wantedSeen);
    EXPECT_EQ(answers[0].devices.size(), platform::usbip::MAX_DEVICES_KEPT_PER_SERVER);
}

// --device names a device that its server lists after the devices the run keeps of it: the
// search for that path finds it, opens it, and the run's later searches count it while it is
// held, though a plain search leaves it out.
TEST(UsbIpEnumerate, ADeviceNamedByItsPathIsFoundPastTheCut) {
    std::vector<ListedDevice> devices;
    for (std::size_t i = 0; i < platform::usbip::MAX_DEVICES_KEPT_PER_SERVER + 20; ++i)
        devices.push_back({"9-" + std::to_string(i + 1)});
    devices[devices.size() - 5].busid = BUSID;
    platform::UniqueFd connection;  // the import's connection outlives its handler
    ScriptedServer server(
        {ListDevices(devices), ListDevices(devices),
         ImportThen([&connection](Peer& peer) { connection = platform::UniqueFd(dup(peer.Fd())); }),
         ListDevices(devices)});
    ScopedEnv env(platform::usbip::SERVERS_VARIABLE, server.Address().c_str());
    std::unique_ptr<UsbHost> host = platform::usbip::CreateUsbIpHost();
    const std::string instance = platform::UsbIpInstance(server.Address(), BUSID);
    auto lists = [&instance](const std::vector<UsbInterfaceInfo>& interfaces) {
        return std::any_of(interfaces.begin(), interfaces.end(),
                           [&](const UsbInterfaceInfo& info) { return info.instance == instance; });
    };

    std::vector<UsbInterfaceInfo> plain;
    ASSERT_EQ(host->Enumerate(&plain), ERROR_SUCCESS);
    EXPECT_EQ(plain.size(), platform::usbip::MAX_DEVICES_KEPT_PER_SERVER);
    EXPECT_FALSE(lists(plain));

    std::vector<UsbInterfaceInfo> lookingFor;
    ASSERT_EQ(host->EnumerateLookingFor(instance, &lookingFor), ERROR_SUCCESS);
    ASSERT_TRUE(lists(lookingFor));
    std::unique_ptr<UsbHostDevice> device;
    ASSERT_EQ(host->Open(lookingFor.back(), &device), ERROR_SUCCESS);

    std::vector<UsbInterfaceInfo> whileHeld;
    ASSERT_EQ(host->Enumerate(&whileHeld), ERROR_SUCCESS);
    EXPECT_TRUE(lists(whileHeld));
    device.reset();
    EXPECT_TRUE(server.WaitUntilDone());
}
