// The virtual device's model in-process: the command protocol with every fault switch, the
// standard control requests, and the memory image.

#include "sim/device_model.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "sim/memory_image.h"
#include "wire/device_protocol.h"

namespace {

using sim::DeviceModel;
using sim::DeviceSession;
using sim::DeviceSettings;
using sim::Faults;
using sim::MemoryImage;
using sim::TransferStatus;
namespace dw = wire::device;
using Bytes = std::vector<std::uint8_t>;

// Lays each field out as four little-endian bytes in the order given, so Le32s({2, 0}) gives {2,
// 0, 0, 0, 0, 0, 0, 0} and every command built here is a whole number of 32-bit words.
Bytes Le32s(std::initializer_list<std::uint32_t> fields) {
    Bytes b;
    for (const std::uint32_t f : fields) {
        for (int i = 0; i < 4; ++i) {
            b.push_back(static_cast<std::uint8_t>(f >> (8 * i)));
        }
    }
    return b;
}

// A 64-byte answer: the given leading bytes, zeros after them.
Bytes Answer64(Bytes head) {
    // Pads with zeros up to the answer size. A head longer than that would be cut, but every head
    // used here is a few bytes.
    head.resize(dw::ANSWER_SIZE, 0);
    return head;
}

// Copies the first n bytes. n must not exceed b.size(); it is used only to cut a full answer down
// by a fault's shortfall, as 64 to 54.
Bytes Prefix(const Bytes& b, std::size_t n) { return Bytes(b.begin(), b.begin() + n); }

// Region 0 of the sample memory holds this many data bytes. The header's size field and the
// data-read cases below both rely on it.
constexpr std::uint32_t REGION0_SIZE = 100;
constexpr std::uint64_t SECOND_VALUE = 0x0102030405060708;

// Fills region 0 with the bytes 1, 2, …, 100 and SECOND_VALUE as its second header field. A
// refused store is reported through EXPECT_TRUE, which records the failure but lets the caller go
// on with an image that lacks the region.
std::shared_ptr<const MemoryImage> SampleMemory() {
    auto memory = std::make_shared<MemoryImage>();
    Bytes data(REGION0_SIZE);
    for (std::uint32_t i = 0; i < REGION0_SIZE; ++i) {
        data[i] = static_cast<std::uint8_t>(i + 1);
    }
    EXPECT_TRUE(memory->StoreRegion(0, data, SECOND_VALUE));
    return memory;
}

// Gives the bytes 1..n, the same pattern SampleMemory stores. A read of region 0's data can
// therefore be compared byte for byte, and so can any leading part of it.
Bytes Bytes1To(std::uint32_t n) {
    Bytes b(n);
    for (std::uint32_t i = 0; i < n; ++i) {
        b[i] = static_cast<std::uint8_t>(i + 1);
    }
    return b;
}

// Builds a Faults from its defaults with only the switches that the lambda edits. Each case thus
// names just the one fault it tests.
Faults With(std::function<void(Faults&)> edit) {
    Faults f;
    edit(f);
    return f;
}

// One command and the single IN transfer that follows it. `answer` is empty whenever the status is
// Pending. The two unplug fields stay at false and 0 unless the case sets a byte count after which
// the device is pulled.
struct CommandCase {
    const char* name;
    Faults faults;
    Bytes command;
    std::uint32_t inLength;
    TransferStatus status;
    Bytes answer;  // the bytes the IN transfer carries
    bool unplug = false;
    std::uint32_t deliveredBeforeUnplug = 0;
};

// Each case gets a fresh model and session built over the shared memory. It sends one command and
// reads once with inLength as the request size. The answer is never longer than the data there is:
// the 1 MiB request for region 0's data gets 100 bytes. A read starting 4 bytes before the end of
// memory gets only those 4 erased bytes.
TEST(DeviceModelCommands, AnswersEveryCommandUnderEveryFault) {
    const std::uint32_t h0 = dw::REGIONS[0].headerAddress;
    // Region 0's 24-byte header as SampleMemory leaves it: the two magic bytes, zeros, the data
    // size 100 as a little-endian 64-bit value at offset 8, and SECOND_VALUE little-endian at
    // offset 16.
    const Bytes header0 = {0x54, 0x76, 0, 0, 0, 0, 0, 0, REGION0_SIZE, 0, 0, 0, 0, 0, 0, 0,
                           8,    7,    6, 5, 4, 3, 2, 1};
    const Faults healthy;
    const CommandCase cases[] = {
        {"version", healthy, Le32s({2, 0}), 64, TransferStatus::Ok, Answer64({2, 0, 0, 0, 4})},
        {"version 3", With([](Faults& f) { f.protocolVersion = 3; }), Le32s({2, 0}), 64,
         TransferStatus::Ok, Answer64({2, 0, 0, 0, 3})},
        {"version 0xFFFFFFFF", With([](Faults& f) { f.protocolVersion = 0xFFFFFFFF; }),
         Le32s({2, 0}), 64, TransferStatus::Ok, Answer64({2, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF})},
        {"wrong version echo", With([](Faults& f) { f.wrongVersionEcho = true; }), Le32s({2, 0}),
         64, TransferStatus::Ok, Answer64({3, 0, 0, 0, 4})},
        {"status", healthy, Le32s({9, 2}), 64, TransferStatus::Ok, Answer64({0x4B, 0x4F, 0, 0})},
        {"wrong status ack", With([](Faults& f) { f.wrongStatusAck = true; }), Le32s({9, 2}), 64,
         TransferStatus::Ok, Answer64({0x4F, 0x4B, 0, 0})},
        {"no answer to 2: version",
         With([](Faults& f) { f.noAnswer = {2}; }),
         Le32s({2, 0}),
         64,
         TransferStatus::Pending,
         {}},
        {"no answer to 2: status still answers", With([](Faults& f) { f.noAnswer = {2}; }),
         Le32s({9, 2}), 64, TransferStatus::Ok, Answer64({0x4B, 0x4F})},
        {"no answer to 3",
         With([](Faults& f) { f.noAnswer = {3}; }),
         Le32s({3, h0, 24}),
         24,
         TransferStatus::Pending,
         {}},
        {"version short by 10", With([](Faults& f) { f.answerShortBy = 10; }), Le32s({2, 0}), 64,
         TransferStatus::Ok, Prefix(Answer64({2, 0, 0, 0, 4}), 54)},
        {"status short by 100: an empty answer",
         With([](Faults& f) { f.answerShortBy = 100; }),
         Le32s({9, 2}),
         64,
         TransferStatus::Ok,
         {}},
        {"header read short by 5", With([](Faults& f) { f.answerShortBy = 5; }), Le32s({3, h0, 24}),
         24, TransferStatus::Ok, Bytes(header0.begin(), header0.end() - 5)},
        {"header read", healthy, Le32s({3, h0, 24}), 24, TransferStatus::Ok, header0},
        {"data read", healthy, Le32s({3, h0 + 24, REGION0_SIZE}), 1 << 20, TransferStatus::Ok,
         Bytes1To(REGION0_SIZE)},
        {"read across the end of memory",
         healthy,
         Le32s({3, MemoryImage::SIZE - 4, 100}),
         100,
         TransferStatus::Ok,
         {0xFF, 0xFF, 0xFF, 0xFF}},
        {"read beyond memory",
         healthy,
         Le32s({3, MemoryImage::SIZE, 100}),
         100,
         TransferStatus::Ok,
         {}},
        {"read of 0 bytes", healthy, Le32s({3, h0, 0}), 0, TransferStatus::Ok, {}},
        {"read request cut short", healthy, Le32s({3, h0}), 24, TransferStatus::Pending, {}},
        {"unknown command", healthy, Le32s({7, 0}), 64, TransferStatus::Pending, {}},
        {"less than a command", healthy, {2, 0}, 64, TransferStatus::Pending, {}},
        {"unplug after 10", With([](Faults& f) { f.unplugAfterBytes = 10; }), Le32s({2, 0}), 64,
         TransferStatus::Ok, Answer64({2, 0, 0, 0, 4}), true, 10},
        {"unplug after 0", With([](Faults& f) { f.unplugAfterBytes = 0; }), Le32s({2, 0}), 64,
         TransferStatus::Ok, Answer64({2, 0, 0, 0, 4}), true, 0},
        {"unplug after exactly one answer", With([](Faults& f) { f.unplugAfterBytes = 64; }),
         Le32s({2, 0}), 64, TransferStatus::Ok, Answer64({2, 0, 0, 0, 4})},
    };
    // The memory is read-only and shared by every case, since no command writes to it.
    const auto memory = SampleMemory();
    for (const CommandCase& c : cases) {
        SCOPED_TRACE(c.name);
        DeviceSettings settings;
        settings.faults = c.faults;
        const DeviceModel model(settings, memory);
        DeviceSession session(model);
        // BulkOut accepts every command with Ok, including unknown or truncated ones. A bad
        // command shows up only as a Pending IN transfer with no data.
        EXPECT_EQ(session.BulkOut(dw::BULK_OUT_PIPE, c.command.data(),
                                  static_cast<std::uint32_t>(c.command.size())),
                  TransferStatus::Ok);
        // With unplugAfterBytes at 10 or 0, the whole 64-byte answer still arrives, and the count
        // goes in deliveredBeforeUnplug. With it at 64, the answer exactly reaches the count and
        // the unplug flag stays down.
        const sim::InTransfer t = session.BulkIn(dw::BULK_IN_PIPE, c.inLength);
        EXPECT_EQ(t.status, c.status);
        EXPECT_EQ(Bytes(t.data, t.data + t.length), c.answer);
        EXPECT_EQ(t.unplug, c.unplug);
        EXPECT_EQ(t.deliveredBeforeUnplug, c.deliveredBeforeUnplug);
        // Only a delivered answer can be checked for redelivery; a Pending case never had one.
        if (t.status == TransferStatus::Ok) {
            EXPECT_EQ(session.BulkIn(dw::BULK_IN_PIPE, 64).status, TransferStatus::Pending)
                << "an answer is delivered once";
        }
    }
}

// A healthy device over the sample memory. Members are built in declaration order, so memory
// exists before the model that is constructed from it, and the model before the session.
class DeviceSessionTest : public ::testing::Test {
  protected:
    // ASSERT_EQ here returns only from Send; the calling test goes on unless it checks for a fatal
    // failure.
    void Send(const Bytes& command) {
        ASSERT_EQ(session.BulkOut(dw::BULK_OUT_PIPE, command.data(),
                                  static_cast<std::uint32_t>(command.size())),
                  TransferStatus::Ok);
    }
    // The returned bytes are whatever the transfer carried, empty when it is Pending. The status
    // check alone tells a waiting request from an empty answer.
    Bytes Receive(std::uint32_t length, TransferStatus expected = TransferStatus::Ok) {
        const sim::InTransfer t = session.BulkIn(dw::BULK_IN_PIPE, length);
        EXPECT_EQ(t.status, expected);
        return Bytes(t.data, t.data + t.length);
    }

