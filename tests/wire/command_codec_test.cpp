// The device's requests decoded as the device and the tests' stand-ins take them: what the
// tool encodes comes back field for field, and what is too short to be a request is none.

#include "wire/command_codec.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

namespace codec = wire::codec;
namespace dw = wire::device;

TEST(CommandCodec, MemoryRequestsComeBackFieldForField) {
    for (const auto& [address, length] : {std::pair<std::uint32_t, std::uint32_t>{0x20000, 24},
                                          {0, 0},
                                          {0xFFFFFFFF, dw::MAX_CHUNK}}) {
        SCOPED_TRACE(address);
        const codec::MemoryRequest request = codec::EncodeMemoryRequest(address, length);
        const auto read = codec::DecodeMemoryRequest(request.data(), request.size());
        ASSERT_TRUE(read.has_value());
        EXPECT_EQ(read->address, address);
        EXPECT_EQ(read->length, length);
        EXPECT_EQ(codec::DecodeCommand(request.data(), request.size()), dw::CMD_READ_MEMORY);
    }
}

TEST(CommandCodec, WhatIsNoMemoryReadDecodesAsNone) {
    const codec::MemoryRequest read = codec::EncodeMemoryRequest(0x20000, 24);
    const codec::ShortRequest version = codec::EncodeShortRequest(dw::CMD_VERSION, 0);
    std::vector<std::uint8_t> longer(read.begin(), read.end());
    longer.push_back(0xAA);  // a longer transfer is still the request its first fields make
    const struct {
        const char* name;
        const std::uint8_t* bytes;
        std::size_t length;
        bool memoryRead;
        std::optional<std::uint32_t> command;
    } rows[] = {
        {"one byte short", read.data(), read.size() - 1, false, dw::CMD_READ_MEMORY},
        {"one byte more", longer.data(), longer.size(), true, dw::CMD_READ_MEMORY},
        {"the version request", version.data(), version.size(), false, dw::CMD_VERSION},
        {"three bytes", read.data(), 3, false, std::nullopt},
        {"nothing", read.data(), 0, false, std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(codec::DecodeMemoryRequest(row.bytes, row.length).has_value(), row.memoryRead);
        EXPECT_EQ(codec::DecodeCommand(row.bytes, row.length), row.command);
    }
}

}  // namespace
