// How the USB hosts name what they list: which interfaces of a device the tool is shown (the one
// rule that both backends list devices by, so a device gets the same path whichever of them sees
// it), and the instance names they form.

#include "platform/usb_host/instance_names.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

namespace {

using platform::ShownInterface;
using platform::VendorInterfacesShown;

constexpr std::uint8_t VENDOR = 0xFF;
constexpr std::uint8_t HID = 0x03;
constexpr std::uint8_t PER_INTERFACE = 0x00;
constexpr std::uint8_t ASSOCIATIONS = 0xEF;
constexpr std::uint8_t COMMUNICATIONS = 0x02;

// (position, named in the path) of each interface shown.
using Shown = std::vector<std::pair<std::size_t, bool>>;

Shown Listed(std::uint8_t deviceClass, const std::vector<std::uint8_t>& interfaces) {
    Shown shown;
    for (const ShownInterface& s : VendorInterfacesShown(deviceClass, interfaces))
        shown.emplace_back(s.index, s.namedInPath);
    return shown;
}

TEST(VendorInterfacesShown, SplitsOnlyDevicesThatLeaveTheClassToTheirInterfaces) {
    const struct {
        const char* name;
        std::uint8_t deviceClass;
        std::vector<std::uint8_t> interfaces;
        Shown shown;
    } cases[] = {
        {"one vendor interface: the device itself", PER_INTERFACE, {VENDOR}, {{0, false}}},
        {"one other interface: nothing", PER_INTERFACE, {HID}, {}},
        {"no interfaces at all", PER_INTERFACE, {}, {}},
        {"composite: each vendor interface by number",
         PER_INTERFACE,
         {VENDOR, HID, VENDOR},
         {{0, true}, {2, true}}},
        {"interface associations split too", ASSOCIATIONS, {HID, VENDOR}, {{1, true}}},
        {"a class of its own: one function, the first interface",
         VENDOR,
         {VENDOR, VENDOR},
         {{0, false}}},
        {"one function whose first interface is not ours", COMMUNICATIONS, {HID, VENDOR}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Listed(c.deviceClass, c.interfaces), c.shown);
    }
}

}  // namespace

namespace {

using platform::UsbIpInstance;

// The escape character itself is escaped: two servers whose entries differ only by an escaped
// character and its escape never share a device's name.
TEST(UsbIpInstance, TheEscapeCharacterIsEscapedToo) {
    const std::pair<const char*, const char*> pairs[] = {
        {"h_3a1", "h:1"},
        {"unix:/tmp/a_2fb", "unix:/tmp/a/b"},
        {"unix:/tmp/_41", "unix:/tmp/A"},
    };
    for (const auto& [one, other] : pairs) {
        SCOPED_TRACE(std::string(one) + " vs " + other);
        EXPECT_NE(UsbIpInstance(one, "1-1"), UsbIpInstance(other, "1-1"));
    }
}

}  // namespace
