// The shipped list of USB hosts: a device on this machine's USB and one behind a USB/IP server
// appear in one enumeration, the local one first, and each opens through its own backend.
// A binary of its own: the default hosts live until the process ends, and with them libusb's
// udev monitor, which would not hear a later testbed.

#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/platform/usb_host/libusb/usbfs_testbed.h"
#include "tests/support/sim_process.h"
#include "usb/device_discovery.h"
#include "usb/usb_device.h"
#include "wire/device_protocol.h"

namespace {

const std::u16string LOCAL_PATH =
    u"\\\\?\\usb#vid_1d7c&pid_02b4#libusb&sn&sim00001#{5e0d2a71-8b3c-4f19-a6d2-0c93e17b4a58}";

TEST(LibUsbWithUsbIp, LocalAndUsbIpDevicesShareOneEnumeration) {
    if (!pxtest::UsbfsTestbed::Available()) GTEST_SKIP() << "runs only under umockdev-wrapper";
    pxtest::UsbfsTestbed testbed;
    // Named rather than `{}`: GCC 12 at -O3 takes the temporary's std::set for uninitialized.
    const pxtest::EmulatedDeviceSetup localDevice;
    testbed.Add(localDevice, pxtest::AddressPatternMemory());
    pxtest::SimProcess sim(PX_SIM_BINARY, {});
    ASSERT_TRUE(sim.Ready()) << sim.Error();
    ASSERT_EQ(setenv("USBIP_SERVERS", sim.UsbipServers().c_str(), 1), 0);

    const std::vector<std::u16string> paths = TqUsb::FindDevicePaths();
    ASSERT_EQ(paths.size(), 2u);
    EXPECT_EQ(paths[0], LOCAL_PATH);
    EXPECT_EQ(paths[1].rfind(u"\\\\?\\usb#vid_1d7c&pid_02b4#usbip&", 0), 0u);
    EXPECT_EQ(TqUsb::FindDevicePaths(), paths);
    EXPECT_EQ(TqUsb::GetDeviceCount(), 2);

    for (const std::u16string& path : paths) {
        TqUsb::CUsbDevice connection;
        EXPECT_EQ(connection.Open(path), 0);
        EXPECT_EQ(connection.Version(), wire::device::MIN_MEMORY_READ_VERSION);
        EXPECT_EQ(connection.Close(), 0);
    }
}

}  // namespace
