#pragma once
// Building blocks of device memory: stored-file headers, regions and byte patterns.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace pxtest {

// A 24-byte stored-file header, little-endian, bytes 2-7 filled so that nothing relies on
// them being zero.
inline std::vector<std::uint8_t> Header(std::uint16_t magic, std::uint64_t size,
                                        std::uint64_t value) {
    std::vector<std::uint8_t> header(24, 0xA5);
    header[0] = static_cast<std::uint8_t>(magic);
    header[1] = static_cast<std::uint8_t>(magic >> 8);
    for (int i = 0; i < 8; ++i) {
        header[8 + i] = static_cast<std::uint8_t>(size >> (8 * i));
        header[16 + i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
    return header;
}

// Bytes that are never zero and do not repeat at any power-of-two period, so a misplaced or
// missing chunk shows.
inline std::vector<std::uint8_t> Pattern(std::size_t length, std::uint32_t seed) {
    std::vector<std::uint8_t> bytes(length);
    for (std::size_t i = 0; i < length; ++i)
        bytes[i] = static_cast<std::uint8_t>(1 + (i * 7 + seed) % 251);
    return bytes;
}

// A region as a device holds it: header, then `data`.
inline std::vector<std::uint8_t> StoredFile(const std::vector<std::uint8_t>& data,
                                            std::uint64_t value = 0) {
    // Sized once and filled, not grown by insert: GCC 12 at -O3 takes the growth path of
    // vector::insert for an out-of-bounds copy (-Warray-bounds).
    const std::vector<std::uint8_t> header = Header(0x7654, data.size(), value);
    std::vector<std::uint8_t> region(header.size() + data.size());
    std::copy(header.begin(), header.end(), region.begin());
    std::copy(data.begin(), data.end(),
              region.begin() + static_cast<std::ptrdiff_t>(header.size()));
    return region;
}

}  // namespace pxtest
