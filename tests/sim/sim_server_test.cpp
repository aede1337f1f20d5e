// px-k31a-sim as a process, driven through a bare socket: the OP phase, the URB phase, the
// rules of pending and unlinked requests, malformed input, and shutdown.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>

#include <QDeadlineTimer>
#include <QFile>
#include <QFileInfo>
#include <chrono>
#include <functional>
#include <thread>

#include "tests/sim/raw_client.h"
#include "tests/support/sim_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/time_slack.h"
#include "wire/device_protocol.h"

namespace {

using pxtest::Command;
using pxtest::RawClient;
using pxtest::SimProcess;
namespace usbip = wire::usbip;
namespace dw = wire::device;

// Standard USB request code and wValue for GET_DESCRIPTOR of the device descriptor, type 1 and
// index 0.
constexpr std::uint8_t GET_DESCRIPTOR = 6;
constexpr std::uint16_t DEVICE_DESCRIPTOR = 0x0100;

// bmRequestType 0x80 is a standard device-to-host request, so these are IN control transfers of up
// to `length` bytes.
usbip::SetupPacket GetDeviceDescriptor(std::uint16_t length) {
    return {0x80, GET_DESCRIPTOR, DEVICE_DESCRIPTOR, 0, length};
}

// A file of `size` bytes whose every byte depends on its offset, so misplaced bytes show.
std::string WritePatternFile(const pxtest::TempDir& dir, const char* name, std::size_t size) {
    const QString path = dir.QChild(name);
    QByteArray bytes(static_cast<int>(size), 0);
    for (std::size_t i = 0; i < size; ++i) {
        // The i/251 term keeps the pattern from repeating every 256 bytes. For example, byte 1 is
        // 7, and byte 251 is (1757 + 1) & 0xFF = 222.
        bytes[static_cast<int>(i)] = static_cast<char>((i * 7 + i / 251) & 0xFF);
    }
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
    return path.toStdString();
}

std::vector<std::uint8_t> ReadFileBytes(const std::string& path) {
    QFile file(QString::fromStdString(path));
    EXPECT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray data = file.readAll();
    return std::vector<std::uint8_t>(data.begin(), data.end());
}

// Retries an import until the server has noticed that an earlier client went away (it frees
// the device when that connection's thread sees the end of its stream).
std::uint32_t ImportWhenFree(const std::string& address, const std::string& busid,
                             std::unique_ptr<RawClient>* client, int limitMs = 5000) {
    // A refused import makes the server close the connection, so each try uses a new client. Any
    // status other than ST_DEV_BUSY, errors included, ends the loop at once, and the last status
    // is returned.
    QDeadlineTimer deadline(pxtest::WithSlackMs(limitMs));
    std::uint32_t status = usbip::ST_ERROR;
    do {
        *client = std::make_unique<RawClient>(address);
        status = (*client)->Import(busid);
        if (status != usbip::ST_DEV_BUSY) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (!deadline.hasExpired());
    return status;
}

class SimServerTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(dir.Made()) << dir.Error(); }

    // A new SimProcess replaces the previous one, so a case loop can restart the server. A failed
    // ASSERT here ends only this helper, not the calling test.
    void Start(std::vector<std::string> args = {}) {
        sim = std::make_unique<SimProcess>(PX_SIM_BINARY, args);
        ASSERT_TRUE(sim->Ready()) << sim->Error();
    }
    std::string Address() const { return sim->UsbipServers(); }

    // A client with device 1-1 imported.
    std::unique_ptr<RawClient> Imported(const std::string& busid = "1-1") {
        // Failures are EXPECTs, so the client is returned even when it is not connected or not
        // imported.
        auto client = std::make_unique<RawClient>(Address());
        EXPECT_TRUE(client->Connected());
        EXPECT_EQ(client->Import(busid), usbip::ST_OK);
        return client;
    }

    // Sends one command and reads its answer with an IN request of `inLength` bytes.
    static std::vector<std::uint8_t> Exchange(RawClient& c, std::uint32_t seqnum,
                                              const std::vector<std::uint8_t>& command,
                                              std::int32_t inLength) {
        // The bulk OUT's RET_SUBMIT carries no payload, so it is read with inData false, and its
        // actualLength must equal the command size. The IN request takes seqnum + 1, so callers
        // step seqnums by two (1, 3, 5 in MemoryReadsCarryTheRegionFile).
        RawClient::Reply reply;
        EXPECT_TRUE(c.SubmitBulkOut(seqnum, command));
        EXPECT_TRUE(c.ReadReply(&reply, false));
        EXPECT_EQ(reply.seqnum, seqnum);
        EXPECT_EQ(reply.status, 0);
        EXPECT_EQ(reply.actualLength, static_cast<std::int32_t>(command.size()));
        EXPECT_TRUE(c.SubmitBulkIn(seqnum + 1, inLength));
        EXPECT_TRUE(c.ReadReply(&reply, true));
        EXPECT_EQ(reply.seqnum, seqnum + 1);
        EXPECT_EQ(reply.status, 0);
        return reply.data;
    }

