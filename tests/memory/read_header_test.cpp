// ReadHeader and ReadData against a device that answers from a memory image.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <climits>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "memory/memory_format.h"
#include "tests/support/device_image.h"
#include "tests/support/memory_device.h"
#include "usb/usb_device.h"

namespace {

using pxtest::MemoryImageDevice;
using pxtest::MemoryRequestRecord;

// Every header case stores this value, so a reported VALUE shows it came from the device rather
// than from a prepared record.
constexpr std::uint64_t VALUE = 0xF00DFACE12345678u;

struct HeaderCase {
    const char* name;
    std::int32_t type;
    // The memory image's first byte lies at this address; reads outside the stored bytes see
    // zeros.
    std::uint32_t imageBase;           // where the header bytes lie in device memory
    std::vector<std::uint8_t> header;  // empty: nothing stored there (zeros)
    std::int32_t failHeaderRead;       // nonzero: the header read fails with this status
    // A short header answer yields size 0 and value 0, as in the 16-byte case.
    std::uint32_t headerShortBy;       // the header answer is this many bytes short
    // Each case expects exactly one 24-byte request at this address.
    std::uint32_t expectedAddress;
    std::uint64_t expectedSize;
    std::uint64_t expectedValue;
    bool expectMessage;
};

// The region maxima are 0xFFFE8, 0xE7FFE8 and 0x5FFE8 for types 0 to 2; one byte over gives size 0
// but keeps the value, while wrong magic, a failed read or a short answer also clears the value.
// Types outside 0 to 2 read address 0, print "Unknown memory" and report size 0 with the stored
// value.
std::vector<HeaderCase> HeaderCases() {
    using pxtest::Header;
    return {
        {"valid at maximum", 0, 0x20000, Header(0x7654, 0xFFFE8, VALUE), 0, 0, 0x20000, 0xFFFE8,
         VALUE, false},
        {"one byte over the maximum keeps the value", 0, 0x20000, Header(0x7654, 0xFFFE9, VALUE), 0,
         0, 0x20000, 0, VALUE, false},
        {"size with the top bit set", 0, 0x20000, Header(0x7654, 0x8000000000000010u, VALUE), 0, 0,
         0x20000, 0, VALUE, false},
        {"magic in the wrong byte order", 0, 0x20000, Header(0x5476, 0x10, VALUE), 0, 0, 0x20000, 0,
         0, false},
        {"nothing stored", 0, 0x20000, {}, 0, 0, 0x20000, 0, 0, false},
        {"failed read leaves the prepared record", 0, 0x20000, Header(0x1111, 0x10, VALUE), 31, 0,
         0x20000, 0, 0, false},
        {"short answer keeps the prepared size", 0, 0x20000, Header(0x7654, 0x10, VALUE), 0, 16,
         0x20000, 0, 0, false},
        {"region 1 at maximum", 1, 0x120000, Header(0x7654, 0xE7FFE8, VALUE), 0, 0, 0x120000,
         0xE7FFE8, VALUE, false},
        {"region 2 at maximum", 2, 0xFA0000, Header(0x7654, 0x5FFE8, VALUE), 0, 0, 0xFA0000,
         0x5FFE8, VALUE, false},
        {"region 2 one over", 2, 0xFA0000, Header(0x7654, 0x5FFE9, VALUE), 0, 0, 0xFA0000, 0, VALUE,
         false},
        {"type 3 reads address 0 and reports nothing", 3, 0, Header(0x7654, 0x10, VALUE), 0, 0, 0,
         0, VALUE, true},
        {"type -1", -1, 0, Header(0x7654, 0x10, VALUE), 0, 0, 0, 0, VALUE, true},
        {"lowest type", INT32_MIN, 0, Header(0x7654, 0, VALUE), 0, 0, 0, 0, VALUE, true},
    };
}

// Named in test listings by the case name rather than by the bytes of the case.
void PrintTo(const HeaderCase& c, std::ostream* os) { *os << c.name; }

class ReadHeaderTest : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(ReadHeaderTest, ReportsWhatTheHeaderAllows) {
    const HeaderCase& c = GetParam();
    // The raw pointer stays usable after ownership moves into the connection, so the test can
    // inspect the requests afterwards.
    auto owned = std::make_unique<MemoryImageDevice>(c.imageBase, c.header);
    MemoryImageDevice* device = owned.get();
    if (c.failHeaderRead != 0) device->FailMemoryRead(0, c.failHeaderRead);
    if (c.headerShortBy != 0) device->ShortenMemoryRead(0, c.headerShortBy);
    TqUsb::CUsbDevice connection(std::move(owned));
    ASSERT_EQ(connection.Open(u"image"), 0);

    TqUsb::CMemoryFormat format;
    // Both outputs are seeded with values that no case expects, proving that ReadHeader writes
    // both.
    std::uint64_t size = 0xDEAD;
    std::int64_t value = 0xBEEF;
    // The unknown-type message has no newline, so the captured text is compared exactly.
    testing::internal::CaptureStdout();
    format.ReadHeader(c.type, connection, &size, &value);
    const std::string printed = testing::internal::GetCapturedStdout();