    std::shared_ptr<const MemoryImage> memory = SampleMemory();
    DeviceModel model{DeviceSettings{}, memory};
    DeviceSession session{model};
};

// An IN request made before any command gets Pending and consumes nothing. The later 100-byte
// answer is then handed out in pieces sized by each request: 30 bytes, then the remaining 70
// starting with byte 31, then Pending once it is used up.
TEST_F(DeviceSessionTest, AWaitingRequestTakesNothingAndALongAnswerIsSplit) {
    Receive(64, TransferStatus::Pending);
    const std::uint32_t data0 = dw::REGIONS[0].headerAddress + 24;
    Send(Le32s({3, data0, REGION0_SIZE}));
    const Bytes head = Receive(30);
    const Bytes tail = Receive(1000);
    EXPECT_EQ(head, Bytes(Bytes1To(30)));
    ASSERT_EQ(tail.size(), REGION0_SIZE - 30);
    EXPECT_EQ(tail.front(), 31);
    Receive(64, TransferStatus::Pending);
}

// Ten of the 100 answer bytes are read. The status command then discards the other 90, so the next
// IN carries only the status answer.
TEST_F(DeviceSessionTest, ANewCommandReplacesTheUnreadRestOfAnAnswer) {
    Send(Le32s({3, dw::REGIONS[0].headerAddress + 24, REGION0_SIZE}));
    Receive(10);
    Send(Le32s({9, 2}));
    EXPECT_EQ(Receive(64), Answer64({0x4B, 0x4F}));
}

// 0x01 and 0x82 are not the model's bulk pipes, so both stall. After SET_CONFIGURATION with value
// 0, even the right pipes stall until the device is configured again. GET_CONFIGURATION then
// reports 0.
TEST_F(DeviceSessionTest, BulkPipesStallOnTheWrongEndpointOrWithoutConfiguration) {
    const Bytes version = Le32s({2, 0});
    EXPECT_EQ(session.BulkOut(0x01, version.data(), 8), TransferStatus::Stall);
    EXPECT_EQ(session.BulkIn(0x82, 64).status, TransferStatus::Stall);
    const auto unconfigure = session.Control({0x00, 9, 0, 0, 0}, nullptr, 0);
    ASSERT_EQ(unconfigure.status, TransferStatus::Ok);
    EXPECT_EQ(session.BulkOut(dw::BULK_OUT_PIPE, version.data(), 8), TransferStatus::Stall);
    EXPECT_EQ(session.BulkIn(dw::BULK_IN_PIPE, 64).status, TransferStatus::Stall);
    EXPECT_EQ(session.Control({0x80, 8, 0, 0, 1}, nullptr, 0).data, Bytes{0});
}

// The unplug count runs across answers, not per answer. The 64-byte version answer stays under
// 100. The following 100-byte read crosses it after 100 - 64 = 36 bytes, yet the transfer still
// carries all 100 with the unplug flag set.
TEST(DeviceSessionUnplug, CountsEveryAnswerSinceTheDeviceWasAttached) {
    DeviceSettings settings;
    settings.faults.unplugAfterBytes = 100;
    const DeviceModel model(settings, SampleMemory());
    DeviceSession session(model);
    const Bytes version = Le32s({2, 0});
    const Bytes read = Le32s({3, dw::REGIONS[0].headerAddress + 24, REGION0_SIZE});
    session.BulkOut(dw::BULK_OUT_PIPE, version.data(), 8);
    EXPECT_FALSE(session.BulkIn(dw::BULK_IN_PIPE, 64).unplug);
    session.BulkOut(dw::BULK_OUT_PIPE, read.data(), 12);
    const sim::InTransfer t = session.BulkIn(dw::BULK_IN_PIPE, 1000);
    EXPECT_EQ(t.length, REGION0_SIZE);
    EXPECT_TRUE(t.unplug);
    EXPECT_EQ(t.deliveredBeforeUnplug, 36u);
}

// `settings` edits the defaults before the model is built. `length` is the expected full size when
// only the leading bytes in `data` are compared, as for descriptors too long to spell out.
struct ControlCase {
    const char* name;
    std::function<void(DeviceSettings&)> settings;
    wire::usbip::SetupPacket setup;
    TransferStatus status;
    Bytes data;  // the whole IN data, or its first bytes when `prefixOnly`
    bool prefixOnly = false;
    std::size_t length = 0;  // checked when prefixOnly
};

// Setup fields are bmRequestType, bRequest, wValue, wIndex, wLength. A GET_DESCRIPTOR answer is
// the descriptor cut to wLength and never padded: wLength 64 still yields the 18-byte device
// descriptor, and wLength 255 the 32-byte configuration. The shortDeviceDescriptor fault gives 8
// bytes even when 18 are asked for.
TEST(DeviceModelControl, AnswersTheStandardRequestsAndStallsTheRest) {
    const auto plain = [](DeviceSettings&) {};
    const auto composite = [](DeviceSettings& s) { s.composite = true; };
    const auto Ok = TransferStatus::Ok;
    const auto Stall = TransferStatus::Stall;
    const Bytes device = {0x12, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x40, 0x7c,
                          0x1d, 0xb4, 0x02, 0x00, 0x01, 0x01, 0x02, 0x03, 0x01};
    const Bytes configuration = {0x09, 0x02, 0x20, 0x00, 0x01, 0x01, 0x00, 0x80, 0x32, 0x09, 0x04,
                                 0x00, 0x00, 0x02, 0xFF, 0x00, 0x00, 0x00, 0x07, 0x05, 0x81, 0x02,
                                 0x00, 0x02, 0x00, 0x07, 0x05, 0x02, 0x02, 0x00, 0x02, 0x00};
    // String descriptors carry two UTF-16LE bytes per character after a two-byte head. The serial
    // "AB1" is therefore 2 + 2 × 3 = 8 bytes. The default serial's head, read with wLength 2,
    // gives 18, so it holds 8 characters.
    const ControlCase cases[] = {
        {"device descriptor, wLength 64", plain, {0x80, 6, 0x0100, 0, 64}, Ok, device},
        {"device descriptor, wLength 8",
         plain,
         {0x80, 6, 0x0100, 0, 8},
         Ok,
         Bytes(device.begin(), device.begin() + 8)},
        {"device descriptor, wLength 18", plain, {0x80, 6, 0x0100, 0, 18}, Ok, device},
        {"short device descriptor",
         [](DeviceSettings& s) { s.faults.shortDeviceDescriptor = true; },
         {0x80, 6, 0x0100, 0, 18},
         Ok,
         Bytes(device.begin(), device.begin() + 8)},
        {"other vid and pid",
         [](DeviceSettings& s) { s.vendorId = 0x1234, s.productId = 0xABCD; },
         {0x80, 6, 0x0100, 0, 12},
         Ok,
         {0x12, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x40, 0x34, 0x12, 0xCD, 0xAB}},
        {"BOS", plain, {0x80, 6, 0x0F00, 0, 5}, Stall, {}},
        {"configuration, wLength 9",
         plain,
         {0x80, 6, 0x0200, 0, 9},
         Ok,
         Bytes(configuration.begin(), configuration.begin() + 9)},
        {"configuration, wTotalLength", plain, {0x80, 6, 0x0200, 0, 32}, Ok, configuration},
        {"configuration, wLength 255", plain, {0x80, 6, 0x0200, 0, 255}, Ok, configuration},
        {"composite configuration",
         composite,
         {0x80, 6, 0x0200, 0, 255},
         Ok,
         {0x09, 0x02, 41, 0x00, 0x02},
         true,
         41},
        {"configuration 1 does not exist", plain, {0x80, 6, 0x0201, 0, 9}, Stall, {}},
        {"language table", plain, {0x80, 6, 0x0300, 0, 255}, Ok, {4, 3, 0x09, 0x04}},
        {"serial number",
         [](DeviceSettings& s) { s.serial = "AB1"; },
         {0x80, 6, 0x0303, 0x0409, 255},
         Ok,
         {8, 3, 'A', 0, 'B', 0, '1', 0}},
        {"serial number, wLength 2", plain, {0x80, 6, 0x0303, 0x0409, 2}, Ok, {18, 3}},
        {"product string", plain, {0x80, 6, 0x0302, 0x0409, 255}, Ok, {36, 3, 'P', 0}, true, 36},
        {"no string 9", plain, {0x80, 6, 0x0309, 0x0409, 255}, Stall, {}},
        {"set configuration 1", plain, {0x00, 9, 1, 0, 0}, Ok, {}},
        {"set configuration 2", plain, {0x00, 9, 2, 0, 0}, Stall, {}},
        {"set interface 0", plain, {0x01, 11, 0, 0, 0}, Ok, {}},
        {"set interface 0, alternate 1", plain, {0x01, 11, 1, 0, 0}, Stall, {}},
        {"set interface 1", plain, {0x01, 11, 0, 1, 0}, Stall, {}},
        {"set interface 1 of a composite", composite, {0x01, 11, 0, 1, 0}, Ok, {}},
        {"clear halt on 0x81", plain, {0x02, 1, 0, 0x81, 0}, Ok, {}},
        {"clear halt on 0x02", plain, {0x02, 1, 0, 0x02, 0}, Ok, {}},
        {"clear halt on 0x83", plain, {0x02, 1, 0, 0x83, 0}, Stall, {}},
        {"device status", plain, {0x80, 0, 0, 0, 2}, Ok, {0, 0}},
        {"endpoint status", plain, {0x82, 0, 0, 0x81, 2}, Ok, {0, 0}},
        {"device qualifier",
         plain,
         {0x80, 6, 0x0600, 0, 10},
         Ok,
         {10, 6, 0x00, 0x02, 0, 0, 0, 64, 1, 0}},
        {"debug descriptor", plain, {0x80, 6, 0x0A00, 0, 4}, Stall, {}},
        {"get configuration", plain, {0x80, 8, 0, 0, 1}, Ok, {1}},
        {"get interface", plain, {0x81, 10, 0, 0, 1}, Ok, {0}},
        {"set address", plain, {0x00, 5, 7, 0, 0}, Stall, {}},
        {"vendor request", plain, {0xC0, 1, 0, 0, 64}, Stall, {}},
        {"class request", plain, {0xA1, 1, 0, 0, 64}, Stall, {}},
        {"unknown standard request", plain, {0x80, 0x33, 0, 0, 64}, Stall, {}},
    };
    for (const ControlCase& c : cases) {
        SCOPED_TRACE(c.name);
        DeviceSettings settings;
        c.settings(settings);
        // Each case gets its own model and session, so a SET_CONFIGURATION or SET_INTERFACE in one
        // case cannot affect the next.
        const DeviceModel model(settings, std::make_shared<MemoryImage>());
        DeviceSession session(model);
        const sim::ControlResult r = session.Control(c.setup, nullptr, 0);
        EXPECT_EQ(r.status, c.status);
        // Composite and long string descriptors are checked by their total size plus their first
        // bytes only.
        if (c.prefixOnly) {
            ASSERT_EQ(r.data.size(), c.length);
            EXPECT_EQ(Bytes(r.data.begin(), r.data.begin() + c.data.size()), c.data);
        } else {
            EXPECT_EQ(r.data, c.data);
        }
        // Holds for every case, stalled ones included: the model never returns more data than the
        // host asked for.
        EXPECT_LE(r.data.size(), c.setup.wLength);
    }
}

// A plain model lists one interface and a composite model lists two. The first interface is
// vendor-specific (class 0xFF) in the composite case as well.
TEST(DeviceModel, ListsItsInterfaces) {
    DeviceSettings composite;
    composite.composite = true;
    const auto memory = std::make_shared<MemoryImage>();
    EXPECT_EQ(DeviceModel(DeviceSettings{}, memory).Interfaces().size(), 1u);
    const auto interfaces = DeviceModel(composite, memory).Interfaces();
    ASSERT_EQ(interfaces.size(), 2u);
    EXPECT_EQ(interfaces[0].bInterfaceClass, 0xFF);
}

// ---- memory ------------------------------------------------------------------------------

std::uint64_t Le64At(const MemoryImage& m, std::uint32_t address) {
    // Reads eight bytes as a little-endian value, taking the highest byte first from address + 7
    // and shifting the others in. Bytes 8, 7, …, 1 give 0x0102030405060708. The address must lie
    // at least 8 bytes before the end of Data().
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) {
        v = (v << 8) | m.Data()[address + i];
    }
    return v;
}

