// The device connection's command protocol, driven through a scripted CHwAccessUsb: every
// call, its bytes and its order are part of each script.

#include "usb/usb_device.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "tests/support/scripted_usb.h"
#include "wire/device_protocol.h"

namespace {

using pxtest::Bytes;
using pxtest::ExpectClose;
using pxtest::ExpectOpen;
using pxtest::ExpectPollCancel;
using pxtest::ExpectRead;
using pxtest::ExpectWrite;
using pxtest::Le32s;
using pxtest::MemoryChunk;
using pxtest::OpenWithHandshake;
using pxtest::ScriptedUsb;
using TqUsb::CUsbDevice;
namespace dw = wire::device;

// Raw Windows codes as the driver's transfers return them, not HRESULTs; script steps take them as
// the result of a failed write or read, and the connection passes them through unchanged.
constexpr std::int32_t GEN_FAILURE = 31;
constexpr std::int32_t SEM_TIMEOUT = 121;
const std::u16string PATH =
    u"\\\\?\\usb#vid_1d7c&pid_02b4#sim-1#{5e0d2a71-8b3c-4f19-a6d2-0c93e17b4a58}";

// Pads the given head with zeros, or cuts it, to dw::ANSWER_SIZE, so a scripted reply is full
// length with a zero tail. For example, Answer(STATUS_ACK) is the four acknowledgement bytes
// followed by zeros.
Bytes Answer(Bytes head) {
    head.resize(dw::ANSWER_SIZE);
    return head;
}

// Commands as little-endian 32-bit words: the version request is command 2 with argument 0, and
// the status request is command 9 with argument 2, the same words the driver-level test expects as
// Le32s({2, 0}) and Le32s({9, 2}).
const Bytes VERSION_REQUEST = {2, 0, 0, 0, 0, 0, 0, 0};
const Bytes STATUS_REQUEST = {9, 0, 0, 0, 2, 0, 0, 0};
const Bytes STATUS_ACK = {0x4B, 0x4F, 0, 0};

// Each test starts from an empty script. TearDown fails the test if any scripted step was never
// reached, so a script must match the connection's calls exactly, neither more nor fewer.
class UsbDeviceTest : public ::testing::Test {
  protected:
    void SetUp() override { Reset(); }
    void TearDown() override { fake->ExpectScriptUsedUp(); }

    // A fresh connection over a fresh, empty script (for table rows that need one each).
    void Reset() {
        auto scripted = std::make_unique<ScriptedUsb>();
        // This raw pointer still addresses the script after the connection takes ownership of it.
        // Replacing the connection on the next line destroys the old script, so fake is set first
        // and never outlives the script it points to.
        fake = scripted.get();
        device = std::make_unique<CUsbDevice>(std::move(scripted));
    }

    // ASSERT_ in a void helper returns only from the helper, so a failed open is reported but the
    // calling test still runs on.
    void OpenAtVersion(std::uint32_t version) {
        fake->Append(OpenWithHandshake(PATH, version));
        ASSERT_EQ(device->Open(PATH), 0);
        ASSERT_EQ(device->Version(), version);
    }

