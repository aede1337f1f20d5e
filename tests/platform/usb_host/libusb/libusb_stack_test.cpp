// The tool's own USB stack (discovery, CHwAccessWinUsbDriver, CUsbDevice) over SetupAPI and
// WinUSB on the libusb backend, against devices on an emulated usbfs.

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>

#include "platform/last_error.h"
#include "platform/usb_host/libusb/libusb_host.h"
#include "platform/usb_host/usb_host.h"
#include "tests/platform/usb_host/libusb/usbfs_testbed.h"
#include "tests/support/test_seams.h"
#include "usb/device_discovery.h"
#include "usb/hw_access_winusb_driver.h"
#include "usb/usb_device.h"
#include "wire/device_protocol.h"

namespace {

namespace dw = wire::device;
using pxtest::EmulatedDeviceSetup;
using pxtest::EmulatedUsbDevice;
using pxtest::UrbRecord;
using pxtest::UsbfsTestbed;
using TqUsb::CUsbDevice;

// The interface path expected for the default device on port 1 with serial SIM00001: its vid and
// pid, its lowercased serial instance, then a braced GUID.
const std::u16string DEVICE_PATH =
    u"\\\\?\\usb#vid_1d7c&pid_02b4#libusb&sn&sim00001#{5e0d2a71-8b3c-4f19-a6d2-0c93e17b4a58}";

// Keeps only the URBs on the bulk IN endpoint, in recorded order, so chunk checks skip the control
// and OUT traffic.
std::vector<UrbRecord> BulkIn(const std::vector<UrbRecord>& urbs) {
    std::vector<UrbRecord> in;
    for (const UrbRecord& urb : urbs)
        if (urb.endpoint == dw::BULK_IN_PIPE) in.push_back(urb);
    return in;
}

// Compares against the emulated device's pattern memory at that address; address plus size must
// stay within that memory.
bool MatchesMemory(const std::vector<std::uint8_t>& bytes, std::uint32_t address) {
    return std::memcmp(bytes.data(), pxtest::AddressPatternMemory()->Data() + address,
                       bytes.size()) == 0;
}

class LibUsbStackTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!UsbfsTestbed::Available()) GTEST_SKIP() << "runs only under umockdev-wrapper";
        testbed = std::make_unique<UsbfsTestbed>();
    }

    // The host list is emptied before the host is freed, so no registered pointer outlives it into
    // a later test.
    void TearDown() override {
        platform::SetUsbHostsForTesting({});
        host.reset();
    }

    EmulatedUsbDevice& Plug(EmulatedDeviceSetup setup = {}) {
        return testbed->Add(setup, pxtest::AddressPatternMemory());
    }

    // Only the libusb backend, made after the devices are plugged in as the tool is.
    void UseLibUsb() {
        // The fixture owns the host and the registered list only points at it; calling this again
        // replaces both.
        host = platform::libusb::CreateLibUsbHost();
        platform::SetUsbHostsForTesting({host.get()});
    }

    std::unique_ptr<UsbfsTestbed> testbed;
    std::unique_ptr<platform::UsbHost> host;
};

// Three devices are plugged but only the first is found. The composite one on port 2 and the one
// with product id 0x02b5 on port 3 are left out.
TEST_F(LibUsbStackTest, DiscoveryFindsTheDeviceUnderItsInterfacePath) {
    Plug();
    EmulatedDeviceSetup composite;
    composite.port = 2;
    composite.settings.serial = "SIM00002";
    composite.settings.composite = true;
    Plug(composite);
    EmulatedDeviceSetup other;
    other.port = 3;
    other.settings.serial = "SIM00003";
    other.settings.productId = 0x02b5;
    Plug(other);
    UseLibUsb();

    EXPECT_EQ(TqUsb::FindDevicePaths(), std::vector<std::u16string>{DEVICE_PATH});
    EXPECT_EQ(TqUsb::GetDeviceCount(), 1);
}