    pxtest::TempDir dir;
    std::unique_ptr<SimProcess> sim;
};

TEST_F(SimServerTest, ReadyLineNamesTheSocketAndEveryDevice) {
    Start({"--devices", "3"});
    EXPECT_EQ(sim->ReadyLine(),
              "px-k31a-sim ready on unix:" + sim->SocketPath() + " devices 1-1,1-2,1-3");
    EXPECT_EQ(sim->BusIds(), (std::vector<std::string>{"1-1", "1-2", "1-3"}));
    // A clean stop returns exit code 0, prints nothing more and removes the Unix socket file.
    EXPECT_EQ(sim->Stop(), 0);
    EXPECT_EQ(sim->ExtraStdout(), "");
    EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(sim->SocketPath())));
}

TEST_F(SimServerTest, TcpPortZeroPicksAFreeLoopbackPort) {
    // The helper adds a Unix --listen; a later --listen would be refused, so run it directly.
    QProcess p;
    p.start(PX_SIM_BINARY, {"--listen", "127.0.0.1:0"});
    ASSERT_TRUE(p.waitForStarted(pxtest::WithSlackMs(5000)));
    QDeadlineTimer deadline(pxtest::WithSlackMs(10000));
    // Waits until a whole line is buffered, the deadline passes, or the process exits.
    while (!p.canReadLine() && !deadline.hasExpired() && p.state() == QProcess::Running) {
        p.waitForReadyRead(static_cast<int>(deadline.remainingTime()));
    }
    const std::string line = p.readLine().toStdString();
    const std::string prefix = "px-k31a-sim ready on 127.0.0.1:";
    ASSERT_EQ(line.compare(0, prefix.size(), prefix), 0) << line;
    const std::string rest = line.substr(prefix.size());
    // The chosen port is the text between the prefix and the first space.
    const std::string port = rest.substr(0, rest.find(' '));
    EXPECT_EQ(rest.substr(port.size()), " devices 1-1\n");
    EXPECT_GT(std::stoi(port), 0);

    RawClient client("127.0.0.1:" + port);
    ASSERT_TRUE(client.Connected());
    std::vector<std::uint8_t> reply;
    ASSERT_TRUE(client.Devlist(&reply));
    // 328 bytes is the devlist for one device with one interface, by the size formula checked in
    // DevlistDescribesEveryDevice.
    EXPECT_EQ(reply.size(), 328u);
    p.terminate();
    ASSERT_TRUE(p.waitForFinished(pxtest::WithSlackMs(5000)));
    EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(p.exitCode(), 0);
}

TEST_F(SimServerTest, DevlistDescribesEveryDevice) {
    struct Case {
        std::vector<std::string> args;
        std::size_t devices;
        std::uint16_t vid, pid;
        std::uint8_t interfaces;
    };
    // The --vid and --pid values are read as hexadecimal with or without "0x", and --composite
    // gives two interfaces.
    const Case cases[] = {
        {{}, 1, 0x1d7c, 0x02b4, 1},
        {{"--devices", "2"}, 2, 0x1d7c, 0x02b4, 1},
        {{"--composite"}, 1, 0x1d7c, 0x02b4, 2},
        {{"--vid", "1d7d", "--pid", "0x02b5"}, 1, 0x1d7d, 0x02b5, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.empty() ? "defaults" : c.args[0]);
        Start(c.args);
        RawClient client(Address());
        std::vector<std::uint8_t> reply;
        ASSERT_TRUE(client.Devlist(&reply));
        const std::size_t perDevice =
            usbip::DEVICE_RECORD_SIZE + c.interfaces * usbip::INTERFACE_RECORD_SIZE;
        // The 12 bytes are the 8-byte op header plus the 4-byte device count read at offset 8.
        ASSERT_EQ(reply.size(), 12 + c.devices * perDevice);
        const usbip::OpHeader h = usbip::DecodeOpHeader(reply.data());
        EXPECT_EQ(h.version, usbip::VERSION);
        EXPECT_EQ(h.code, usbip::OP_REP_DEVLIST);
        EXPECT_EQ(h.status, usbip::ST_OK);
        EXPECT_EQ(usbip::DecodeDevlistCount(reply.data() + 8), c.devices);
        for (std::size_t i = 0; i < c.devices; ++i) {
            const std::uint8_t* at = reply.data() + 12 + i * perDevice;
            const usbip::DeviceRecord r = usbip::DecodeDeviceRecord(at);
            EXPECT_EQ(r.busid, "1-" + std::to_string(i + 1));
            EXPECT_EQ(r.busnum, 1u);
            EXPECT_EQ(r.devnum, i + 1);
            EXPECT_EQ(r.speed, usbip::SPEED_HIGH);
            EXPECT_EQ(r.idVendor, c.vid);
            EXPECT_EQ(r.idProduct, c.pid);
            EXPECT_EQ(r.bNumConfigurations, 1);
            EXPECT_EQ(r.bNumInterfaces, c.interfaces);
            for (int k = 0; k < c.interfaces; ++k) {
                // Interface records start 312 bytes into each device entry and are 4 bytes apart;
                // only their class is checked.
                const auto iface = usbip::DecodeInterfaceRecord(at + 312 + 4 * k);
                EXPECT_EQ(iface.bInterfaceClass, 0xFF);
            }
        }
        EXPECT_EQ(sim->Stop(), 0);
    }
}