    ScriptedUsb* fake = nullptr;
    std::unique_ptr<CUsbDevice> device;
};

TEST_F(UsbDeviceTest, OpenSendsTheHandshakeByteForByte) {
    // The handshake's order is open, two cancel polls, the version exchange, then the status
    // exchange. The answer bytes 05 04 03 02 after the echo read as the little-endian version
    // 0x02030405.
    fake->Append({
        ExpectOpen(PATH),
        ExpectPollCancel(),
        ExpectPollCancel(),
        ExpectWrite(VERSION_REQUEST),
        ExpectRead(64, Answer({2, 0, 0, 0, 0x05, 0x04, 0x03, 0x02})),
        ExpectWrite(STATUS_REQUEST),
        ExpectRead(64, Answer(STATUS_ACK)),
    });
    EXPECT_EQ(device->Open(PATH), 0);
    EXPECT_EQ(device->Version(), 0x02030405u);
    EXPECT_EQ(device->DevicePath(), PATH);
}

TEST_F(UsbDeviceTest, FailedOpenSendsNothingAndKeepsThePreviousPath) {
    OpenAtVersion(4);
    // -2147024894 is 0x80070002 as a signed value, the driver's converted no-such-device code from
    // Open. The connection returns it unchanged.
    fake->Append({ExpectClose(), ExpectOpen(u"\\\\?\\usb#other", -2147024894)});
    EXPECT_EQ(device->Close(), 0);
    EXPECT_EQ(device->Open(u"\\\\?\\usb#other"), -2147024894);
    EXPECT_EQ(device->DevicePath(), PATH);
    EXPECT_EQ(device->Version(), 4u);  // Close and a failed Open leave it
}

// While the driver is still open its Open succeeds whatever the path, so the handshake runs
// again and the path is replaced.
TEST_F(UsbDeviceTest, SecondOpenRepeatsTheHandshakeAndTakesTheNewPath) {
    OpenAtVersion(4);
    fake->Append(OpenWithHandshake(u"\\\\?\\usb#second", 9));
    EXPECT_EQ(device->Open(u"\\\\?\\usb#second"), 0);
    EXPECT_EQ(device->DevicePath(), u"\\\\?\\usb#second");
    EXPECT_EQ(device->Version(), 9u);
}

TEST_F(UsbDeviceTest, CloseReturnsTheDriverStatus) {
    // Close forwards whatever the driver returns. A second 1 here is what the real driver gives
    // for a Close when it is not open.
    fake->Append({ExpectClose(0), ExpectClose(1)});
    EXPECT_EQ(device->Close(), 0);
    EXPECT_EQ(device->Close(), 1);
}

// A failed handshake never fails Open; it shows later as version 0 and a refused read.
struct HandshakeCase {
    const char* name;
    std::int32_t versionWrite;
    std::int32_t versionRead;
    Bytes versionAnswer;
    std::int32_t statusWrite;
    std::int32_t statusRead;
    Bytes statusAnswer;
    std::uint32_t expectedVersion;
};

// The version is parsed before the status exchange, so a status failure still leaves version 5,
// while any version failure leaves 0.
TEST_F(UsbDeviceTest, HandshakeFailuresDoNotFailOpen) {
    const Bytes good = Answer(Le32s({2, 5}));
    const HandshakeCase cases[] = {
        {"version echo 3", 0, 0, Answer(Le32s({3, 5})), 0, 0, Answer(STATUS_ACK), 0},
        {"version write fails", GEN_FAILURE, 0, good, 0, 0, Answer(STATUS_ACK), 0},
        {"version unanswered", 0, SEM_TIMEOUT, {}, 0, 0, Answer(STATUS_ACK), 0},
        {"status ack reversed", 0, 0, good, 0, 0, Answer({0x4F, 0x4B, 0, 0}), 5},
        {"status write fails", 0, 0, good, GEN_FAILURE, 0, Answer(STATUS_ACK), 5},
        {"status unanswered", 0, 0, good, 0, SEM_TIMEOUT, {}, 5},
    };
    for (const HandshakeCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row needs its own connection, because the version from a previous row would
        // otherwise carry over.
        Reset();
        fake->Append({
            ExpectOpen(PATH),
            ExpectPollCancel(),
            ExpectPollCancel(),
            ExpectWrite(VERSION_REQUEST, c.versionWrite),
            ExpectRead(64, c.versionAnswer, c.versionRead),
            ExpectWrite(STATUS_REQUEST, c.statusWrite),
            ExpectRead(64, c.statusAnswer, c.statusRead),
        });
        EXPECT_EQ(device->Open(PATH), 0);
        EXPECT_EQ(device->Version(), c.expectedVersion);
        // A version of 0 makes ReadMemory refuse before any transfer. No script steps are added,
        // and the buffer must stay as it was.
        if (c.expectedVersion == 0) {
            Bytes buffer(16, 0xEE);
            EXPECT_EQ(device->ReadMemory(0x20000, 16, buffer.data()),
                      CUsbDevice::STATUS_VERSION_TOO_OLD);
            EXPECT_EQ(buffer, Bytes(16, 0xEE));
        }
        // Checked per row because TearDown sees only the last row's script.
        fake->ExpectScriptUsedUp();
    }
}

// Precedence: write status, then read status, then the answer check. The answer is read in
// every row, even after a failed write. A short answer reads as zeros where it stops.
struct VersionCase {
    const char* name;
    std::int32_t writeResult;
    std::int32_t readResult;
    Bytes answer;
    std::int32_t expectedStatus;
    std::uint32_t expectedVersion;
};

// No Open is scripted, so QueryVersion is exercised on its own. Each row supplies exactly one
// cancel poll, one write and one read.
TEST_F(UsbDeviceTest, QueryVersionResults) {
    const VersionCase cases[] = {
        {"answer ok", 0, 0, Answer(Le32s({2, 7})), 0, 7},
        {"largest version", 0, 0, Answer(Le32s({2, 0xFFFFFFFF})), 0, 0xFFFFFFFF},
        {"write fails, read is still made", GEN_FAILURE, 0, Answer(Le32s({2, 7})), GEN_FAILURE, 0},
        {"write and read fail", GEN_FAILURE, SEM_TIMEOUT, {}, GEN_FAILURE, 0},
        {"no answer", 0, SEM_TIMEOUT, {}, SEM_TIMEOUT, 0},
        {"read fails after a good answer", 0, GEN_FAILURE, Answer(Le32s({2, 7})), GEN_FAILURE, 0},
        {"wrong echo", 0, 0, Answer(Le32s({9, 7})), CUsbDevice::STATUS_BAD_ANSWER, 0},
        {"echo in the wrong byte order", 0, 0, Answer(Le32s({0x02000000, 7})),
         CUsbDevice::STATUS_BAD_ANSWER, 0},
        {"empty answer", 0, 0, {}, CUsbDevice::STATUS_BAD_ANSWER, 0},
        {"echo only: version reads as zero", 0, 0, Le32s({2}), 0, 0},
        {"version cut after two bytes", 0, 0, {2, 0, 0, 0, 0x34, 0x12}, 0, 0x1234},
        {"garbage", 0, 0, pxtest::Pattern(64, 0x5A), CUsbDevice::STATUS_BAD_ANSWER, 0},
        {"longer than asked", 0, 0, pxtest::Pattern(200, 0), CUsbDevice::STATUS_BAD_ANSWER, 0},
    };
    // All rows share one connection; a row that leaves a step unused fails at ExpectScriptUsedUp
    // before the next row appends.
    for (const VersionCase& c : cases) {
        SCOPED_TRACE(c.name);
        fake->Append({
            ExpectPollCancel(),
            ExpectWrite(VERSION_REQUEST, c.writeResult),
            ExpectRead(64, c.answer, c.readResult),
        });
        // The starting value is never a valid result, so each row shows that QueryVersion stores 0
        // on every failure path.
        std::uint32_t version = 0xDEADBEEF;
        EXPECT_EQ(device->QueryVersion(&version), c.expectedStatus);
        EXPECT_EQ(version, c.expectedVersion);
        fake->ExpectScriptUsedUp();
    }
}

struct StatusCase {
    const char* name;
    std::int32_t writeResult;
    std::int32_t readResult;
    Bytes answer;
    std::int32_t expectedStatus;
};

// No PollCancel in this command: the strict script would fail on one.
TEST_F(UsbDeviceTest, QueryStatusResults) {
    // Only the first four bytes are compared. The 0 in the fourth byte matters: setting it to 1
    // makes the answer bad.
    const StatusCase cases[] = {
        {"acknowledged", 0, 0, Answer(STATUS_ACK), 0},
        {"acknowledged, rest is garbage", 0, 0,
         [] {
             // A 64-byte pattern with the acknowledgement copied over its first four bytes.
             Bytes b = pxtest::Pattern(64, 3);
             std::memcpy(b.data(), STATUS_ACK.data(), 4);
             return b;
         }(),
         0},
        // The missing tail reads as zero, so "KO" alone is a full acknowledgement.
        {"two-byte answer KO", 0, 0, {0x4B, 0x4F}, 0},
        {"write fails, read is still made", GEN_FAILURE, 0, Answer(STATUS_ACK), GEN_FAILURE},
        {"write and read fail", GEN_FAILURE, SEM_TIMEOUT, {}, GEN_FAILURE},
        {"no answer", 0, SEM_TIMEOUT, {}, SEM_TIMEOUT},
        {"bytes reversed", 0, 0, Answer({0x4F, 0x4B, 0, 0}), CUsbDevice::STATUS_BAD_ANSWER},
        {"ack with high bytes set", 0, 0, Answer({0x4B, 0x4F, 0, 1}),
         CUsbDevice::STATUS_BAD_ANSWER},
        {"empty answer", 0, 0, {}, CUsbDevice::STATUS_BAD_ANSWER},
        {"garbage", 0, 0, pxtest::Pattern(64, 0x77), CUsbDevice::STATUS_BAD_ANSWER},
    };
    for (const StatusCase& c : cases) {
        SCOPED_TRACE(c.name);
        fake->Append({
            ExpectWrite(STATUS_REQUEST, c.writeResult),
            ExpectRead(64, c.answer, c.readResult),
        });
        EXPECT_EQ(device->QueryStatus(), c.expectedStatus);
        fake->ExpectScriptUsedUp();
    }
}

// Versions below 4 are refused with 20, which is STATUS_VERSION_TOO_OLD, before any call reaches
// the driver. That is why script steps are appended only for the rows expected to read.
TEST_F(UsbDeviceTest, ReadMemoryVersionGate) {
    const struct {
        std::uint32_t version;
        std::int32_t expected;
    } cases[] = {{0, 20}, {3, 20}, {4, 0}, {5, 0}, {0xFFFFFFFF, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version);
        Reset();
        OpenAtVersion(c.version);
        Bytes buffer(8, 0xEE);
        if (c.expected == 0) {
            fake->Append(ExpectPollCancel());
            // The eight bytes the chunk delivers are the two little-endian words 0x7654 and 24,
            // which the buffer must then hold.
            fake->Append(MemoryChunk(0x20000, 8, Le32s({0x7654, 24})));
        }
        EXPECT_EQ(device->ReadMemory(0x20000, 8, buffer.data()), c.expected);
        EXPECT_EQ(buffer, c.expected == 0 ? Le32s({0x7654, 24}) : Bytes(8, 0xEE));
        fake->ExpectScriptUsedUp();
    }
}

TEST_F(UsbDeviceTest, ReadMemoryOfExactlyOneChunkIsOneExchange) {
    OpenAtVersion(4);
    const Bytes data = pxtest::Pattern(dw::MAX_CHUNK, 1);
    // One cancel poll precedes the first chunk. The poll after each chunk comes from MemoryChunk's
    // own poll argument, as the precedence test passes it.
    fake->Append(ExpectPollCancel());
    fake->Append(MemoryChunk(0x20018, dw::MAX_CHUNK, data));
    Bytes buffer(dw::MAX_CHUNK);
    EXPECT_EQ(device->ReadMemory(0x20018, dw::MAX_CHUNK, buffer.data()), 0);
    EXPECT_EQ(buffer, data);
}

TEST_F(UsbDeviceTest, ReadMemoryOneByteOverAChunkIsTwoExchanges) {
    OpenAtVersion(4);
    const Bytes first = pxtest::Pattern(dw::MAX_CHUNK, 1);
    fake->Append(ExpectPollCancel());
    fake->Append(MemoryChunk(0x20018, dw::MAX_CHUNK, first));
    fake->Append(MemoryChunk(0x20018 + dw::MAX_CHUNK, 1, {0xA5}));
    Bytes buffer(dw::MAX_CHUNK + 1);
    EXPECT_EQ(device->ReadMemory(0x20018, dw::MAX_CHUNK + 1, buffer.data()), 0);
    EXPECT_TRUE(std::equal(first.begin(), first.end(), buffer.begin()));
    EXPECT_EQ(buffer[dw::MAX_CHUNK], 0xA5);
}

// The second chunk's address is 0xFFF80000 plus MAX_CHUNK taken modulo 2^32, which is 0x00080000,
// rather than a value past 0xFFFFFFFF.
TEST_F(UsbDeviceTest, ReadMemoryAddressWrapsAt32Bits) {
    OpenAtVersion(4);
    fake->Append(ExpectPollCancel());
    fake->Append(MemoryChunk(0xFFF80000u, dw::MAX_CHUNK, pxtest::Pattern(dw::MAX_CHUNK, 2)));
    fake->Append(MemoryChunk(0x00080000u, 4, {1, 2, 3, 4}));
    Bytes buffer(dw::MAX_CHUNK + 4);
    EXPECT_EQ(device->ReadMemory(0xFFF80000u, dw::MAX_CHUNK + 4, buffer.data()), 0);
    EXPECT_EQ(Bytes(buffer.end() - 4, buffer.end()), Bytes({1, 2, 3, 4}));
}

// The end test comes after the exchange, so length 0 still sends one zero-length request.
TEST_F(UsbDeviceTest, ReadMemoryOfLengthZeroMakesOneExchange) {
    OpenAtVersion(4);
    fake->Append(ExpectPollCancel());
    fake->Append(MemoryChunk(0x20000, 0, {}));
    fake->Append(ExpectPollCancel());
    // The second zero-length exchange times out, and ReadMemory reports that status even though no
    // bytes were wanted.
    fake->Append(MemoryChunk(0x20000, 0, {}, 0, SEM_TIMEOUT));
    EXPECT_EQ(device->ReadMemory(0x20000, 0, nullptr), 0);
    EXPECT_EQ(device->ReadMemory(0x20000, 0, nullptr), SEM_TIMEOUT);
}

// Per chunk: write status, then read status, then cancellation. All three calls are made in
// every row, whatever the earlier ones returned.
TEST_F(UsbDeviceTest, ReadMemoryChunkPrecedence) {
    const struct {
        const char* name;
        std::int32_t write, read, poll, expected;
    } cases[] = {
        {"all fail", GEN_FAILURE, SEM_TIMEOUT, 1, GEN_FAILURE},
        {"write fails", GEN_FAILURE, 0, 0, GEN_FAILURE},
        {"read fails and cancel asked", 0, SEM_TIMEOUT, 1, SEM_TIMEOUT},
        {"read fails", 0, SEM_TIMEOUT, 0, SEM_TIMEOUT},
        {"cancel after the last chunk", 0, 0, 1, CUsbDevice::STATUS_CANCELLED},
        {"any nonzero poll cancels", 0, 0, -7, CUsbDevice::STATUS_CANCELLED},
    };
    // Opened once for all rows; each row's read is a single 4-byte chunk at address 0x100.
    OpenAtVersion(4);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake->Append(ExpectPollCancel());
        fake->Append(MemoryChunk(0x100, 4, {1, 2, 3, 4}, c.write, c.read, c.poll));
        Bytes buffer(4);
        EXPECT_EQ(device->ReadMemory(0x100, 4, buffer.data()), c.expected);
        fake->ExpectScriptUsedUp();
    }
}