TEST_F(LibUsbStackTest, OpenReadsTheDescriptorAndRunsTheHandshake) {
    EmulatedUsbDevice& device = Plug();
    UseLibUsb();

    CUsbDevice connection;
    // An empty path opens the device that discovery finds, here the only one plugged.
    ASSERT_EQ(connection.Open(u""), 0);
    EXPECT_EQ(connection.DevicePath(), DEVICE_PATH);
    EXPECT_EQ(connection.Version(), dw::MIN_MEMORY_READ_VERSION);

    // Five URBs: one control transfer for the device descriptor, then two OUT/IN pairs, the two
    // handshake exchanges.
    const std::vector<UrbRecord> urbs = device.Urbs();
    ASSERT_EQ(urbs.size(), 5u);
    EXPECT_EQ(urbs[0].type, pxtest::URB_TYPE_CONTROL);
    // The control URB carries the 8-byte setup packet ahead of the descriptor bytes.
    EXPECT_EQ(urbs[0].length, 8u + dw::DEVICE_DESCRIPTOR_LENGTH);  // setup + descriptor
    const std::uint8_t expected[][2] = {{dw::BULK_OUT_PIPE, dw::SHORT_REQUEST_SIZE},
                                        {dw::BULK_IN_PIPE, dw::ANSWER_SIZE},
                                        {dw::BULK_OUT_PIPE, dw::SHORT_REQUEST_SIZE},
                                        {dw::BULK_IN_PIPE, dw::ANSWER_SIZE}};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(urbs[i + 1].endpoint, expected[i][0]);
        EXPECT_EQ(urbs[i + 1].length, expected[i][1]);
    }

    EXPECT_EQ(connection.Close(), 0);
    EXPECT_EQ(device.Calls().released, std::vector<unsigned int>{0});
}

TEST_F(LibUsbStackTest, MemoryReadAcrossTheChunkBoundaryLandsInPlace) {
    EmulatedUsbDevice& device = Plug();
    UseLibUsb();
    CUsbDevice connection;
    ASSERT_EQ(connection.Open(u""), 0);
    // Drops the records from Open, so only the read's URBs are counted below.
    device.ClearRecords();

    // Starting at 0x0FFF00 and running MAX_CHUNK + 0x200 bytes gives two IN URBs. The first is
    // MAX_CHUNK long at the buffer's start; the second is 0x200 long at buffer + MAX_CHUNK. Both
    // point into the caller's buffer rather than a copy.
    const std::uint32_t address = 0x0FFF00;
    const std::uint32_t length = dw::MAX_CHUNK + 0x200;
    std::vector<std::uint8_t> buffer(length, 0xEE);
    ASSERT_EQ(connection.ReadMemory(address, length, buffer.data()), 0);
    EXPECT_TRUE(MatchesMemory(buffer, address));

    const std::vector<UrbRecord> in = BulkIn(device.Urbs());
    ASSERT_EQ(in.size(), 2u);
    EXPECT_EQ(in[0].buffer, reinterpret_cast<std::uintptr_t>(buffer.data()));
    EXPECT_EQ(in[0].length, dw::MAX_CHUNK);
    EXPECT_EQ(in[1].buffer, reinterpret_cast<std::uintptr_t>(buffer.data()) + dw::MAX_CHUNK);
    EXPECT_EQ(in[1].length, 0x200u);
}

TEST_F(LibUsbStackTest, SLOW_UnansweredReadEndsAfterTheInPipesTimeLimit) {
    EmulatedDeviceSetup setup;
    setup.settings.faults.noAnswer = {dw::CMD_READ_MEMORY};
    Plug(setup);
    UseLibUsb();
    CUsbDevice connection;
    ASSERT_EQ(connection.Open(u""), 0);

    std::vector<std::uint8_t> buffer(64);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(connection.ReadMemory(0, 64, buffer.data()),
              static_cast<std::int32_t>(ERROR_SEM_TIMEOUT));
    // The driver's 2000 ms, not the 1200 ms that the connection passes and the driver ignores.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2000));

    // A version query right after the timeout gets its own answer, so the abandoned read left
    // nothing queued on the pipe.
    std::uint32_t version = 0;
    EXPECT_EQ(connection.QueryVersion(&version), 0);
    EXPECT_EQ(version, dw::MIN_MEMORY_READ_VERSION);
}

