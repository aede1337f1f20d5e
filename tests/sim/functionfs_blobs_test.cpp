// What px-k31a-gadget writes to FunctionFS, built from the simulator's device model: the
// kernel refuses a blob whose header, counts or lengths are off, and the host sees the
// endpoints in the blob's order.

#include "sim/gadget/functionfs_blobs.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

// Reads a little-endian 32-bit field. The top byte is widened to 32 bits before the 24-bit shift,
// because a promoted int shifted into its sign bit would be undefined for bytes from 0x80 up.
std::uint32_t Le32(const std::vector<std::uint8_t>& b, std::size_t at) {
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) |
           (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

// Every blob is built from this model: a fixed serial and an empty memory image, differing only in
// whether it is composite.
sim::DeviceModel Model(bool composite) {
    sim::DeviceSettings settings;
    settings.serial = "k31a0042";
    settings.composite = composite;
    return sim::DeviceModel(settings, std::make_shared<sim::MemoryImage>());
}

// Composite or not, the blob is the same 66 bytes. It holds a 20-byte header, then one set per
// speed, each holding the interface descriptor and its two bulk endpoints (9 + 7 + 7 = 23 bytes).
// Only the first interface is carried.
TEST(FunctionFsBlobs, DescriptorsCarryTheFirstInterfaceAtBothSpeeds) {
    for (const bool composite : {false, true}) {
        SCOPED_TRACE(composite ? "composite" : "single interface");
        const std::vector<std::uint8_t> blob = sim::gadget::FunctionFsDescriptors(Model(composite));
        ASSERT_EQ(blob.size(), 20u + 2 * (9 + 7 + 7));
        EXPECT_EQ(Le32(blob, 0), 3u);           // FUNCTIONFS_DESCRIPTORS_MAGIC_V2
        EXPECT_EQ(Le32(blob, 4), blob.size());  // the whole length
        EXPECT_EQ(Le32(blob, 8), 3u);           // full and high speed
        EXPECT_EQ(Le32(blob, 12), 3u);          // descriptors, not bytes
        EXPECT_EQ(Le32(blob, 16), 3u);
        for (std::size_t set = 0; set < 2; ++set) {
            // Set 0 (full speed, 64-byte packets) starts at 20 and set 1 (high speed, 512-byte
            // packets) at 43. The packet size is written low byte first: 512 becomes 0x00, 0x02.
            const std::size_t at = 20 + set * 23;
            const std::uint16_t packet = set == 0 ? 64 : 512;
            const std::vector<std::uint8_t> expected = {9,
                                                        4,
                                                        0,
                                                        0,
                                                        2,
                                                        0xFF,
                                                        0,
                                                        0,
                                                        0,  // vendor-specific, no string of its own
                                                        7,
                                                        5,
                                                        0x81,
                                                        2,
                                                        static_cast<std::uint8_t>(packet & 0xFF),
                                                        static_cast<std::uint8_t>(packet >> 8),
                                                        0,
                                                        7,
                                                        5,
                                                        0x02,
                                                        2,
                                                        static_cast<std::uint8_t>(packet & 0xFF),
                                                        static_cast<std::uint8_t>(packet >> 8),
                                                        0};
            EXPECT_EQ(
                std::vector<std::uint8_t>(blob.begin() + static_cast<std::ptrdiff_t>(at),
                                          blob.begin() + static_cast<std::ptrdiff_t>(at + 23)),
                expected);
        }
        // The endpoint list follows the blob's order, IN 0x81 before OUT 0x02, for the composite
        // model too.
        EXPECT_EQ(sim::gadget::EndpointAddresses(Model(composite)),
                  (std::vector<std::uint8_t>{0x81, 0x02}));
    }
}

// The strings blob is just a 16-byte header: magic 2, a length of 16 covering the whole blob, and
// zero string and language counts. The function thus declares no strings of its own.
TEST(FunctionFsBlobs, StringsAreEmptyAndTheIdentityIsTheModels) {
    EXPECT_EQ(sim::gadget::FunctionFsStrings(),
              (std::vector<std::uint8_t>{2, 0, 0, 0, 16, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    const sim::DeviceModel model = Model(false);
    // Index 3 yields the model's serial and an index the model lacks yields an empty string, the
    // same indexes at which the model answers or stalls GET_DESCRIPTOR for strings.
    EXPECT_EQ(sim::gadget::StringText(model, 3), "k31a0042");
    EXPECT_EQ(sim::gadget::StringText(model, 9), "");
}

}  // namespace