// A stop after the first chunk keeps what was read and sends nothing more.
TEST_F(UsbDeviceTest, ReadMemoryStopsAfterAFailedChunkKeepingEarlierOnes) {
    const struct {
        const char* name;
        std::int32_t read, poll, expected;
    } cases[] = {
        {"cancelled", 0, 1, CUsbDevice::STATUS_CANCELLED},
        {"read fails", GEN_FAILURE, 0, GEN_FAILURE},
    };
    const Bytes first = pxtest::Pattern(dw::MAX_CHUNK, 4);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Reset();
        OpenAtVersion(4);
        fake->Append(ExpectPollCancel());
        fake->Append(MemoryChunk(0, dw::MAX_CHUNK, first));
        // The second chunk delivers two bytes and then fails or is cancelled. No third chunk is
        // scripted, so a third request would fail the strict script.
        fake->Append(MemoryChunk(dw::MAX_CHUNK, dw::MAX_CHUNK, {9, 9}, 0, c.read, c.poll));
        Bytes buffer(3 * dw::MAX_CHUNK, 0xEE);
        EXPECT_EQ(device->ReadMemory(0, 3 * dw::MAX_CHUNK, buffer.data()), c.expected);
        EXPECT_TRUE(std::equal(first.begin(), first.end(), buffer.begin()));
        // Byte 9 at the second chunk's start shows that bytes a failing or cancelled chunk
        // delivered stay in the buffer, while 0xEE at the third chunk's start shows it was never
        // read.
        EXPECT_EQ(buffer[dw::MAX_CHUNK], 9);
        EXPECT_EQ(buffer[2 * dw::MAX_CHUNK], 0xEE);
        fake->ExpectScriptUsedUp();
    }
}