// A fresh image is erased to 0xFF everywhere except the region headers. Each header holds the
// magic and a zero size, so every region is valid and empty. Its first data byte, at header + 24,
// is still erased.
TEST(MemoryImage, StartsErasedWithThreeEmptyValidRegions) {
    const MemoryImage m;
    for (const dw::Region& r : dw::REGIONS) {
        EXPECT_EQ(m.Data()[r.headerAddress], 0x54);
        EXPECT_EQ(m.Data()[r.headerAddress + 1], 0x76);
        EXPECT_EQ(Le64At(m, r.headerAddress + 8), 0u);
        EXPECT_EQ(m.Data()[r.headerAddress + 24], 0xFF);
    }
    EXPECT_EQ(m.Data()[0], 0xFF);
    EXPECT_EQ(m.Data()[MemoryImage::SIZE - 1], 0xFF);
}

// Each region accepts up to maxDataSize bytes and refuses one more, leaving the header untouched.
// An accepted store writes the size at header + 8 and the value at header + 16. Regions are packed
// back to back: the last one ends exactly at SIZE.
TEST(MemoryImage, StoresARegionOfUpToItsMaximumSize) {
    for (int i = 0; i < MemoryImage::REGION_COUNT; ++i) {
        SCOPED_TRACE(i);
        const dw::Region& r = dw::REGIONS[i];
        MemoryImage m;
        EXPECT_FALSE(m.StoreRegion(i, Bytes(r.maxDataSize + 1, 0xAB), 1));
        EXPECT_EQ(Le64At(m, r.headerAddress + 8), 0u) << "unchanged after a refusal";
        ASSERT_TRUE(m.StoreRegion(i, Bytes(r.maxDataSize, 0xAB), 0xFEDCBA9876543210));
        EXPECT_EQ(Le64At(m, r.headerAddress + 8), r.maxDataSize);
        EXPECT_EQ(Le64At(m, r.headerAddress + 16), 0xFEDCBA9876543210u);
        EXPECT_EQ(m.Data()[r.headerAddress + 24 + r.maxDataSize - 1], 0xAB);
        // A full region ends where the next header begins.
        const std::uint32_t next = i + 1 < MemoryImage::REGION_COUNT
                                       ? dw::REGIONS[i + 1].headerAddress
                                       : MemoryImage::SIZE;
        EXPECT_EQ(r.headerAddress + 24 + r.maxDataSize, next);
    }
    MemoryImage m;
    // Indexes outside the region table are refused rather than indexing past it.
    EXPECT_FALSE(m.StoreRegion(3, Bytes(1), 0));
    EXPECT_FALSE(m.StoreRegion(-1, Bytes(1), 0));
}

