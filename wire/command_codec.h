#pragma once
// Encoding and decoding of the device's command requests, and the layout of its answers. The
// protocol is little-endian u32 fields throughout; bytes are placed one by one so the host's byte
// order and struct padding never reach the wire.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "wire/byte_order.h"
#include "wire/device_protocol.h"

namespace wire::codec {

using ShortRequest = std::array<std::uint8_t, device::SHORT_REQUEST_SIZE>;
using MemoryRequest = std::array<std::uint8_t, device::MEMORY_REQUEST_SIZE>;
using Answer = std::array<std::uint8_t, device::ANSWER_SIZE>;

// {command, parameter}: the version and status requests.
inline ShortRequest EncodeShortRequest(std::uint32_t command, std::uint32_t parameter) {
    ShortRequest request{};
    PutLe32(request.data(), command);
    PutLe32(request.data() + 4, parameter);
    return request;
}

// {3, address, length}: one chunk of a memory read.
inline MemoryRequest EncodeMemoryRequest(std::uint32_t address, std::uint32_t length) {
    MemoryRequest request{};
    PutLe32(request.data(), device::CMD_READ_MEMORY);
    PutLe32(request.data() + 4, address);
    PutLe32(request.data() + 8, length);
    return request;
}

// The command a request carries in its first field; nothing when it is too short to carry one
// (the device takes such a transfer and does not answer it).
inline std::optional<std::uint32_t> DecodeCommand(const std::uint8_t* request, std::size_t length) {
    if (length < 4) return std::nullopt;
    return GetLe32(request);
}

struct MemoryReadFields {
    std::uint32_t address;
    std::uint32_t length;
};

// The address and length of a memory read, when `request` is one the device answers: command
// 3 and at least MEMORY_REQUEST_SIZE bytes (what follows them is not looked at).
inline std::optional<MemoryReadFields> DecodeMemoryRequest(const std::uint8_t* request,
                                                           std::size_t length) {
    if (length < device::MEMORY_REQUEST_SIZE ||
        DecodeCommand(request, length) != device::CMD_READ_MEMORY)
        return std::nullopt;
    return MemoryReadFields{GetLe32(request + 4), GetLe32(request + 8)};
}

// Field offsets inside a 64-byte answer.
constexpr std::size_t VERSION_ECHO_OFFSET = 0;
constexpr std::size_t VERSION_VALUE_OFFSET = 4;
constexpr std::size_t STATUS_ACK_OFFSET = 0;

}  // namespace wire::codec