TEST_F(SimServerTest, ImportIsExclusiveUnlessShared) {
    Start({"--devices", "2"});
    // An unknown busid gives ST_NODEV, here on a temporary client.
    EXPECT_EQ(RawClient(Address()).Import("9-9"), usbip::ST_NODEV);
    // Only the text up to the first NUL counts (some clients send garbage after it).
    {
        RawClient c(Address());
        // The request is filled with 0xEE, and the busid copy includes its NUL (four bytes), so
        // everything after "1-2" is the 0xEE filler.
        std::vector<std::uint8_t> request(usbip::IMPORT_REQUEST_SIZE, 0xEE);
        usbip::EncodeOpHeader({usbip::VERSION, usbip::OP_REQ_IMPORT, 0}, request.data());
        const char busid[] = "1-2";
        std::copy(busid, busid + 4, request.begin() + 8);
        ASSERT_TRUE(c.Send(request));
        std::vector<std::uint8_t> reply;
        ASSERT_TRUE(c.Receive(&reply, usbip::IMPORT_REPLY_SIZE));
        EXPECT_EQ(usbip::DecodeOpHeader(reply.data()).status, usbip::ST_OK);
        EXPECT_EQ(usbip::DecodeDeviceRecord(reply.data() + 8).busid, "1-2");
    }

    auto first = Imported("1-1");
    RawClient second(Address());
    EXPECT_EQ(second.Import("1-1"), usbip::ST_DEV_BUSY);
    // After refusing an import as busy, the server closes the connection.
    EXPECT_TRUE(second.ClosedByServer());
    std::unique_ptr<RawClient> other;
    // The earlier block's client held 1-2 and has just closed, so the server may still hold that
    // device briefly; hence the retry.
    EXPECT_EQ(ImportWhenFree(Address(), "1-2", &other), usbip::ST_OK) << "the other device";

    // The device is free again once its host has gone, also with URBs still pending.
    ASSERT_TRUE(first->SubmitBulkIn(1, 64));
    first.reset();
    std::unique_ptr<RawClient> again;
    EXPECT_EQ(ImportWhenFree(Address(), "1-1", &again), usbip::ST_OK);
    EXPECT_EQ(sim->Stop(), 0);

    // With --shared, two hosts import 1-1 at once, and the second is served while the first still
    // holds the device.
    Start({"--shared"});
    auto a = Imported();
    auto b = Imported();
    EXPECT_EQ(Exchange(*b, 1, Command({2, 0}), 64).size(), 64u);
}

TEST_F(SimServerTest, ControlRequestsAnswerWithinTheHostsBuffer) {
    Start();
    auto c = Imported();
    struct Case {
        const char* name;
        usbip::SetupPacket setup;
        std::int32_t bufferLength;  // -1: wLength
        std::int32_t status;
        std::int32_t length;
    };
    // The answer is capped by the host buffer, whether wLength or a smaller bufferLength: the
    // 18-byte device descriptor comes back as 8 for wLength 8 and as 10 for a buffer of 10. The
    // vendor request and BOS stall with EPIPE and no data.
    const Case cases[] = {
        {"device descriptor, wLength 64", GetDeviceDescriptor(64), -1, 0, 18},
        {"device descriptor, wLength 8", GetDeviceDescriptor(8), -1, 0, 8},
        {"buffer smaller than wLength", GetDeviceDescriptor(18), 10, 0, 10},
        {"configuration, full", {0x80, 6, 0x0200, 0, 255}, -1, 0, 32},
        {"set configuration", {0x00, 9, 1, 0, 0}, -1, 0, 0},
        {"vendor request", {0xC0, 0x01, 0, 0, 16}, -1, usbip::STATUS_EPIPE, 0},
        {"BOS", {0x80, 6, 0x0F00, 0, 5}, -1, usbip::STATUS_EPIPE, 0},
    };
    std::uint32_t seqnum = 100;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        ASSERT_TRUE(c->SubmitControl(++seqnum, k.setup, k.bufferLength));
        RawClient::Reply reply;
        // A payload is read only for IN setups; SET_CONFIGURATION is OUT with no data.
        ASSERT_TRUE(c->ReadReply(&reply, k.setup.IsIn()));
        EXPECT_EQ(reply.command, usbip::RET_SUBMIT);
        EXPECT_EQ(reply.seqnum, seqnum);
        EXPECT_EQ(reply.status, k.status);
        EXPECT_EQ(reply.actualLength, k.length);
    }
}

