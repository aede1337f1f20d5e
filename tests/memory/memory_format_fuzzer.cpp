// Any bytes a device may hold where a header is expected, any region type, and a device that
// fails or answers short: ReadHeader and ReadData must neither crash nor touch memory outside
// the caller's buffer.
//
// Input: byte 0 the region type (signed), byte 1 fault switches, byte 2 how short a faulty
// answer is (in 4 KiB steps for data), bytes 3-6 a length for a direct ReadData call, then the
// device memory from the region's header address on.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "memory/memory_format.h"
#include "sim/memory_image.h"
#include "tests/support/memory_device.h"
#include "usb/usb_device.h"
#include "wire/device_protocol.h"

namespace {

constexpr std::size_t PREFIX = 7;

// The faults an input asks for, one bit each.
constexpr std::uint8_t FAIL_HEADER = 1;
constexpr std::uint8_t SHORT_HEADER = 2;
constexpr std::uint8_t FAIL_DATA = 4;
constexpr std::uint8_t SHORT_DATA = 8;

std::uint32_t MaxDataSize(std::int32_t type) {
    return type >= 0 && type < 3 ? wire::device::REGIONS[type].maxDataSize : 0;
}

std::uint32_t HeaderAddress(std::int32_t type) {
    return type >= 0 && type < 3 ? wire::device::REGIONS[type].headerAddress : 0;
}

// One memory of zeros for every input, which lays its bytes in and zeros back over them: 16 MiB
// built afresh for each input would leave the fuzzer a few hundred runs in its time.
const std::shared_ptr<sim::MemoryImage>& Memory() {
    static const auto MEMORY = std::make_shared<sim::MemoryImage>(0, std::vector<std::uint8_t>{});
    return MEMORY;
}

std::unique_ptr<TqUsb::CUsbDevice> Connect(std::uint8_t faults, std::uint8_t shortBy) {
    auto device = std::make_unique<pxtest::MemoryImageDevice>(Memory());
    // Read 0 is the header, read 1 the first data chunk.
    if (faults & FAIL_HEADER) device->FailMemoryRead(0, 31);
    if (faults & SHORT_HEADER) device->ShortenMemoryRead(0, shortBy % 25);
    if (faults & FAIL_DATA) device->FailMemoryRead(1 + shortBy % 16, 0x1F);
    if (faults & SHORT_DATA) device->ShortenMemoryRead(1, std::uint32_t{shortBy} * 4096);
    auto connection = std::make_unique<TqUsb::CUsbDevice>(std::move(device));
    connection->Open(u"fuzz");
    return connection;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < PREFIX) return 0;
    const std::int32_t type = static_cast<std::int8_t>(data[0]);
    const std::uint8_t faults = data[1];
    const std::uint8_t shortBy = data[2];
    const std::uint32_t directLength =
        static_cast<std::uint32_t>(data[3]) | static_cast<std::uint32_t>(data[4]) << 8 |
        static_cast<std::uint32_t>(data[5]) << 16 | static_cast<std::uint32_t>(data[6]) << 24;
    TqUsb::CMemoryFormat format;
    const std::vector<std::uint8_t> memory(data + PREFIX, data + size);
    Memory()->Put(HeaderAddress(type), memory);

    // The road of a save: the header's size, then exactly that many bytes into a buffer of
    // that size.
    {
        auto connection = Connect(faults, shortBy);
        std::uint64_t stored = 0;
        std::int64_t value = 0;
        format.ReadHeader(type, *connection, &stored, &value);
        if (stored > MaxDataSize(type)) __builtin_trap();
        if (stored != 0) {
            std::vector<std::uint8_t> buffer(stored);
            format.ReadData(type, *connection, buffer.data(), static_cast<std::uint32_t>(stored));
        }
    }

    // A caller's own length: one above the region's maximum must not be read into the
    // one-byte buffer it comes with.
    {
        auto connection = Connect(faults, shortBy);
        const bool fits = directLength <= MaxDataSize(type);
        std::vector<std::uint8_t> buffer(fits ? directLength : 1);
        format.ReadData(type, *connection, buffer.data(), directLength);
    }

    Memory()->Put(HeaderAddress(type), std::vector<std::uint8_t>(memory.size(), 0));
    return 0;
}