// The driver does not report a count: a short chunk is success, and the part the device did
// not send keeps what the caller had there.
TEST_F(UsbDeviceTest, ShortChunkLeavesTheBufferTailUntouched) {
    OpenAtVersion(4);
    fake->Append(ExpectPollCancel());
    // Twenty-four bytes are asked for and two are answered; ReadMemory still returns 0, and bytes
    // 2 to 23 keep 0xEE.
    fake->Append(MemoryChunk(0x20000, 24, {0x54, 0x76}));
    Bytes buffer(24, 0xEE);
    EXPECT_EQ(device->ReadMemory(0x20000, 24, buffer.data()), 0);
    Bytes expected(24, 0xEE);
    expected[0] = 0x54;
    expected[1] = 0x76;
    EXPECT_EQ(buffer, expected);
}

TEST(UsbDeviceWithoutDriverTest, EveryOperationReturnsTwelveAndOnlyOpenPrints) {
    // With no driver, Open, QueryVersion, QueryStatus and ReadMemory all return 12, while Close
    // returns 0. Only Open prints, and its message has no line end.
    CUsbDevice device(nullptr);
    ::testing::internal::CaptureStdout();
    // The path passed here is not kept: DevicePath stays empty afterwards.
    const std::int32_t open = device.Open(u"\\\\?\\usb#x");
    const std::int32_t close = device.Close();
    std::uint32_t version = 77;
    const std::int32_t query = device.QueryVersion(&version);
    const std::int32_t status = device.QueryStatus();
    Bytes buffer(4, 0xEE);
    const std::int32_t read = device.ReadMemory(0, 4, buffer.data());
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "null pointer, access to usb driver failed");
    EXPECT_EQ(open, 12);
    EXPECT_EQ(close, 0);
    EXPECT_EQ(query, 12);
    // A query that fails for want of a driver leaves the caller's version as it was; the
    // unknown-version rows above instead write 0.
    EXPECT_EQ(version, 77u);
    EXPECT_EQ(status, 12);
    EXPECT_EQ(read, 12);
    EXPECT_EQ(buffer, Bytes(4, 0xEE));
    EXPECT_TRUE(device.DevicePath().empty());
}

}  // namespace