TEST_F(SimServerTest, IdleBulkInDoesNotBlockTheControlPipe) {
    Start();
    auto c = Imported();
    ASSERT_TRUE(c->SubmitBulkIn(1, 64));
    ASSERT_TRUE(c->SubmitControl(2, GetDeviceDescriptor(18)));
    RawClient::Reply reply;
    // The control reply (seqnum 2) comes back while bulk IN 1 is still waiting.
    ASSERT_TRUE(c->ReadReply(&reply, true));
    EXPECT_EQ(reply.seqnum, 2u);
    EXPECT_EQ(reply.actualLength, 18);
    // The waiting IN request is answered by the next command.
    ASSERT_TRUE(c->SubmitBulkOut(3, Command({dw::CMD_VERSION, 0})));
    ASSERT_TRUE(c->ReadReply(&reply, false));
    EXPECT_EQ(reply.seqnum, 3u);
    // After the OUT's own RET_SUBMIT (3), the IN request waiting since seqnum 1 gets the 64-byte
    // answer.
    ASSERT_TRUE(c->ReadReply(&reply, true));
    EXPECT_EQ(reply.seqnum, 1u);
    ASSERT_EQ(reply.data.size(), 64u);
    EXPECT_EQ(reply.data[0], 2);
}

TEST_F(SimServerTest, UnlinkCancelsOnlyAPendingRequest) {
    Start();
    auto c = Imported();
    RawClient::Reply reply;

    // Pending: cancelled with -ECONNRESET under the unlink's own seqnum, and never answered.
    ASSERT_TRUE(c->SubmitBulkIn(10, 64));
    ASSERT_TRUE(c->SubmitUnlink(11, 10));
    ASSERT_TRUE(c->ReadReply(&reply, false));
    EXPECT_EQ(reply.command, usbip::RET_UNLINK);
    EXPECT_EQ(reply.seqnum, 11u);
    EXPECT_EQ(reply.status, usbip::STATUS_ECONNRESET);
    // The answer to the next command goes to the next request, not to the cancelled one.
    EXPECT_EQ(Exchange(*c, 12, Command({dw::CMD_VERSION, 0}), 64)[0], 2);

    // Completed: its RET_SUBMIT came first, the unlink gets 0.
    ASSERT_TRUE(c->SubmitBulkOut(20, Command({dw::CMD_STATUS, 2})));
    ASSERT_TRUE(c->ReadReply(&reply, false));
    ASSERT_TRUE(c->SubmitBulkIn(21, 64));
    ASSERT_TRUE(c->ReadReply(&reply, true));
    EXPECT_EQ(reply.seqnum, 21u);
    ASSERT_TRUE(c->SubmitUnlink(22, 21));
    ASSERT_TRUE(c->ReadReply(&reply, false));
    EXPECT_EQ(reply.command, usbip::RET_UNLINK);
    EXPECT_EQ(reply.seqnum, 22u);
    EXPECT_EQ(reply.status, 0);

    // Unknown seqnum: 0, and the connection goes on.
    ASSERT_TRUE(c->SubmitUnlink(30, 999));
    ASSERT_TRUE(c->ReadReply(&reply, false));
    EXPECT_EQ(reply.seqnum, 30u);
    EXPECT_EQ(reply.status, 0);
    // Exchange with seqnum 31 submits bulk IN 32.
    EXPECT_EQ(Exchange(*c, 31, Command({dw::CMD_STATUS, 2}), 64)[0], 0x4B);
}

