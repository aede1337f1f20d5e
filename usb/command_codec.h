#pragma once
// Encoding of the device's command requests and decoding of its answers. The protocol is
// little-endian u32 fields throughout; bytes are placed one by one so the host's byte order
// and struct padding never reach the wire.

#include <array>
#include <cstddef>
#include <cstdint>

#include "usb/device_wire.h"

namespace TqUsb::codec {

inline void StoreLe32(std::uint8_t* at, std::uint32_t value) {
    at[0] = static_cast<std::uint8_t>(value);
    at[1] = static_cast<std::uint8_t>(value >> 8);
    at[2] = static_cast<std::uint8_t>(value >> 16);
    at[3] = static_cast<std::uint8_t>(value >> 24);
}

inline std::uint32_t LoadLe32(const std::uint8_t* at) {
    return static_cast<std::uint32_t>(at[0]) | (static_cast<std::uint32_t>(at[1]) << 8) |
           (static_cast<std::uint32_t>(at[2]) << 16) | (static_cast<std::uint32_t>(at[3]) << 24);
}

using ShortRequest = std::array<std::uint8_t, wire::SHORT_REQUEST_SIZE>;
using MemoryRequest = std::array<std::uint8_t, wire::MEMORY_REQUEST_SIZE>;
using Answer = std::array<std::uint8_t, wire::ANSWER_SIZE>;

// {command, parameter}: the version and status requests.
inline ShortRequest EncodeShortRequest(std::uint32_t command, std::uint32_t parameter) {
    ShortRequest request{};
    StoreLe32(request.data(), command);
    StoreLe32(request.data() + 4, parameter);
    return request;
}

// {3, address, length}: one chunk of a memory read.
inline MemoryRequest EncodeMemoryRequest(std::uint32_t address, std::uint32_t length) {
    MemoryRequest request{};
    StoreLe32(request.data(), wire::CMD_READ_MEMORY);
    StoreLe32(request.data() + 4, address);
    StoreLe32(request.data() + 8, length);
    return request;
}

// Field offsets inside a 64-byte answer.
constexpr std::size_t VERSION_ECHO_OFFSET = 0;
constexpr std::size_t VERSION_VALUE_OFFSET = 4;
constexpr std::size_t STATUS_ACK_OFFSET = 0;

}  // namespace TqUsb::codec