    EXPECT_EQ(size, c.expectedSize);
    EXPECT_EQ(static_cast<std::uint64_t>(value), c.expectedValue);
    EXPECT_EQ(printed, c.expectMessage ? "Unknown memory" : "");
    const std::vector<MemoryRequestRecord> expected{{c.expectedAddress, 24}};
    EXPECT_EQ(device->MemoryRequests(), expected);
}

INSTANTIATE_TEST_SUITE_P(Headers, ReadHeaderTest, testing::ValuesIn(HeaderCases()),
                         [](const testing::TestParamInfo<HeaderCase>& param) {
                             // Test names may hold only letters, digits and underscores, so spaces
                             // and other characters become '_'.
                             std::string name = param.param.name;
                             for (char& ch : name)
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return name;
                         });

// A device that refuses memory reads (protocol version 3) leaves the record as prepared.
TEST(ReadHeader, RefusedReadReportsAnEmptyRegion) {
    // The third argument sets protocol version 3; size and value start at 1 to show that both are
    // reset to 0.
    auto owned = std::make_unique<MemoryImageDevice>(0x20000, pxtest::Header(0x7654, 5, VALUE), 3);
    MemoryImageDevice* device = owned.get();
    TqUsb::CUsbDevice connection(std::move(owned));
    ASSERT_EQ(connection.Open(u"image"), 0);

    std::uint64_t size = 1;
    std::int64_t value = 1;
    TqUsb::CMemoryFormat().ReadHeader(0, connection, &size, &value);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(value, 0);
    EXPECT_TRUE(device->MemoryRequests().empty());
}

struct DataCase {
    const char* name;
    std::int32_t type;
    std::uint32_t length;
    std::vector<MemoryRequestRecord> expectedRequests;
    bool expectMessage;
};

void PrintTo(const DataCase& c, std::ostream* os) { *os << c.name; }

class ReadDataTest : public ::testing::TestWithParam<DataCase> {};

TEST_P(ReadDataTest, ReadsOnlyWithinTheRegion) {
    const DataCase& c = GetParam();
    // The pattern covers up to 0x240000, past the last request of 0x220018 plus 1 byte.
    const std::vector<std::uint8_t> image = pxtest::Pattern(0x240000, 7);
    auto owned = std::make_unique<MemoryImageDevice>(0, image);
    MemoryImageDevice* device = owned.get();
    TqUsb::CUsbDevice connection(std::move(owned));
    ASSERT_EQ(connection.Open(u"image"), 0);

    // The buffer is exactly the requested length, so any read beyond it would corrupt memory.
    std::vector<std::uint8_t> buffer(c.length, 0);
    testing::internal::CaptureStdout();
    const std::int32_t status =
        TqUsb::CMemoryFormat().ReadData(c.type, connection, buffer.data(), c.length);
    const std::string printed = testing::internal::GetCapturedStdout();

    // Status is 0 even when nothing was sent, for an over-long length or an unknown type.
    EXPECT_EQ(status, 0);
    EXPECT_EQ(printed, c.expectMessage ? "Unknown memory" : "");
    EXPECT_EQ(device->MemoryRequests(), c.expectedRequests);
    if (!c.expectedRequests.empty()) {
        const std::uint32_t from = c.expectedRequests.front().address;
        // The requests are contiguous, starting 24 bytes past the header, so the buffer must equal
        // the image from the first address on; for type 1, 0x120018 plus 0x100000 is 0x220018.
        EXPECT_TRUE(std::equal(buffer.begin(), buffer.end(), image.begin() + from));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Data, ReadDataTest,
    testing::Values(
        DataCase{"Type0MaximumWhole", 0, 0xFFFE8, {{0x20018, 0xFFFE8}}, false},
        DataCase{"Type1AcrossChunks", 1, 0x100001, {{0x120018, 0x100000}, {0x220018, 1}}, false},
        DataCase{"Type2OneOverSendsNothing", 2, 0x5FFE9, {}, false},
        DataCase{"Type3SendsNothing", 3, 16, {}, true},
        DataCase{"NegativeTypeSendsNothing", -2, 16, {}, true}),
    [](const testing::TestParamInfo<DataCase>& param) { return std::string(param.param.name); });

TEST(ReadData, PassesTheReadStatusThrough) {
    auto owned = std::make_unique<MemoryImageDevice>(0, std::vector<std::uint8_t>{});
    // Read 0 is the first memory read, here the data read itself, since ReadData reads no header.
    owned->FailMemoryRead(0, 0x1F);
    TqUsb::CUsbDevice connection(std::move(owned));
    ASSERT_EQ(connection.Open(u"image"), 0);
    std::array<std::uint8_t, 8> buffer{};
    EXPECT_EQ(TqUsb::CMemoryFormat().ReadData(2, connection, buffer.data(), 8), 0x1F);
}

}  // namespace
