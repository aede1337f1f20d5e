// Device discovery: the token rule on its own, then whole searches over the platform's fake
// USB host.

#include "usb/device_discovery.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/fake_usb_host.h"
#include "usb/device_path_match.h"

namespace {

using pxtest::FakeUsbHost;
using pxtest::ScopedUsbHosts;
using TqUsb::DEVICE_ID_TOKEN;
using TqUsb::FindDevicePaths;
using TqUsb::GetDeviceCount;
using TqUsb::SecondTokenMatches;

// This text is used as the last token of the first row's path. The same text ends the path
// expected in PathIsReturnedAsReported.
constexpr char16_t GUID_TOKEN[] = u"{5e0d2a71-8b3c-4f19-a6d2-0c93e17b4a58}";

// The rows expect the path to be split on '#' with empty tokens dropped, only the second remaining
// token compared, and fewer than two tokens never matching. For example, "##vid_1d7c&pid_02b4#x"
// gives the tokens "vid_1d7c&pid_02b4" and "x", so the second token is "x" and the row expects no
// match.
TEST(DevicePathMatchTest, SecondTokenRule) {
    const struct {
        const char* name;
        std::u16string path;
        bool matches;
    } cases[] = {
        {"exact token", u"\\\\?\\usb#vid_1d7c&pid_02b4#fake-1#" + std::u16string(GUID_TOKEN), true},
        {"upper-case token", u"\\\\?\\USB#VID_1D7C&PID_02B4#FAKE-1#{GUID}", true},
        {"mixed case", u"\\\\?\\usb#Vid_1D7c&PiD_02b4#x", true},
        {"only two tokens", u"usb#vid_1d7c&pid_02b4", true},
        {"runs of #", u"\\\\?\\usb###vid_1d7c&pid_02b4##fake-1", true},
        {"leading # makes no empty token", u"#usb#vid_1d7c&pid_02b4#x", true},
        {"token first after leading #", u"##vid_1d7c&pid_02b4#x", false},
        {"composite interface", u"\\\\?\\usb#vid_1d7c&pid_02b4&mi_00#fake-1#{GUID}", false},
        {"other vendor", u"\\\\?\\usb#vid_1d7d&pid_02b4#fake-1#{GUID}", false},
        {"other product", u"\\\\?\\usb#vid_1d7c&pid_02b5#fake-1#{GUID}", false},
        {"token one unit short", u"\\\\?\\usb#vid_1d7c&pid_02b#fake-1", false},
        {"token in the third place", u"\\\\?\\usb#hub#vid_1d7c&pid_02b4", false},
        {"no # at all", u"\\\\?\\usb", false},
        {"a single token between #", u"#vid_1d7c&pid_02b4#", false},
        {"only #", u"####", false},
        {"empty path", u"", false},
        // Only a-z fold. A unit whose low byte is a letter must not pass for that letter, and
        // letters outside ASCII stay themselves.
        {"U+0176 whose low byte is 'v'", u"usb#\u0176id_1d7c&pid_02b4#x", false},
        {"fullwidth v", u"usb#\uFF56id_1d7c&pid_02b4#x", false},
        {"dotless i", u"usb#v\u0131d_1d7c&pid_02b4#x", false},
    };
    for (const auto& c : cases) {
        // Every row fails on the same line, so this trace names the row.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(SecondTokenMatches(c.path, DEVICE_ID_TOKEN), c.matches);
    }
}

// Only a-z fold, so "VID" in the path matches "vid" in the token, while é against É and İ against
// i stay different.
TEST(DevicePathMatchTest, NonAsciiUnitsMustMatchExactly) {
    const std::u16string token = u"vid\u00e9\u0130";
    EXPECT_TRUE(SecondTokenMatches(u"a#VID\u00e9\u0130#b", token));
    EXPECT_FALSE(SecondTokenMatches(u"a#VID\u00c9\u0130#b", token));
    EXPECT_FALSE(SecondTokenMatches(u"a#VID\u00e9i#b", token));
}

// host is declared before hosts, so it exists when its address is handed over. Members are
// destroyed in reverse order, so host also outlives hosts.
class DeviceDiscoveryTest : public ::testing::Test {
  protected:
    FakeUsbHost host;
    ScopedUsbHosts hosts{{&host}};
};

TEST_F(DeviceDiscoveryTest, NoDeviceGivesAnEmptyList) {
    EXPECT_TRUE(FindDevicePaths().empty());
    EXPECT_EQ(GetDeviceCount(), 0);
}

// Of the five devices attached, only the first and the last carry the exact second token. The
// others fail on the interface suffix, the vendor or the product. The result keeps attachment
// order (fake-b before fake-a), not name order.
TEST_F(DeviceDiscoveryTest, KeepsMatchingDevicesInMemberOrder) {
    auto& first = host.Attach(0x1d7c, 0x02b4, "fake-b");
    host.Attach(0x1d7c, 0x02b4, "fake-c", 0);  // composite: "&mi_00" behind the product id
    host.Attach(0x1d7d, 0x02b4, "other-vendor");
    host.Attach(0x1d7c, 0x02b5, "other-product");
    auto& second = host.Attach(0x1d7c, 0x02b4, "fake-a");

    const std::vector<std::u16string> expected = {first.Path(), second.Path()};
    EXPECT_EQ(FindDevicePaths(), expected);
    EXPECT_EQ(GetDeviceCount(), 2);
}

// The path is compared whole, case and trailing token included, so discovery must hand it over
// without folding or trimming.
TEST_F(DeviceDiscoveryTest, PathIsReturnedAsReported) {
    auto& device = host.Attach(0x1d7c, 0x02b4, "fake-1");
    const std::vector<std::u16string> paths = FindDevicePaths();
    ASSERT_EQ(paths.size(), 1u);
    EXPECT_EQ(paths[0], device.Path());
    EXPECT_EQ(paths[0],
              u"\\\\?\\usb#vid_1d7c&pid_02b4#fake-1#{5e0d2a71-8b3c-4f19-a6d2-0c93e17b4a58}");
}

// The search ends at the first failing detail query: what matched before stays, later
// devices are not looked at.
TEST_F(DeviceDiscoveryTest, DetailQueryFailureEndsTheSearch) {
    auto& found = host.Attach(0x1d7c, 0x02b4, "fake-1");
    host.Attach(0x1d7c, 0x02b4, "fake-2").FailDetailQuery();
    host.Attach(0x1d7c, 0x02b4, "fake-3");

    EXPECT_EQ(FindDevicePaths(), std::vector<std::u16string>{found.Path()});
    // The count stops at the same point: it gives 1, although fake-3 would match.
    EXPECT_EQ(GetDeviceCount(), 1);
}

TEST_F(DeviceDiscoveryTest, FailedEnumerationFindsNothing) {
    host.Attach(0x1d7c, 0x02b4, "fake-1");
    // A failing enumeration hides even a device that would match, and the result is an empty list.
    host.FailEnumerate(ERROR_GEN_FAILURE);
    EXPECT_TRUE(FindDevicePaths().empty());
    EXPECT_EQ(GetDeviceCount(), 0);
}

// Every call asks afresh.
TEST_F(DeviceDiscoveryTest, EachCallEnumeratesAgain) {
    EXPECT_EQ(GetDeviceCount(), 0);
    auto& device = host.Attach(0x1d7c, 0x02b4, "fake-1");
    EXPECT_EQ(GetDeviceCount(), 1);
    host.Detach(device);
    EXPECT_EQ(GetDeviceCount(), 0);
}

}  // namespace
