// How a device on this machine's USB is named in its interface path.

#include "platform/usb_host/libusb/device_instance.h"

#include <gtest/gtest.h>

#include "platform/usb_host/instance_names.h"

namespace {

using platform::MAX_SERIAL_LENGTH;
using platform::PortInstance;
using platform::SerialInstance;
using platform::libusb::SysfsDeviceName;

// Each case runs SerialInstance on one serial. An accepted serial is lowercased and prefixed, so
// "SIM00001" gives "libusb&sn&sim00001". A serial of exactly MAX_SERIAL_LENGTH characters passes.
// An empty serial, one a character longer, or one holding a separator, blank, control character,
// DEL or non-ASCII byte gives nullopt.
TEST(DeviceInstance, SerialNamesTheDeviceWhenAPathCanCarryIt) {
    struct Case {
        std::string serial;
        std::optional<std::string> instance;
    };
    // The NUL case is built with an explicit length of 3, so the NUL stays inside the string
    // instead of ending it at "A".
    const Case cases[] = {
        {"SIM00001", "libusb&sn&sim00001"},
        {"aBc-09_.:&{}", "libusb&sn&abc-09_.:&{}"},
        {std::string(MAX_SERIAL_LENGTH, 'X'), "libusb&sn&" + std::string(MAX_SERIAL_LENGTH, 'x')},
        {"", std::nullopt},
        {std::string(MAX_SERIAL_LENGTH + 1, 'X'), std::nullopt},
        // Separators of the path and of the device's identity, blanks, controls, non-ASCII.
        {"A#B", std::nullopt},
        {"A,B", std::nullopt},
        {"A/B", std::nullopt},
        {"A\\B", std::nullopt},
        {"A B", std::nullopt},
        {"AB\n", std::nullopt},
        {std::string("A\0B", 3), std::nullopt},
        {"A\x7f", std::nullopt},
        {"\xc3\xa9t\xc3\xa9", std::nullopt},
    };
    for (const Case& c : cases) {
        // Printing the serial through PrintToString keeps control and non-ASCII bytes readable in
        // the trace of a failing case.
        SCOPED_TRACE(testing::PrintToString(c.serial));
        EXPECT_EQ(SerialInstance(c.serial), c.instance);
    }
}

// SysfsDeviceName writes the bus number, a dash, then the port chain joined by dots, so bus 3
// behind ports 1, 4, 2 gives "3-1.4.2". PortInstance then puts "libusb&port&" in front of that
// name.
TEST(DeviceInstance, PortNamesFollowTheKernelsDeviceNames) {
    EXPECT_EQ(SysfsDeviceName(1, {2}), "1-2");
    EXPECT_EQ(SysfsDeviceName(3, {1, 4, 2}), "3-1.4.2");
    EXPECT_EQ(SysfsDeviceName(255, {255}), "255-255");
    EXPECT_EQ(PortInstance(SysfsDeviceName(2, {1, 3})), "libusb&port&2-1.3");
}

}  // namespace
