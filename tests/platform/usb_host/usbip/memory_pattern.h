#pragma once
// The bytes of the virtual device's memory in the USB/IP integration tests: a value that
// depends on the whole address, so a chunk read from the wrong place or twice never matches.

#include <cstdint>
#include <vector>

namespace pxtest {

inline std::uint8_t PatternByte(std::uint32_t address) {
    const std::uint32_t mixed = address * 2654435761u;
    return static_cast<std::uint8_t>((mixed >> 24) ^ (address >> 16) ^ (address >> 8) ^ address);
}

inline std::vector<std::uint8_t> PatternBytes(std::uint32_t address, std::uint32_t length) {
    std::vector<std::uint8_t> bytes(length);
    for (std::uint32_t i = 0; i < length; ++i) bytes[i] = PatternByte(address + i);
    return bytes;
}

}  // namespace pxtest
