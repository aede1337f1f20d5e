#pragma once
// The device's wire facts: identity, pipes, the command protocol and the memory layout.
// Header-only: the tool and the virtual device (px-k31a-sim) both include it and share
// nothing else.

#include <cstdint>

namespace wire::device {

constexpr std::uint16_t VENDOR_ID = 0x1d7c;
constexpr std::uint16_t PRODUCT_ID = 0x02b4;

constexpr std::uint8_t BULK_IN_PIPE = 0x81;
constexpr std::uint8_t BULK_OUT_PIPE = 0x02;
constexpr std::uint32_t DEVICE_DESCRIPTOR_LENGTH = 18;
// The indices of the device's string descriptors.
constexpr std::uint8_t STRING_MANUFACTURER = 1;
constexpr std::uint8_t STRING_PRODUCT = 2;
constexpr std::uint8_t STRING_SERIAL = 3;

// Requests are little-endian u32 fields: {command, parameter} or {3, address, length}.
constexpr std::uint32_t CMD_VERSION = 2;
constexpr std::uint32_t CMD_READ_MEMORY = 3;
constexpr std::uint32_t CMD_STATUS = 9;
constexpr std::uint32_t STATUS_PARAMETER = 2;
constexpr std::uint32_t SHORT_REQUEST_SIZE = 8;
constexpr std::uint32_t MEMORY_REQUEST_SIZE = 12;
constexpr std::uint32_t ANSWER_SIZE = 64;
constexpr std::uint32_t VERSION_ECHO = 2;
constexpr std::uint32_t STATUS_ACK = 0x4F4B;  // bytes 4B 4F 00 00
constexpr std::uint32_t MIN_MEMORY_READ_VERSION = 4;
constexpr std::uint32_t MAX_CHUNK = 0x100000;

constexpr std::uint32_t MEMORY_SIZE = 16u * 1024u * 1024u;
constexpr std::uint32_t HEADER_SIZE = 24;
constexpr std::uint16_t HEADER_MAGIC = 0x7654;

struct Region {
    std::uint32_t headerAddress;
    std::uint32_t maxDataSize;
};
// Back to back: a region's data starts HEADER_SIZE after its header, and a data area of the
// maximum size ends where the next header begins (region 2 ends at MEMORY_SIZE).
constexpr Region REGIONS[3] = {
    {0x20000, 0xFFFE8},
    {0x120000, 0xE7FFE8},
    {0xFA0000, 0x5FFE8},
};

}  // namespace wire::device