// An image built from an address and bytes starts zero-filled, not erased. Only the given bytes
// are placed; everything before and after them stays 0.
TEST(MemoryImage, HoldsBytesAtAnAddress) {
    const MemoryImage m(0x20000, Bytes{1, 2, 3});
    EXPECT_EQ(m.Data()[0], 0);
    EXPECT_EQ(m.Data()[0x1FFFF], 0);
    EXPECT_EQ(Bytes(m.Data() + 0x20000, m.Data() + 0x20003), (Bytes{1, 2, 3}));
    EXPECT_EQ(m.Data()[0x20003], 0);
    EXPECT_EQ(m.Data()[MemoryImage::SIZE - 1], 0);

    // What would lie past the end of memory is left out.
    const MemoryImage atTheEnd(MemoryImage::SIZE - 2, Bytes{7, 8, 9});
    EXPECT_EQ(atTheEnd.Data()[MemoryImage::SIZE - 2], 7);
    EXPECT_EQ(atTheEnd.Data()[MemoryImage::SIZE - 1], 8);
    // Starting at SIZE places nothing, and the image keeps its full size rather than shrinking or
    // growing.
    const MemoryImage beyond(MemoryImage::SIZE, Bytes{7});
    EXPECT_EQ(beyond.Data()[MemoryImage::SIZE - 1], 0);
    EXPECT_EQ(beyond.Size(), MemoryImage::SIZE);

    // Put writes over what is there and leaves the rest.
    MemoryImage erased;
    // Put overwrites only the given bytes: the 0xFF on either side stays. Near the end it is
    // clipped, so only the 6 of {6, 7} lands at SIZE - 1.
    erased.Put(0x10, Bytes{0, 5});
    EXPECT_EQ(Bytes(erased.Data() + 0xF, erased.Data() + 0x13), (Bytes{0xFF, 0, 5, 0xFF}));
    erased.Put(MemoryImage::SIZE - 1, Bytes{6, 7});
    EXPECT_EQ(erased.Data()[MemoryImage::SIZE - 1], 6);
}

