#pragma once
// The virtual device's 16 MiB of memory: three regions, each a 24-byte stored-file header
// followed by the file's bytes. Built once at start-up and read-only afterwards, so any number
// of sessions may read it at once without a lock.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "wire/device_protocol.h"

namespace sim {

class MemoryImage {
  public:
    static constexpr std::uint32_t SIZE = wire::device::MEMORY_SIZE;
    static constexpr int REGION_COUNT = 3;

    // Erased memory (0xFF, as flash reads back) holding three valid, empty regions.
    MemoryImage();
    // Memory of zeros, with no valid header anywhere, holding `data` from `address` on (Put):
    // what a test lays down where it wants it.
    MemoryImage(std::uint32_t address, const std::vector<std::uint8_t>& data);

    // Replaces the whole memory with a raw image; false (memory unchanged) unless the image is
    // exactly SIZE bytes.
    bool LoadRaw(const std::vector<std::uint8_t>& image);
    // Stores `data` in `region` (0, 1 or 2) behind a valid header that carries its size and
    // `secondValue`. False (memory unchanged) for an unknown region or data above the region's
    // maximum size.
    bool StoreRegion(int region, const std::vector<std::uint8_t>& data, std::uint64_t secondValue);
    // Writes `data` from `address` on. Bytes that would lie past the end of memory are left out
    // (no read reaches them).
    void Put(std::uint32_t address, const std::vector<std::uint8_t>& data);

    // Faults applied to the headers of all three regions.
    void CorruptHeaderMagic();  // the magic with its two bytes swapped
    void OversizeHeaders();     // a size one byte above the region's maximum

    const std::uint8_t* Data() const { return bytes.data(); }
    std::uint32_t Size() const { return SIZE; }

  private:
    std::vector<std::uint8_t> bytes;
};

}  // namespace sim