TEST_F(SimServerTest, MemoryReadsCarryTheRegionFile) {
    const std::string zip = WritePatternFile(dir, "region0.bin", 300000);
    const std::vector<std::uint8_t> expected = ReadFileBytes(zip);
    Start({"--region0", zip, "--header-value", "0x1122334455667788"});
    auto c = Imported();
    const dw::Region& r0 = dw::REGIONS[0];

    const std::vector<std::uint8_t> header =
        Exchange(*c, 1, Command({dw::CMD_READ_MEMORY, r0.headerAddress, 24}), 24);
    // Magic 0x7654 is in bytes 0–1 (little-endian), the region size 300000 = 0x0493E0 in bytes
    // 8–15, and the --header-value in bytes 16–23, in the layout the header lambda of
    // MemorySwitchesShapeTheRegionHeaders builds.
    const std::vector<std::uint8_t> expectedHeader = {
        0x54, 0x76, 0, 0, 0,    0,    0,    0,    0xE0, 0x93, 0x04, 0,
        0,    0,    0, 0, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11};
    EXPECT_EQ(header, expectedHeader);

    const std::vector<std::uint8_t> data =
        Exchange(*c, 3, Command({dw::CMD_READ_MEMORY, r0.headerAddress + 24, 300000}), 1 << 20);
    EXPECT_TRUE(data == expected);

    // An IN request smaller than the answer gets what it asked for; the rest waits.
    const std::vector<std::uint8_t> head =
        Exchange(*c, 5, Command({dw::CMD_READ_MEMORY, r0.headerAddress + 24, 1000}), 600);
    EXPECT_TRUE(std::equal(head.begin(), head.end(), expected.begin()));
    ASSERT_TRUE(c->SubmitBulkIn(7, 1000));
    RawClient::Reply tail;
    ASSERT_TRUE(c->ReadReply(&tail, true));
    ASSERT_EQ(tail.actualLength, 400);
    EXPECT_TRUE(std::equal(tail.data.begin(), tail.data.end(), expected.begin() + 600));
}

TEST_F(SimServerTest, ConcurrentReadersEachGetTheirOwnBytes) {
    // The 3 MiB file lets reader A take the first MiB and reader B the MiB at offset 2 MiB.
    const std::string file = WritePatternFile(dir, "region1.bin", 3 << 20);
    const std::vector<std::uint8_t> expected = ReadFileBytes(file);
    const std::uint32_t base = dw::REGIONS[1].headerAddress + 24;
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string busidA, busidB;
    };
    const Case cases[] = {
        {"one shared device", {"--shared"}, "1-1", "1-1"},
        {"two devices", {"--devices", "2"}, "1-1", "1-2"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        std::vector<std::string> args = k.args;
        args.insert(args.end(), {"--region1", file});
        Start(args);
        auto a = Imported(k.busidA);
        auto b = Imported(k.busidB);
        // Both commands are in before either answer is read.
        RawClient::Reply reply;
        ASSERT_TRUE(a->SubmitBulkOut(1, Command({3, base, 1 << 20})));
        ASSERT_TRUE(b->SubmitBulkOut(1, Command({3, base + (2 << 20), 1 << 20})));
        ASSERT_TRUE(a->ReadReply(&reply, false));
        ASSERT_TRUE(b->ReadReply(&reply, false));
        std::vector<std::uint8_t> gotA, gotB;
        // Reader A runs on a second thread while B reads on this one, so both 1 MiB answers are in
        // flight at the same time.
        std::thread readerA([&] {
            RawClient::Reply r;
            if (a->SubmitBulkIn(2, 1 << 20) && a->ReadReply(&r, true)) gotA = r.data;
        });
        ASSERT_TRUE(b->SubmitBulkIn(2, 1 << 20));
        ASSERT_TRUE(b->ReadReply(&reply, true));
        gotB = reply.data;
        readerA.join();
        // The size is checked too, since std::equal over a short or empty result would pass on its
        // own.
        EXPECT_TRUE(std::equal(gotA.begin(), gotA.end(), expected.begin()) &&
                    gotA.size() == 1u << 20);
        EXPECT_TRUE(std::equal(gotB.begin(), gotB.end(), expected.begin() + (2 << 20)) &&
                    gotB.size() == 1u << 20);
        EXPECT_EQ(sim->Stop(), 0);
    }
}

TEST_F(SimServerTest, UnplugClosesTheConnectionInTheMiddleOfAnAnswer) {
    Start({"--unplug-after", "100"});
    auto c = Imported();
    EXPECT_EQ(Exchange(*c, 1, Command({dw::CMD_VERSION, 0}), 64).size(), 64u);
    ASSERT_TRUE(c->SubmitBulkOut(3, Command({dw::CMD_READ_MEMORY, 0x20000, 1000})));
    RawClient::Reply reply;
    ASSERT_TRUE(c->ReadReply(&reply, false));
    ASSERT_TRUE(c->SubmitBulkIn(4, 1000));
    // Only the header is read here, with inData false, so the payload can be taken in pieces
    // below.
    ASSERT_TRUE(c->ReadReply(&reply, false));
    EXPECT_EQ(reply.actualLength, 1000);
    std::vector<std::uint8_t> partial;
    // These 36 bytes plus the 64 of the first answer add up to the 100 given to --unplug-after.
    EXPECT_TRUE(c->Receive(&partial, 36));
    EXPECT_TRUE(c->ClosedByServer());
    // The server itself goes on; a new host sees the device afresh.
    auto again = Imported();
    EXPECT_EQ(Exchange(*again, 1, Command({dw::CMD_VERSION, 0}), 64).size(), 64u);
}

