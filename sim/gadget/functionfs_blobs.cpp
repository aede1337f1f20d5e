#include "sim/gadget/functionfs_blobs.h"

#include <linux/usb/functionfs.h>

namespace sim::gadget {
namespace {

constexpr std::uint8_t DESC_INTERFACE = 4;
constexpr std::uint8_t DESC_ENDPOINT = 5;
constexpr std::size_t CONFIGURATION_HEADER = 9;
constexpr std::size_t INTERFACE_STRING_OFFSET = 8;
constexpr std::size_t MAX_PACKET_OFFSET = 4;
constexpr std::uint16_t FULL_SPEED_BULK_PACKET = 64;

void PutLe32(std::vector<std::uint8_t>* out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        out->push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    }
}

void SetLe32(std::vector<std::uint8_t>* out, std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        (*out)[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

// The first interface descriptor of the configuration and the endpoints that follow it, each
// descriptor on its own.
std::vector<std::vector<std::uint8_t>> FirstInterface(const DeviceModel& model) {
    const std::vector<std::uint8_t>& c = model.ConfigurationDescriptor();
    std::vector<std::vector<std::uint8_t>> result;
    for (std::size_t at = CONFIGURATION_HEADER; at + 2 <= c.size();) {
        const std::size_t length = c[at];
        if (length < 2 || at + length > c.size()) {
            break;
        }
        const std::uint8_t type = c[at + 1];
        if (type == DESC_INTERFACE && !result.empty()) {
            break;
        }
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
    descriptors.front()[INTERFACE_STRING_OFFSET] = 0;
    std::vector<std::uint8_t> blob;
    PutLe32(&blob, FUNCTIONFS_DESCRIPTORS_MAGIC_V2);
    PutLe32(&blob, 0);  // the length, below
    PutLe32(&blob, FUNCTIONFS_HAS_FS_DESC | FUNCTIONFS_HAS_HS_DESC);
    // The counts are of descriptors, not bytes.
    PutLe32(&blob, static_cast<std::uint32_t>(descriptors.size()));
    PutLe32(&blob, static_cast<std::uint32_t>(descriptors.size()));
    for (const bool fullSpeed : {true, false}) {
        for (std::vector<std::uint8_t> d : descriptors) {
            if (fullSpeed && d[1] == DESC_ENDPOINT) {
                d[MAX_PACKET_OFFSET] = FULL_SPEED_BULK_PACKET & 0xFF;
                d[MAX_PACKET_OFFSET + 1] = FULL_SPEED_BULK_PACKET >> 8;
            }
            blob.insert(blob.end(), d.begin(), d.end());
        }
    }
    SetLe32(&blob, 4, static_cast<std::uint32_t>(blob.size()));
    return blob;
}

std::vector<std::uint8_t> FunctionFsStrings() {
    std::vector<std::uint8_t> blob;
    PutLe32(&blob, FUNCTIONFS_STRINGS_MAGIC);
    PutLe32(&blob, 16);
    PutLe32(&blob, 0);  // strings
    PutLe32(&blob, 0);  // languages
    return blob;
}

std::string StringText(const DeviceModel& model, std::uint8_t index) {
    const std::vector<std::uint8_t> d = model.StringDescriptor(index);
    std::string text;
    for (std::size_t at = 2; at + 1 < d.size(); at += 2) {
        text.push_back(static_cast<char>(d[at]));
    }
    return text;
}

std::vector<std::uint8_t> EndpointAddresses(const DeviceModel& model) {
    std::vector<std::uint8_t> addresses;
    for (const std::vector<std::uint8_t>& d : FirstInterface(model)) {
        if (d[1] == DESC_ENDPOINT) {
            addresses.push_back(d[2]);
        }
    }
    return addresses;
}

}  // namespace sim::gadget