// CorruptHeaderMagic writes the magic's two bytes in swapped order into every header.
// OversizeHeaders sets each size field to one more than the region can hold, which affects the
// stored region 0 as well as the empty ones.
TEST(MemoryImage, HeaderFaultsAndRawImages) {
    MemoryImage m;
    ASSERT_TRUE(m.StoreRegion(0, Bytes(10, 1), 0));
    m.CorruptHeaderMagic();
    m.OversizeHeaders();
    for (const dw::Region& r : dw::REGIONS) {
        EXPECT_EQ(m.Data()[r.headerAddress], 0x76);
        EXPECT_EQ(m.Data()[r.headerAddress + 1], 0x54);
        EXPECT_EQ(Le64At(m, r.headerAddress + 8), std::uint64_t{r.maxDataSize} + 1);
    }

    // LoadRaw takes only an image of exactly SIZE bytes. One byte fewer or more is refused, and
    // the current contents are kept.
    EXPECT_FALSE(m.LoadRaw(Bytes(MemoryImage::SIZE - 1, 0)));
    EXPECT_FALSE(m.LoadRaw(Bytes(MemoryImage::SIZE + 1, 0)));
    EXPECT_EQ(m.Data()[0], 0xFF) << "unchanged after a refusal";
    // Every 4096-byte block gets its own byte value (modulo 256), so a copy placed at the wrong
    // offset would fail the memcmp.
    Bytes raw(MemoryImage::SIZE);
    for (std::size_t i = 0; i < raw.size(); ++i) {
        raw[i] = static_cast<std::uint8_t>(i >> 12);
    }
    // A raw image whose header already holds the swapped magic stays invalid.
    raw[dw::REGIONS[0].headerAddress] = 0x76;
    raw[dw::REGIONS[0].headerAddress + 1] = 0x54;
    ASSERT_TRUE(m.LoadRaw(raw));
    EXPECT_EQ(0, std::memcmp(m.Data(), raw.data(), raw.size()));
    // CorruptHeaderMagic writes the swapped order outright: a header that is already swapped stays
    // 0x76 rather than being swapped back to 0x54.
    m.CorruptHeaderMagic();
    EXPECT_EQ(m.Data()[dw::REGIONS[0].headerAddress], 0x76);
}

}  // namespace