// vhci-hcd ends an import by shutting its socket down, in the middle of an answer if need be;
// the device must be free for the next host at once, not when the paced answer would be over.
// Only the importer's sending side is shut: the answer could still be written, so nothing but
// the simulator's look for a hang-up frees the device in time.
TEST_F(SimServerTest, AnImporterThatHangsUpMidAnswerFreesTheDeviceAtOnce) {
    Start({"--rate-limit", "8192"});  // each 64 KiB piece of an answer takes 8 s
    auto c = Imported();
    ASSERT_TRUE(c->SubmitBulkOut(1, Command({dw::CMD_READ_MEMORY, 0x20000, 200000})));
    RawClient::Reply reply;
    ASSERT_TRUE(c->ReadReply(&reply, false));
    ASSERT_TRUE(c->SubmitBulkIn(2, 200000));
    ASSERT_TRUE(c->ReadReply(&reply, false));  // the answer has begun
    ASSERT_EQ(::shutdown(c->Fd(), SHUT_WR), 0);
    std::unique_ptr<RawClient> again;
    // The 2000 ms limit is far below the 8 s the first paced piece would take.
    EXPECT_EQ(ImportWhenFree(Address(), "1-1", &again, 2000), usbip::ST_OK);
}

TEST_F(SimServerTest, MalformedInputDropsOnlyThatConnection) {
    Start({"--shared"});
    auto bystander = Imported();
    // Builds a valid bulk OUT header for device 1-1, then lets `edit` break a single field.
    auto header = [](std::function<void(usbip::CmdSubmit&)> edit) {
        usbip::CmdSubmit c;
        c.basic = {usbip::CMD_SUBMIT, 1, usbip::MakeDevid(1, 1), usbip::DIR_OUT, 2};
        edit(c);
        std::vector<std::uint8_t> bytes(usbip::URB_HEADER_SIZE);
        usbip::EncodeCmdSubmit(c, bytes.data());
        return bytes;
    };
    struct Case {
        const char* name;
        bool import;  // sent after an import, or as the first bytes
        std::vector<std::uint8_t> bytes;
    };
    const Case cases[] = {
        {"garbage op header", false, {0xDE, 0xAD, 0xBE, 0xEF, 1, 2, 3, 4}},
        {"unknown operation", false, {0x01, 0x11, 0x80, 0x07, 0, 0, 0, 0}},
        {"half an import request, then close", false, {0x01, 0x11, 0x80, 0x03, 0, 0}},
        {"unknown command", true, header([](auto& c) { c.basic.command = 7; })},
        {"another device's devid", true, header([](auto& c) { c.basic.devid = 0x00010009; })},
        {"OUT longer than allowed", true,
         header([](auto& c) { c.transferBufferLength = 16 << 20; })},
        {"negative length", true, header([](auto& c) { c.transferBufferLength = -5; })},
        {"endpoint number 99", true, header([](auto& c) { c.basic.ep = 99; })},
        {"direction 5", true, header([](auto& c) { c.basic.direction = 5; })},
        {"half a header, then close", true, std::vector<std::uint8_t>(20, 0)},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        std::unique_ptr<RawClient> c =
            k.import ? Imported() : std::make_unique<RawClient>(Address());
        ASSERT_TRUE(c->Send(k.bytes));
        // "then close" cases leave their input unfinished, and the client closes it when destroyed
        // at the end of the iteration, so there is no close by the server to wait for.
        if (std::string(k.name).find("then close") == std::string::npos) {
            EXPECT_TRUE(c->ClosedByServer());
        }
    }
    // The imported connection is untouched by all of that.
    EXPECT_EQ(Exchange(*bystander, 1, Command({dw::CMD_VERSION, 0}), 64)[4], 4);
}

TEST_F(SimServerTest, AStreamFedOneByteAtATimeIsUnderstood) {
    Start();
    RawClient c(Address());
    // The whole import request and a control URB header are sent one byte per Send, so the server
    // must assemble both from fragments.
    std::vector<std::uint8_t> stream(usbip::IMPORT_REQUEST_SIZE);
    usbip::EncodeImportRequest("1-1", stream.data());
    usbip::CmdSubmit submit;
    submit.basic = {usbip::CMD_SUBMIT, 5, usbip::MakeDevid(1, 1), usbip::DIR_IN, 0};
    submit.transferBufferLength = 18;
    submit.setup = usbip::EncodeSetup(GetDeviceDescriptor(18));
    std::vector<std::uint8_t> header(usbip::URB_HEADER_SIZE);
    usbip::EncodeCmdSubmit(submit, header.data());
    stream.insert(stream.end(), header.begin(), header.end());
    for (const std::uint8_t byte : stream) {
        ASSERT_TRUE(c.Send({byte}));
    }
    std::vector<std::uint8_t> importReply;
    ASSERT_TRUE(c.Receive(&importReply, usbip::IMPORT_REPLY_SIZE));
    EXPECT_EQ(usbip::DecodeOpHeader(importReply.data()).status, usbip::ST_OK);
    RawClient::Reply reply;
    ASSERT_TRUE(c.ReadReply(&reply, true));
    EXPECT_EQ(reply.seqnum, 5u);
    EXPECT_EQ(reply.data.size(), 18u);
}