TEST_F(LibUsbStackTest, DeviceVanishingMidTransferFailsTheReadAndTheDeviceIsGone) {
    EmulatedDeviceSetup setup;
    // After the two handshake answers and part of the first chunk.
    setup.settings.faults.unplugAfterBytes = 2 * dw::ANSWER_SIZE + 0x1000;
    EmulatedUsbDevice& device = Plug(setup);
    UseLibUsb();
    CUsbDevice connection;
    ASSERT_EQ(connection.Open(u""), 0);

    std::vector<std::uint8_t> buffer(2 * dw::MAX_CHUNK);
    EXPECT_EQ(connection.ReadMemory(0, 2 * dw::MAX_CHUNK, buffer.data()),
              static_cast<std::int32_t>(ERROR_DEVICE_NOT_CONNECTED));
    // Closing after the device has gone still reports success.
    EXPECT_EQ(connection.Close(), 0);

    // Once the node is removed, discovery counts no device and a fresh Open fails.
    testbed->Remove(device);
    EXPECT_EQ(TqUsb::GetDeviceCount(), 0);
    CUsbDevice again;
    EXPECT_NE(again.Open(u""), 0);
}

TEST_F(LibUsbStackTest, NodeWithoutAccessRightsIsFoundButRefused) {
    EmulatedUsbDevice& device = Plug();
    testbed->DenyAccess(device);
    UseLibUsb();
    // Access is denied before this switch to user rights, so the denial takes effect for the
    // lookup and the opens below.
    pxtest::WithoutFileAccessOverride asUser;

    EXPECT_EQ(TqUsb::FindDevicePaths(), std::vector<std::u16string>{DEVICE_PATH});
    TqUsb::CHwAccessWinUsbDriver driver;
    EXPECT_EQ(driver.Open(DEVICE_PATH), HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED));
    // A second Open on the same driver returns the same HRESULT, written here as a literal, so the
    // failed first Open changed nothing.
    EXPECT_EQ(driver.Open(DEVICE_PATH), static_cast<std::int32_t>(0x80070005));
    // Close on a driver that was never opened reports failure.
    EXPECT_NE(driver.Close(), 0);  // never opened
}

// A device that misbehaves on the IN pipe: the read fails with the transfer's Windows code and
// leaves the caller's buffer beyond the chunk alone; a stall does not outlive the read.
TEST_F(LibUsbStackTest, MisbehavingInPipeFailsTheReadOnly) {
    struct Case {
        const char* name;
        std::function<void(EmulatedUsbDevice&)> fault;
        bool nextReadWorks;
    };
    const Case cases[] = {
        {"stall", [](EmulatedUsbDevice& d) { d.StallNextIn(); }, true},
        {"answer longer than asked", [](EmulatedUsbDevice& d) { d.OverflowNextIn(); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Teardown runs in this order: clear the host list, free the host, then the old testbed,
        // before a new testbed is made, so only one testbed exists at a time.
        platform::SetUsbHostsForTesting({});
        host.reset();
        testbed.reset();
        testbed = std::make_unique<UsbfsTestbed>();
        EmulatedUsbDevice& device = Plug();
        UseLibUsb();
        CUsbDevice connection;
        ASSERT_EQ(connection.Open(u""), 0);

        c.fault(device);
        // The 16 bytes past the requested 0x1000 are filled with 0xEE; the byte at 0x1000 must
        // still hold 0xEE after the failed read.
        std::vector<std::uint8_t> buffer(0x1000 + 16, 0xEE);
        EXPECT_EQ(connection.ReadMemory(0x2000, 0x1000, buffer.data()),
                  static_cast<std::int32_t>(ERROR_GEN_FAILURE));
        EXPECT_EQ(buffer[0x1000], 0xEE);

        // Both cases expect the next read to work: a read at another address must return the right
        // memory on the same connection.
        if (c.nextReadWorks) {
            std::vector<std::uint8_t> again(0x1000);
            EXPECT_EQ(connection.ReadMemory(0x3000, 0x1000, again.data()), 0);
            EXPECT_TRUE(MatchesMemory(again, 0x3000));
        }
        EXPECT_EQ(connection.Close(), 0);
    }
}

}  // namespace
