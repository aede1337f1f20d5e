/*
 * Turns the device model into what FunctionFS expects on ep0. FirstInterface walks the
 * configuration descriptor past its header and keeps the first interface descriptor plus the
 * endpoint descriptors after it. FunctionFsDescriptors writes that set twice under a V2 header:
 * first with full-speed packet sizes, then unchanged. EndpointAddresses reads addresses from the
 * same walk, and StringText turns a string descriptor into text.
 */
#include "sim/gadget/functionfs_blobs.h"

#include <linux/usb/functionfs.h>

#include "wire/byte_order.h"
#include "wire/usb_descriptors.h"

namespace sim::gadget {
namespace {

using namespace wire::usb;  // the descriptor numbers

// The largest bulk packet that full speed allows.
constexpr std::uint16_t FULL_SPEED_BULK_PACKET = 64;

void AppendLe32(std::vector<std::uint8_t>* out, std::uint32_t value) {
    out->resize(out->size() + 4);
    wire::PutLe32(out->data() + out->size() - 4, value);
}

// The first interface descriptor of the configuration and the endpoints that follow it, each
// descriptor on its own.
std::vector<std::vector<std::uint8_t>> FirstInterface(const DeviceModel& model) {
    const std::vector<std::uint8_t>& c = model.ConfigurationDescriptor();
    std::vector<std::vector<std::uint8_t>> result;
    // Two bytes are needed to read each descriptor's length and type.
    for (std::size_t at = CONFIGURATION_HEADER_LENGTH; at + 2 <= c.size();) {
        const std::size_t length = c[at];
        // A length below 2 would never advance, and one running past the end marks a truncated
        // descriptor; either ends the walk.
        if (length < 2 || at + length > c.size()) {
            break;
        }
        const std::uint8_t type = c[at + 1];
        // A second interface, such as the composite device's other one, ends the set.
        if (type == DESC_INTERFACE && !result.empty()) {
            break;
        }
        // Endpoints before any interface, and descriptors of other types, are skipped.
        if (type == DESC_INTERFACE || (type == DESC_ENDPOINT && !result.empty())) {
            result.emplace_back(c.begin() + static_cast<std::ptrdiff_t>(at),
                                c.begin() + static_cast<std::ptrdiff_t>(at + length));
        }
        at += length;
    }
    return result;
}

}  // namespace

std::vector<std::uint8_t> FunctionFsDescriptors(const DeviceModel& model) {
    std::vector<std::vector<std::uint8_t>> descriptors = FirstInterface(model);
    if (descriptors.empty()) {
        return {};
    }
    // Clears the interface's string index, since the strings blob declares none.
    descriptors.front()[INTERFACE_STRING_AT] = 0;
    std::vector<std::uint8_t> blob;
    AppendLe32(&blob, FUNCTIONFS_DESCRIPTORS_MAGIC_V2);
    // A placeholder, patched once the blob's size is known.
    AppendLe32(&blob, 0);  // the length, below
    AppendLe32(&blob, FUNCTIONFS_HAS_FS_DESC | FUNCTIONFS_HAS_HS_DESC);
    // The counts are of descriptors, not bytes.
    AppendLe32(&blob, static_cast<std::uint32_t>(descriptors.size()));
    AppendLe32(&blob, static_cast<std::uint32_t>(descriptors.size()));
    for (const bool fullSpeed : {true, false}) {
        // Taken by value so the full-speed patch does not reach the high-speed copy.
        for (std::vector<std::uint8_t> d : descriptors) {
            if (fullSpeed && d[1] == DESC_ENDPOINT) {
                wire::PutLe16(&d[ENDPOINT_MAX_PACKET_AT], FULL_SPEED_BULK_PACKET);
            }
            blob.insert(blob.end(), d.begin(), d.end());
        }
    }
    // The length covers the whole blob, header included: one interface and two endpoints give 20 +
    // 2 × (9 + 7 + 7) = 66.
    wire::PutLe32(&blob[4], static_cast<std::uint32_t>(blob.size()));
    return blob;
}

std::vector<std::uint8_t> FunctionFsStrings() {
    std::vector<std::uint8_t> blob;
    AppendLe32(&blob, FUNCTIONFS_STRINGS_MAGIC);
    // 16 is the four 32-bit fields, which make up the whole blob.
    AppendLe32(&blob, 16);
    AppendLe32(&blob, 0);  // strings
    AppendLe32(&blob, 0);  // languages
    return blob;
}

std::string StringText(const DeviceModel& model, std::uint8_t index) {
    const std::vector<std::uint8_t> d = model.StringDescriptor(index);
    std::string text;
    // Skips the two-byte header and keeps the low byte of each UTF-16LE unit. An odd last byte is
    // dropped, and a missing string gives empty text.
    for (std::size_t at = 2; at + 1 < d.size(); at += 2) {
        text.push_back(static_cast<char>(d[at]));
    }
    return text;
}

std::vector<std::uint8_t> EndpointAddresses(const DeviceModel& model) {
    std::vector<std::uint8_t> addresses;
    for (const std::vector<std::uint8_t>& d : FirstInterface(model)) {
        if (d[1] == DESC_ENDPOINT) {
            // Byte 2 of an endpoint descriptor is its address.
            addresses.push_back(d[2]);
        }
    }
    return addresses;
}

}  // namespace sim::gadget