TEST_F(SimServerTest, ACommandWithoutAnswerLeavesTheRequestWaiting) {
    // With --no-answer 2, the command's OUT is still acknowledged, but the IN after it stays
    // unanswered until it is unlinked. A later status command is then answered normally.
    Start({"--no-answer", "2"});
    auto c = Imported();
    RawClient::Reply reply;
    ASSERT_TRUE(c->SubmitBulkOut(1, Command({dw::CMD_VERSION, 0})));
    ASSERT_TRUE(c->ReadReply(&reply, false));
    ASSERT_TRUE(c->SubmitBulkIn(2, 64));
    EXPECT_TRUE(c->Silent(200));
    ASSERT_TRUE(c->SubmitUnlink(3, 2));
    ASSERT_TRUE(c->ReadReply(&reply, false));
    EXPECT_EQ(reply.status, usbip::STATUS_ECONNRESET);
    EXPECT_EQ(Exchange(*c, 4, Command({dw::CMD_STATUS, 2}), 64)[0], 0x4B);
}

// The device wedges at the 2nd bulk OUT: the 1st is served, the 2nd and everything after it
// (an unlink, a control request) get no answer, and the connection stays open until the host
// gives up. Another host of the same device is served as before.
TEST_F(SimServerTest, AWedgedDeviceAnswersNothingFromTheChosenWriteOn) {
    Start({"--no-out-answer", "2", "--shared"});
    auto c = Imported();
    EXPECT_EQ(Exchange(*c, 1, Command({dw::CMD_VERSION, 0}), 64)[0], dw::VERSION_ECHO);
    ASSERT_TRUE(c->SubmitBulkOut(3, Command({dw::CMD_STATUS, 2})));
    // Nothing arrives for the second OUT, and after it the unlink is not answered either.
    EXPECT_TRUE(c->Silent(300));
    ASSERT_TRUE(c->SubmitUnlink(4, 3));
    EXPECT_TRUE(c->Silent(300));

    // The second host of the shared device still gets normal answers.
    auto other = Imported();
    EXPECT_EQ(Exchange(*other, 1, Command({dw::CMD_VERSION, 0}), 64)[0], dw::VERSION_ECHO);
}

TEST_F(SimServerTest, ARateLimitedLinkStillDeliversEveryByte) {
    const std::string file = WritePatternFile(dir, "region1.bin", 200000);
    Start({"--region1", file, "--rate-limit", "20000000"});
    auto c = Imported();
    const std::vector<std::uint8_t> data = Exchange(
        *c, 1, Command({dw::CMD_READ_MEMORY, dw::REGIONS[1].headerAddress + 24, 200000}), 200000);
    EXPECT_TRUE(data == ReadFileBytes(file));
}

TEST_F(SimServerTest, StopSignalsEndTheServerCleanlyWhileHostsAreAttached) {
    for (const int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal);
        // Each signal gets a new server with the same three hosts: one waiting on a bulk IN, one
        // receiving an answer paced at one byte per second, and one connected without a word.
        Start({"--rate-limit", "1", "--shared"});
        auto waiting = Imported();
        ASSERT_TRUE(waiting->SubmitBulkIn(1, 64));
        // Paced at one byte per second, this answer would take days to send.
        auto sending = Imported();
        RawClient::Reply reply;
        ASSERT_TRUE(sending->SubmitBulkOut(1, Command({dw::CMD_READ_MEMORY, 0, 200000})));
        ASSERT_TRUE(sending->ReadReply(&reply, false));
        ASSERT_TRUE(sending->SubmitBulkIn(2, 200000));
        ASSERT_TRUE(sending->ReadReply(&reply, false));
        EXPECT_EQ(reply.actualLength, 200000);
        RawClient idle(Address());  // connected, has said nothing
        ASSERT_TRUE(idle.Connected());
        ::kill(static_cast<pid_t>(sim->Pid()), signal);
        EXPECT_TRUE(waiting->ClosedByServer());
        EXPECT_TRUE(sending->ClosedByServer());
        EXPECT_TRUE(idle.ClosedByServer());
        EXPECT_EQ(sim->Stop(), 0);
        EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(sim->SocketPath())));
    }
}

