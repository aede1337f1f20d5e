/*
 * Holds the virtual device's whole memory as one byte vector and writes region headers into it.
 * The default constructor starts from erased memory with a valid empty header per region. The test
 * constructor starts from zeros with no header. StoreRegion writes a header followed by the data;
 * LoadRaw and Put replace bytes as given. The two fault methods then change only the magic or the
 * size field of the headers in place.
 */
#include "sim/memory_image.h"

#include <algorithm>

namespace sim {
namespace {

namespace dw = wire::device;

constexpr std::uint8_t ERASED = 0xFF;

// Little-endian: 0x0102 becomes 02 01 00 00 00 00 00 00.
void PutLe64(std::uint8_t* p, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) {
        p[i] = static_cast<std::uint8_t>(v >> (8 * i));
    }
}

// magic, six unused zero bytes, size, second value; all little-endian.
void WriteHeader(std::uint8_t* header, std::uint16_t magic, std::uint64_t size,
                 std::uint64_t secondValue) {
    // Zeroing the whole header first fills the unused bytes 2 to 7; the magic is at 0, the size at
    // 8 and the second value at 16.
    std::fill(header, header + dw::HEADER_SIZE, std::uint8_t{0});
    header[0] = static_cast<std::uint8_t>(magic);
    header[1] = static_cast<std::uint8_t>(magic >> 8);
    PutLe64(header + 8, size);
    PutLe64(header + 16, secondValue);
}

}  // namespace

MemoryImage::MemoryImage() : bytes(SIZE, ERASED) {
    for (const auto& region : dw::REGIONS) {
        WriteHeader(bytes.data() + region.headerAddress, dw::HEADER_MAGIC, 0, 0);
    }
}

// Zeros, not 0xFF, so no region header looks valid unless `data` supplies one.
MemoryImage::MemoryImage(std::uint32_t address, const std::vector<std::uint8_t>& data)
    : bytes(SIZE, 0) {
    Put(address, data);
}

bool MemoryImage::LoadRaw(const std::vector<std::uint8_t>& image) {
    if (image.size() != SIZE) {
        return false;
    }
    bytes = image;
    return true;
}

bool MemoryImage::StoreRegion(int region, const std::vector<std::uint8_t>& data,
                              std::uint64_t secondValue) {
    if (region < 0 || region >= REGION_COUNT) {
        return false;
    }
    const dw::Region& r = dw::REGIONS[region];
    if (data.size() > r.maxDataSize) {
        return false;
    }
    std::uint8_t* header = bytes.data() + r.headerAddress;
    WriteHeader(header, dw::HEADER_MAGIC, data.size(), secondValue);
    // Only data.size() bytes follow the header; the rest of the region keeps what was there
    // before, 0xFF in an erased image.
    std::copy(data.begin(), data.end(), header + dw::HEADER_SIZE);
    return true;
}

void MemoryImage::Put(std::uint32_t address, const std::vector<std::uint8_t>& data) {
    if (address >= SIZE) {
        return;
    }
    // Clipped at the end of memory: 5 bytes at SIZE - 2 write only 2.
    const std::size_t count = std::min<std::size_t>(data.size(), SIZE - address);
    std::copy_n(data.begin(), count, bytes.begin() + address);
}

void MemoryImage::CorruptHeaderMagic() {
    for (const auto& region : dw::REGIONS) {
        // Written out rather than swapped in place, so that a raw image whose header already
        // held the swapped bytes does not turn valid.
        std::uint8_t* header = bytes.data() + region.headerAddress;
        // The high byte goes first here, the reverse of WriteHeader's order.
        header[0] = static_cast<std::uint8_t>(dw::HEADER_MAGIC >> 8);
        header[1] = static_cast<std::uint8_t>(dw::HEADER_MAGIC);
    }
}

void MemoryImage::OversizeHeaders() {
    for (const auto& region : dw::REGIONS) {
        // The size field at offset 8 gets the maximum plus one; the region's data is left
        // unchanged.
        PutLe64(bytes.data() + region.headerAddress + 8, std::uint64_t{region.maxDataSize} + 1);
    }
}

}  // namespace sim
