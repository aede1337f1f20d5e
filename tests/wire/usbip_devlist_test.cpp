// A USB/IP device list read as it arrives: what the reader keeps is bounded by its caller, not by
// the count the server announces, and a list cut into any pieces reads the same.

#include "wire/usbip_devlist.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace {

namespace usbip = wire::usbip;
using Bytes = std::vector<std::uint8_t>;

// An OP_REP_DEVLIST announcing `announced` devices and carrying those of `busids`, each with one
// vendor-specific interface.
Bytes DeviceList(std::uint32_t announced, const std::vector<std::string>& busids,
                 std::uint32_t status = usbip::ST_OK) {
    Bytes list(usbip::OP_HEADER_SIZE + usbip::DEVLIST_COUNT_SIZE);
    usbip::EncodeOpHeader(usbip::OpHeader{usbip::VERSION, usbip::OP_REP_DEVLIST, status},
                          list.data());
    usbip::EncodeDevlistCount(announced, list.data() + usbip::OP_HEADER_SIZE);
    for (const std::string& busid : busids) {
        usbip::DeviceRecord record;
        record.busid = busid;
        record.idVendor = 0x1d7c;
        record.bNumInterfaces = 1;
        list.resize(list.size() + usbip::DEVICE_RECORD_SIZE);
        usbip::EncodeDeviceRecord(record, list.data() + list.size() - usbip::DEVICE_RECORD_SIZE);
        list.resize(list.size() + usbip::INTERFACE_RECORD_SIZE);
        usbip::EncodeInterfaceRecord(usbip::InterfaceRecord{0xFF, 0, 0},
                                     list.data() + list.size() - usbip::INTERFACE_RECORD_SIZE);
    }
    return list;
}

// Feeds `list` in pieces of at most `step` bytes, as a socket may deliver it; returns how many
// bytes the reader took.
std::size_t Feed(usbip::DevlistParser* parser, const Bytes& list, std::size_t step) {
    std::size_t at = 0;
    while (parser->Need() > 0 && at < list.size()) {
        const std::size_t count = std::min({parser->Need(), step, list.size() - at});
        std::copy_n(list.data() + at, count, parser->Room());
        parser->Took(count);
        at += count;
    }
    return at;
}

std::vector<std::string> Busids(const std::vector<usbip::ExportedDevice>& devices) {
    std::vector<std::string> busids;
    for (const usbip::ExportedDevice& device : devices) busids.push_back(device.busid);
    return busids;
}

TEST(UsbipDevlist, KeepsWhatItsCallerBoundsAndTheWantedDevice) {
    const struct {
        const char* name;
        std::size_t keep;
        std::string wanted;
        std::vector<std::string> kept;
        bool wantedSeen;
    } cases[] = {
        {"all kept", 8, "", {"1-1", "1-2", "1-3"}, false},
        {"cut at the bound", 1, "", {"1-1"}, false},
        {"the wanted one past the bound", 1, "1-3", {"1-1", "1-3"}, true},
        {"the wanted one within the bound", 2, "1-2", {"1-1", "1-2"}, true},
    };
    const Bytes list = DeviceList(3, {"1-1", "1-2", "1-3"});
    for (const auto& c : cases) {
        for (const std::size_t step : {std::size_t{1}, std::size_t{7}, list.size()}) {
            SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(step));
            usbip::DevlistParser parser(c.keep, c.wanted);
            EXPECT_EQ(Feed(&parser, list, step), list.size());
            EXPECT_TRUE(parser.Complete());
            EXPECT_EQ(parser.Announced(), 3u);
            EXPECT_EQ(parser.Read(), 3u);
            EXPECT_EQ(parser.WantedSeen(), c.wantedSeen);
            EXPECT_EQ(Busids(parser.TakeDevices()), c.kept);
        }
    }
}

// A list that announces more than it sends stays incomplete, and an answer that is not a device
// list is refused after its header, whatever follows.
TEST(UsbipDevlist, NeitherAShortListNorAnotherAnswerCompletes) {
    usbip::DevlistParser shortList(8);
    const Bytes announcedMore = DeviceList(1000000, {"1-1"});
    EXPECT_EQ(Feed(&shortList, announcedMore, 64), announcedMore.size());
    EXPECT_FALSE(shortList.Complete());
    EXPECT_FALSE(shortList.Refused());
    EXPECT_EQ(shortList.Need(), usbip::DEVICE_RECORD_SIZE);
    EXPECT_EQ(Busids(shortList.TakeDevices()), std::vector<std::string>{"1-1"});

    usbip::DevlistParser refused(8);
    const Bytes failed = DeviceList(1, {"1-1"}, usbip::ST_ERROR);
    EXPECT_EQ(Feed(&refused, failed, failed.size()),
              usbip::OP_HEADER_SIZE + usbip::DEVLIST_COUNT_SIZE);
    EXPECT_TRUE(refused.Refused());
    EXPECT_FALSE(refused.Complete());
    EXPECT_EQ(refused.Need(), 0u);
}

}  // namespace