// Each switch of the command line reaches the device: the answers as a host sees them.
TEST_F(SimServerTest, DeviceSwitchesShapeTheAnswers) {
    struct Case {
        std::vector<std::string> args;
        std::string busid;
        std::function<void(RawClient&)> check;
    };
    // The helpers each run a full exchange with seqnum 1; `control` uses seqnum 9 and reads the IN
    // payload.
    auto version = [](RawClient& c) { return Exchange(c, 1, Command({dw::CMD_VERSION, 0}), 64); };
    auto status = [](RawClient& c) { return Exchange(c, 1, Command({dw::CMD_STATUS, 2}), 64); };
    auto control = [](RawClient& c, usbip::SetupPacket setup) {
        RawClient::Reply reply;
        EXPECT_TRUE(c.SubmitControl(9, setup));
        EXPECT_TRUE(c.ReadReply(&reply, true));
        return reply.data;
    };
    // A USB string descriptor of length 12, type 3, holding "ABC-2" in UTF-16LE: device 1-2
    // reports the given --serial with "-2" added.
    const std::vector<std::uint8_t> serialAbc2 = {12, 3, 'A', 0, 'B', 0, 'C', 0, '-', 0, '2', 0};
    const Case cases[] = {
        {{"--protocol-version", "3"}, "1-1", [&](RawClient& c) { EXPECT_EQ(version(c)[4], 3); }},
        {{"--wrong-version-echo"}, "1-1", [&](RawClient& c) { EXPECT_EQ(version(c)[0], 3); }},
        {{"--wrong-status-ack"},
         "1-1",
         [&](RawClient& c) {
             const auto a = status(c);
             // Only the first four bytes of the status answer are compared.
             EXPECT_EQ(std::vector<std::uint8_t>(a.begin(), a.begin() + 4),
                       (std::vector<std::uint8_t>{0x4F, 0x4B, 0, 0}));
         }},
        {{"--answer-short-by", "10"},
         "1-1",
         [&](RawClient& c) { EXPECT_EQ(version(c).size(), 54u); }},
        {{"--short-device-descriptor"},
         "1-1",
         [&](RawClient& c) { EXPECT_EQ(control(c, GetDeviceDescriptor(18)).size(), 8u); }},
        {{"--serial", "ABC", "--devices", "2"},
         "1-2",
         [&](RawClient& c) {
             EXPECT_EQ(control(c, {0x80, 6, 0x0303, 0x0409, 255}), serialAbc2);
         }},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.args[0]);
        Start(k.args);
        auto c = Imported(k.busid);
        k.check(*c);
        // The host disconnects before the server is stopped.
        c.reset();
        EXPECT_EQ(sim->Stop(), 0);
    }
}

TEST_F(SimServerTest, MemorySwitchesShapeTheRegionHeaders) {
    const std::string small = WritePatternFile(dir, "small.bin", 10);
    const std::string image = WritePatternFile(dir, "image.bin", dw::MEMORY_SIZE);
    const std::vector<std::uint8_t> imageBytes = ReadFileBytes(image);
    // Builds an expected 24-byte region header: magic in bytes 0–1, size in 8–15 and value in
    // 16–23, each least significant byte first.
    auto header = [](std::uint16_t magic, std::uint64_t size, std::uint64_t value) {
        std::vector<std::uint8_t> h(24, 0);
        h[0] = static_cast<std::uint8_t>(magic);
        h[1] = static_cast<std::uint8_t>(magic >> 8);
        for (int i = 0; i < 8; ++i) {
            h[8 + i] = static_cast<std::uint8_t>(size >> (8 * i));
            h[16 + i] = static_cast<std::uint8_t>(value >> (8 * i));
        }
        return h;
    };
    const std::uint32_t h0 = dw::REGIONS[0].headerAddress;
    const std::uint32_t h2 = dw::REGIONS[2].headerAddress;
    struct Case {
        std::vector<std::string> args;
        std::uint32_t address;
        std::vector<std::uint8_t> expected;
    };
    // The cases cover the switches that shape region headers. The header value reaches region 2
    // even without a file, with size 0. --bad-header-magic swaps the magic's bytes.
    // --oversize-header gives region 2 a size of 393193, one past the limit in the command-line
    // test. With --image, the header is read straight from the image bytes.
    const Case cases[] = {
        {{"--region0", small, "--header-value", "5"}, h0, header(0x7654, 10, 5)},
        {{"--region0", small, "--header-value", "5"}, h2, header(0x7654, 0, 5)},
        {{"--region0", small, "--bad-header-magic"}, h0, header(0x5476, 10, 0)},
        {{"--oversize-header"}, h2, header(0x7654, 0x5FFE9, 0)},
        {{"--image", image},
         h0,
         std::vector<std::uint8_t>(imageBytes.begin() + h0, imageBytes.begin() + h0 + 24)},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.args[0] + " at " + std::to_string(k.address));
        Start(k.args);
        auto c = Imported();
        EXPECT_EQ(Exchange(*c, 1, Command({dw::CMD_READ_MEMORY, k.address, 24}), 24), k.expected);
        c.reset();
        EXPECT_EQ(sim->Stop(), 0);
    }
}

}  // namespace
