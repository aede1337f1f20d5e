// The libusb backend against devices on an emulated usbfs: what it lists, how it opens and
// claims, and how transfers and their failures come back.

#include "platform/usb_host/libusb/libusb_host.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/usbdevice_fs.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <set>
#include <thread>

#include "platform/last_error.h"
#include "tests/platform/usb_host/libusb/usbfs_testbed.h"
#include "tests/support/own_process.h"
#include "wire/device_protocol.h"

namespace {

namespace dw = wire::device;
using platform::UsbHost;
using platform::UsbHostDevice;
using platform::UsbInterfaceInfo;
using pxtest::EmulatedDeviceSetup;
using pxtest::EmulatedUsbDevice;
using pxtest::OpenDescriptors;
using pxtest::ThreadCount;
using pxtest::UsbfsTestbed;

constexpr std::uint32_t IN_TIMEOUT_MS = 2000;  // both pipes' limit in the driver

std::vector<std::uint8_t> Request(std::initializer_list<std::uint32_t> fields) {
    std::vector<std::uint8_t> bytes;
    for (std::uint32_t field : fields)
        for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(field >> (8 * i)));
    return bytes;
}

std::vector<std::uint8_t> Request(std::uint32_t command, std::uint32_t parameter) {
    return Request({command, parameter});
}

std::uint32_t Le32(const std::uint8_t* p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// umockdev's preload opens a socket to its ioctl server beside each emulated node; it is part of
// the emulation, not of the code under test.
bool IsTestbedConnection(int fd) {
    sockaddr_un peer{};
    socklen_t length = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) return false;
    return peer.sun_family == AF_UNIX && std::strstr(peer.sun_path, "/ioctl/") != nullptr;
}

class LibUsbHostTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!UsbfsTestbed::Available()) GTEST_SKIP() << "runs only under umockdev-wrapper";
        testbed = std::make_unique<UsbfsTestbed>();
    }

    EmulatedUsbDevice& Plug(EmulatedDeviceSetup setup = {}) {
        return testbed->Add(setup, pxtest::AddressPatternMemory());
    }

    // The host is made after the devices are plugged in, as the tool is started after.
    UsbHost& Host() {
        if (!host) host = platform::libusb::CreateLibUsbHost();
        return *host;
    }

    std::vector<UsbInterfaceInfo> Enumerate() {
        std::vector<UsbInterfaceInfo> list;
        EXPECT_EQ(Host().Enumerate(&list), ERROR_SUCCESS);
        return list;
    }

    std::unique_ptr<UsbHostDevice> OpenFirst() {
        std::vector<UsbInterfaceInfo> list = Enumerate();
        std::unique_ptr<UsbHostDevice> device;
        if (list.empty()) {
            ADD_FAILURE() << "no device listed";
            return device;
        }
        EXPECT_EQ(Host().Open(list.front(), &device), ERROR_SUCCESS);
        return device;
    }

    DWORD Send(UsbHostDevice& device, const std::vector<std::uint8_t>& request,
               std::uint32_t timeoutMs = IN_TIMEOUT_MS) {
        std::uint32_t sent = 0;
        DWORD result = device.BulkOut(dw::BULK_OUT_PIPE, request.data(),
                                      static_cast<std::uint32_t>(request.size()), timeoutMs, &sent);
        if (result == ERROR_SUCCESS) {
            EXPECT_EQ(sent, request.size());
        }
        return result;
    }

    DWORD Receive(UsbHostDevice& device, std::uint8_t* buffer, std::uint32_t length,
                  std::uint32_t* received, std::uint32_t timeoutMs = IN_TIMEOUT_MS) {
        return device.BulkIn(dw::BULK_IN_PIPE, buffer, length, timeoutMs, received);
    }

    // One version exchange; the answer must be the device's own.
    void ExpectVersionExchangeWorks(UsbHostDevice& device) {
        ASSERT_EQ(Send(device, Request(dw::CMD_VERSION, 0)), ERROR_SUCCESS);
        std::uint8_t answer[dw::ANSWER_SIZE] = {};
        std::uint32_t received = 0;
        ASSERT_EQ(Receive(device, answer, sizeof answer, &received), ERROR_SUCCESS);
        EXPECT_EQ(received, dw::ANSWER_SIZE);
        EXPECT_EQ(Le32(answer), dw::VERSION_ECHO);
        EXPECT_EQ(Le32(answer + 4), dw::MIN_MEMORY_READ_VERSION);
    }

    std::unique_ptr<UsbfsTestbed> testbed;
    std::unique_ptr<UsbHost> host;
};

// ---- enumeration ----------------------------------------------------------------------------

// A machine without USB (no /sys/bus/usb, no /dev/bus/usb: most containers and virtual
// machines) is not searched at all, so libusb is not started; USB that appears later is
// searched from then on by the same host.
TEST_F(LibUsbHostTest, MachineWithoutUsbIsNotSearchedUntilUsbAppears) {
    testbed.reset();  // one testbed at a time
    testbed = std::make_unique<UsbfsTestbed>(/*withRootHub=*/false);
    ASSERT_NE(access("/sys/bus/usb", F_OK), 0);
    // The testbed stands in for /sys whole, but for /dev only at its own devices' nodes.
    if (access("/dev/bus/usb", F_OK) == 0) GTEST_SKIP() << "this machine's /dev/bus/usb shows";
    const std::size_t threadsBefore = ThreadCount();
    EXPECT_TRUE(Enumerate().empty());
    EXPECT_EQ(ThreadCount(), threadsBefore) << "libusb was started";
    ASSERT_TRUE(testbed->AddRootHub());
    Plug();
    EXPECT_EQ(Enumerate().size(), 1u);
}

TEST_F(LibUsbHostTest, ListsEveryVendorInterfaceInPortOrder) {
    EmulatedDeviceSetup second;
    second.port = 3;
    second.settings.serial = "SIM-B";
    Plug(second);
    EmulatedDeviceSetup first;
    first.port = 1;
    first.settings.serial = "Sim-A";
    first.settings.vendorId = 0x1234;  // discovery filters on vid/pid, the backend does not
    Plug(first);

    std::vector<UsbInterfaceInfo> list = Enumerate();
    ASSERT_EQ(list.size(), 2u);  // the root hub is no vendor-specific interface
    EXPECT_EQ(list[0].instance, "libusb&sn&sim-a");
    EXPECT_EQ(list[0].vendorId, 0x1234);
    EXPECT_EQ(list[1].instance, "libusb&sn&sim-b");
    EXPECT_EQ(list[1].vendorId, dw::VENDOR_ID);
    EXPECT_EQ(list[1].productId, dw::PRODUCT_ID);
    for (const UsbInterfaceInfo& info : list) EXPECT_EQ(info.compositeInterface, -1);

    std::vector<UsbInterfaceInfo> again = Enumerate();
    ASSERT_EQ(again.size(), 2u);
    EXPECT_EQ(again[0].instance, list[0].instance);
    EXPECT_EQ(again[1].instance, list[1].instance);
}

TEST_F(LibUsbHostTest, InstanceComesFromTheKernelsSerialOrElseThePort) {
    struct Case {
        const char* name;
        std::string serial;
        bool serialInSysfs;
        std::string instance;
    };
    const Case cases[] = {
        {"serial", "SIM00001", true, "libusb&sn&sim00001"},
        {"no serial", "SIM00001", false, "libusb&port&1-2"},
        {"serial unusable in a path", "A#B", true, "libusb&port&1-2"},
        {"blank in the serial", "SIM 1", true, "libusb&port&1-2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        host.reset();
        testbed.reset();  // one testbed at a time: the old one takes its environment with it
        testbed = std::make_unique<UsbfsTestbed>();
        EmulatedDeviceSetup setup;
        setup.port = 2;
        setup.settings.serial = c.serial;
        setup.serialInSysfs = c.serialInSysfs;
        Plug(setup);
        std::vector<UsbInterfaceInfo> list = Enumerate();
        ASSERT_EQ(list.size(), 1u);
        EXPECT_EQ(list[0].instance, c.instance);
    }
}

TEST_F(LibUsbHostTest, DevicesSharingASerialAreNamedByTheirPorts) {
    for (std::uint8_t port : {4, 2}) {
        EmulatedDeviceSetup setup;
        setup.port = port;
        Plug(setup);
    }
    std::vector<UsbInterfaceInfo> list = Enumerate();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].instance, "libusb&port&1-2");
    EXPECT_EQ(list[1].instance, "libusb&port&1-4");
}

TEST_F(LibUsbHostTest, CompositeDeviceListsEachInterfaceWithItsNumber) {
    EmulatedDeviceSetup setup;
    setup.settings.composite = true;
    EmulatedUsbDevice& device = Plug(setup);

    std::vector<UsbInterfaceInfo> list = Enumerate();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].compositeInterface, 0);
    EXPECT_EQ(list[1].compositeInterface, 1);
    EXPECT_EQ(list[0].instance, list[1].instance);

    std::unique_ptr<UsbHostDevice> opened;
    ASSERT_EQ(Host().Open(list[1], &opened), ERROR_SUCCESS);
    EXPECT_EQ(device.Calls().claimed, std::vector<unsigned int>{1});
}

TEST_F(LibUsbHostTest, DeviceWithAClassOfItsOwnIsOneFunctionWhateverItsInterfaces) {
    EmulatedDeviceSetup setup;
    setup.settings.composite = true;  // two vendor-specific interfaces
    setup.deviceClass = 0xff;
    EmulatedUsbDevice& device = Plug(setup);

    std::vector<UsbInterfaceInfo> list = Enumerate();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].compositeInterface, -1);
    std::unique_ptr<UsbHostDevice> opened;
    ASSERT_EQ(Host().Open(list[0], &opened), ERROR_SUCCESS);
    EXPECT_EQ(device.Calls().claimed, std::vector<unsigned int>{0});
}

TEST_F(LibUsbHostTest, NodeWithoutAccessIsListedAlikeAndRefusedOnOpen) {
    EmulatedUsbDevice& device = Plug();
    const std::vector<UsbInterfaceInfo> before = Enumerate();
    testbed->DenyAccess(device);
    pxtest::WithoutFileAccessOverride asUser;

    std::vector<UsbInterfaceInfo> list = Enumerate();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].instance, before.at(0).instance);
    std::unique_ptr<UsbHostDevice> opened;
    EXPECT_EQ(Host().Open(list[0], &opened), ERROR_ACCESS_DENIED);
    EXPECT_EQ(opened, nullptr);
    EXPECT_TRUE(device.Calls().claimed.empty());
}

// ---- open and close -------------------------------------------------------------------------

TEST_F(LibUsbHostTest, OpenClaimsTheInterfaceAndCloseReleasesIt) {
    EmulatedUsbDevice& device = Plug();
    const std::map<int, bool> before = OpenDescriptors();
    std::unique_ptr<UsbHostDevice> opened = OpenFirst();
    ASSERT_NE(opened, nullptr);
    EXPECT_EQ(device.Calls().claimed, std::vector<unsigned int>{0});
    // The 7-Zip child must not inherit the device.
    for (const auto& [fd, closeOnExec] : OpenDescriptors()) {
        if (!before.count(fd)) {
            EXPECT_TRUE(closeOnExec || IsTestbedConnection(fd)) << "descriptor " << fd;
        }
    }

    opened.reset();
    pxtest::UsbfsCalls calls = device.Calls();
    EXPECT_EQ(calls.released, std::vector<unsigned int>{0});
    // No driver was bound, so none is bound afterwards either.
    EXPECT_EQ(calls.driverDisconnects, 0);
    EXPECT_EQ(calls.driverConnects, 0);
}

TEST_F(LibUsbHostTest, BoundKernelDriverIsDetachedForTheOpenAndGivenBack) {
    EmulatedDeviceSetup setup;
    setup.boundDriver = "k31a_serial";
    EmulatedUsbDevice& device = Plug(setup);

    std::unique_ptr<UsbHostDevice> opened = OpenFirst();
    ASSERT_NE(opened, nullptr);
    EXPECT_EQ(device.BoundDriver(), "");
    EXPECT_EQ(device.Calls().claimed, std::vector<unsigned int>{0});

    opened.reset();
    EXPECT_EQ(device.BoundDriver(), "k31a_serial");
    EXPECT_EQ(device.Calls().driverDisconnects, 1);
    EXPECT_EQ(device.Calls().driverConnects, 1);
}

TEST_F(LibUsbHostTest, InterfaceClaimedByAnotherProgramIsBusyAndLeftAlone) {
    EmulatedDeviceSetup setup;
    setup.boundDriver = "usbfs";  // what the kernel reports for another program's claim
    EmulatedUsbDevice& device = Plug(setup);

    std::vector<UsbInterfaceInfo> list = Enumerate();
    ASSERT_EQ(list.size(), 1u);
    std::unique_ptr<UsbHostDevice> opened;
    EXPECT_EQ(Host().Open(list[0], &opened), ERROR_BUSY);
    EXPECT_EQ(opened, nullptr);
    EXPECT_EQ(device.BoundDriver(), "usbfs");
    EXPECT_EQ(device.Calls().driverDisconnects, 0);
}

TEST_F(LibUsbHostTest, OpeningAnInterfaceThatIsNotAttachedFails) {
    EmulatedUsbDevice& device = Plug();
    std::vector<UsbInterfaceInfo> list = Enumerate();
    ASSERT_EQ(list.size(), 1u);

    UsbInterfaceInfo other = list[0];
    other.instance = "libusb&sn&elsewhere";
    std::unique_ptr<UsbHostDevice> opened;
    EXPECT_EQ(Host().Open(other, &opened), ERROR_FILE_NOT_FOUND);

    UsbInterfaceInfo asComposite = list[0];
    asComposite.compositeInterface = 0;
    EXPECT_EQ(Host().Open(asComposite, &opened), ERROR_FILE_NOT_FOUND);

    testbed->Remove(device);
    EXPECT_EQ(Host().Open(list[0], &opened), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(opened, nullptr);
}

// ---- transfers ------------------------------------------------------------------------------

TEST_F(LibUsbHostTest, ReadsTheDeviceDescriptorAndAnswersCommands) {
    EmulatedUsbDevice& device = Plug();
    std::unique_ptr<UsbHostDevice> opened = OpenFirst();
    ASSERT_NE(opened, nullptr);

    std::uint8_t descriptor[64] = {};
    std::uint32_t received = 0;
    ASSERT_EQ(opened->GetDescriptor(1, 0, 0, descriptor, dw::DEVICE_DESCRIPTOR_LENGTH, &received),
              ERROR_SUCCESS);
    ASSERT_EQ(received, dw::DEVICE_DESCRIPTOR_LENGTH);
    EXPECT_EQ(std::vector<std::uint8_t>(descriptor, descriptor + received),
              device.Model().DeviceDescriptor());

    // A string descriptor asks in the language given.
    ASSERT_EQ(opened->GetDescriptor(3, 3, 0x0409, descriptor, sizeof descriptor, &received),
              ERROR_SUCCESS);
    EXPECT_EQ(received, 2u + 2u * 8u);  // "SIM00001" in UTF-16

    ExpectVersionExchangeWorks(*opened);
}

TEST_F(LibUsbHostTest, ShortDescriptorReportsWhatArrived) {
    EmulatedDeviceSetup setup;
    setup.settings.faults.shortDeviceDescriptor = true;
    Plug(setup);
    std::unique_ptr<UsbHostDevice> opened = OpenFirst();
    ASSERT_NE(opened, nullptr);
    std::uint8_t descriptor[dw::DEVICE_DESCRIPTOR_LENGTH] = {};
    std::uint32_t received = 0;
    EXPECT_EQ(opened->GetDescriptor(1, 0, 0, descriptor, sizeof descriptor, &received),
              ERROR_SUCCESS);
    EXPECT_EQ(received, 8u);
}

// A 1 MiB answer on each kind of kernel: libusb sends it as the kernel can take it, and every
// URB points into the caller's buffer.
TEST_F(LibUsbHostTest, OneMebibyteReadLandsInTheCallersBufferOnEveryKernel) {
    struct Case {
        const char* name;
        std::uint32_t capabilities;
        std::uint32_t urbSize;  // of each IN URB
    };
    const Case cases[] = {
        {"scatter-gather host controller", pxtest::ModernUsbfsCapabilities(), dw::MAX_CHUNK},
        {"no size limit, no scatter-gather", USBDEVFS_CAP_NO_PACKET_SIZE_LIM, dw::MAX_CHUNK},
        {"per-request limit, bulk continuation", USBDEVFS_CAP_BULK_CONTINUATION, 16384},
        {"old kernel without capabilities", 0, 16384},
    };
    const std::uint32_t address = 0x123400;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        host.reset();
        testbed.reset();  // one testbed at a time: the old one takes its environment with it
        testbed = std::make_unique<UsbfsTestbed>();
        EmulatedDeviceSetup setup;
        setup.capabilities = c.capabilities;
        EmulatedUsbDevice& device = Plug(setup);
        std::unique_ptr<UsbHostDevice> opened = OpenFirst();
        ASSERT_NE(opened, nullptr);

        std::vector<std::uint8_t> buffer(dw::MAX_CHUNK, 0xEE);
        ASSERT_EQ(Send(*opened, Request({dw::CMD_READ_MEMORY, address, dw::MAX_CHUNK})),
                  ERROR_SUCCESS);
        device.ClearRecords();
        std::uint32_t received = 0;
        ASSERT_EQ(Receive(*opened, buffer.data(), dw::MAX_CHUNK, &received), ERROR_SUCCESS);
        EXPECT_EQ(received, dw::MAX_CHUNK);
        EXPECT_EQ(0, std::memcmp(buffer.data(), pxtest::AddressPatternMemory()->Data() + address,
                                 buffer.size()));

        const std::uintptr_t begin = reinterpret_cast<std::uintptr_t>(buffer.data());
        std::uintptr_t expected = begin;
        for (const pxtest::UrbRecord& urb : device.Urbs()) {
            EXPECT_EQ(urb.buffer, expected);
            EXPECT_EQ(urb.length, c.urbSize);
            expected += urb.length;
        }
        EXPECT_EQ(expected, begin + dw::MAX_CHUNK);
    }
}

TEST_F(LibUsbHostTest, RequestTooLargeForTheKernelIsReadInPieces) {
    EmulatedUsbDevice& device = Plug();
    device.FailSubmissionsAbove(16384);  // the usbfs memory budget is spent
    std::unique_ptr<UsbHostDevice> opened = OpenFirst();
    ASSERT_NE(opened, nullptr);

    const std::uint32_t length = dw::MAX_CHUNK - 100;  // the device ends with a short packet
    std::vector<std::uint8_t> buffer(dw::MAX_CHUNK, 0xEE);
    ASSERT_EQ(Send(*opened, Request({dw::CMD_READ_MEMORY, 0, length})), ERROR_SUCCESS);
    std::uint32_t received = 0;
    ASSERT_EQ(Receive(*opened, buffer.data(), dw::MAX_CHUNK, &received), ERROR_SUCCESS);
    EXPECT_EQ(received, length);
    EXPECT_EQ(0, std::memcmp(buffer.data(), pxtest::AddressPatternMemory()->Data(), length));
    EXPECT_EQ(buffer[length], 0xEE);

    // Nothing stays behind: the next command gets its own answer.
    ExpectVersionExchangeWorks(*opened);
}

// The pieces share the pipe's one time limit: a device that answers each piece well within the
// limit, yet the whole request only after it, fails the read at the limit.
TEST_F(LibUsbHostTest, PiecesOfARequestShareOneTimeLimit) {
    constexpr std::uint32_t PIECE = 16384;
    constexpr std::uint32_t PIECES = 4;
    constexpr std::uint32_t LIMIT_MS = 500;
    constexpr auto PACE = std::chrono::milliseconds(200);  // 4 x 200 ms: well past the limit
    EmulatedUsbDevice& device = Plug();
    device.FailSubmissionsAbove(PIECE);
    std::unique_ptr<UsbHostDevice> opened = OpenFirst();
    ASSERT_NE(opened, nullptr);
    ASSERT_EQ(Send(*opened, Request({dw::CMD_READ_MEMORY, 0, PIECE * PIECES})), ERROR_SUCCESS);
    device.HoldIns();

    std::thread pacer([&device, PACE] {
        for (std::uint32_t i = 0; i < PIECES; ++i) {
            // Once the read has given up, no piece waits any more.
            if (!device.WaitForWaitingIn(std::chrono::seconds(1))) return;
            std::this_thread::sleep_for(PACE);
            device.ServeOneIn();
        }
    });
    std::vector<std::uint8_t> buffer(PIECE * PIECES);
    std::uint32_t received = 0;
    const DWORD result = Receive(*opened, buffer.data(), static_cast<std::uint32_t>(buffer.size()),
                                 &received, LIMIT_MS);
    pacer.join();
    EXPECT_EQ(result, ERROR_SEM_TIMEOUT);
    EXPECT_LT(received, PIECE * PIECES);
}

TEST_F(LibUsbHostTest, RequestNoPieceOfWhichFitsFailsCleanly) {
    EmulatedUsbDevice& device = Plug();
    std::unique_ptr<UsbHostDevice> opened = OpenFirst();
    ASSERT_NE(opened, nullptr);
    ASSERT_EQ(Send(*opened, Request({dw::CMD_READ_MEMORY, 0, dw::MAX_CHUNK})), ERROR_SUCCESS);
    device.FailSubmissionsAbove(64);
    std::vector<std::uint8_t> buffer(dw::MAX_CHUNK);
    std::uint32_t received = 1;
    EXPECT_EQ(Receive(*opened, buffer.data(), dw::MAX_CHUNK, &received), ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(received, 0u);
}

TEST_F(LibUsbHostTest, UnansweredReadEndsAtItsTimeLimitAndLeavesNothingBehind) {
    EmulatedDeviceSetup setup;
    setup.settings.faults.noAnswer = {dw::CMD_STATUS};
    EmulatedUsbDevice& device = Plug(setup);
    std::unique_ptr<UsbHostDevice> opened = OpenFirst();
    ASSERT_NE(opened, nullptr);

    ASSERT_EQ(Send(*opened, Request(dw::CMD_STATUS, dw::STATUS_PARAMETER)), ERROR_SUCCESS);
    std::uint8_t answer[dw::ANSWER_SIZE] = {};
    std::uint32_t received = 1;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Receive(*opened, answer, sizeof answer, &received, 300), ERROR_SEM_TIMEOUT);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
    EXPECT_EQ(received, 0u);
    EXPECT_GE(device.Calls().discards, 1);  // cancelled in the kernel, not just abandoned

    ExpectVersionExchangeWorks(*opened);
}

TEST_F(LibUsbHostTest, WriteTheDeviceDoesNotTakeEndsAtItsTimeLimit) {
    EmulatedUsbDevice& device = Plug();
    std::unique_ptr<UsbHostDevice> opened = OpenFirst();
    ASSERT_NE(opened, nullptr);

    device.TakeNoMoreOuts();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Send(*opened, Request(dw::CMD_VERSION, 0), 300), ERROR_SEM_TIMEOUT);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
    EXPECT_GE(device.Calls().discards, 1);  // cancelled in the kernel, not just abandoned
    // Nothing was left in flight: the device is given up cleanly.
    opened.reset();
}

TEST_F(LibUsbHostTest, StalledEndpointFailsTheReadAndIsClearedForTheNext) {
    EmulatedUsbDevice& device = Plug();
    std::unique_ptr<UsbHostDevice> opened = OpenFirst();
    ASSERT_NE(opened, nullptr);

    device.StallNextIn();
    ASSERT_EQ(Send(*opened, Request(dw::CMD_VERSION, 0)), ERROR_SUCCESS);
    std::uint8_t answer[dw::ANSWER_SIZE] = {};
    std::uint32_t received = 0;
    EXPECT_EQ(Receive(*opened, answer, sizeof answer, &received), ERROR_GEN_FAILURE);
    EXPECT_EQ(device.Calls().clearedHalts, std::vector<std::uint8_t>{dw::BULK_IN_PIPE});

    ExpectVersionExchangeWorks(*opened);
}

TEST_F(LibUsbHostTest, AnswerLongerThanTheBufferFailsTheRead) {
    EmulatedUsbDevice& device = Plug();
    std::unique_ptr<UsbHostDevice> opened = OpenFirst();
    ASSERT_NE(opened, nullptr);

    device.OverflowNextIn();
    ASSERT_EQ(Send(*opened, Request(dw::CMD_VERSION, 0)), ERROR_SUCCESS);
    std::uint8_t answer[dw::ANSWER_SIZE + 8] = {};
    std::memset(answer + dw::ANSWER_SIZE, 0xEE, 8);
    std::uint32_t received = 0;
    EXPECT_EQ(Receive(*opened, answer, dw::ANSWER_SIZE, &received), ERROR_GEN_FAILURE);
    EXPECT_LE(received, dw::ANSWER_SIZE);
    EXPECT_EQ(answer[dw::ANSWER_SIZE], 0xEE);
}

TEST_F(LibUsbHostTest, DeviceUnpluggedInTheMiddleOfAnAnswer) {
    EmulatedDeviceSetup setup;
    setup.settings.faults.unplugAfterBytes = 0x80000;
    Plug(setup);
    std::unique_ptr<UsbHostDevice> opened = OpenFirst();
    ASSERT_NE(opened, nullptr);

    ASSERT_EQ(Send(*opened, Request({dw::CMD_READ_MEMORY, 0, dw::MAX_CHUNK})), ERROR_SUCCESS);
    std::vector<std::uint8_t> buffer(dw::MAX_CHUNK);
    std::uint32_t received = 0;
    EXPECT_EQ(Receive(*opened, buffer.data(), dw::MAX_CHUNK, &received),
              ERROR_DEVICE_NOT_CONNECTED);
    EXPECT_LE(received, dw::MAX_CHUNK);

    // Every later call fails the same way, and closing does not hang.
    std::uint32_t sent = 0;
    const std::vector<std::uint8_t> request = Request(dw::CMD_VERSION, 0);
    EXPECT_EQ(opened->BulkOut(dw::BULK_OUT_PIPE, request.data(), 8, 0, &sent),
              ERROR_DEVICE_NOT_CONNECTED);
    std::uint8_t descriptor[dw::DEVICE_DESCRIPTOR_LENGTH];
    EXPECT_EQ(opened->GetDescriptor(1, 0, 0, descriptor, sizeof descriptor, &received),
              ERROR_DEVICE_NOT_CONNECTED);
    opened.reset();
}

// On a real kernel an unplug can reach a waiting transfer first as a protocol error, and the
// device leaves the bus a moment later: that is an unplug. A link that breaks and mends, with
// the device still there, is a failed transfer and no more.
class LinkBreakTest : public LibUsbHostTest {
  protected:
    // A status read waits in the kernel when the link breaks; 100 ms later the device leaves
    // the bus, or the link mends. Returns what the read gave.
    DWORD ReadWhileTheLinkBreaks(bool deviceLeaves) {
        EmulatedDeviceSetup setup;
        setup.settings.faults.noAnswer = {dw::CMD_STATUS};
        EmulatedUsbDevice& device = Plug(setup);
        opened = OpenFirst();
        if (!opened) return ERROR_INVALID_HANDLE;
        EXPECT_EQ(Send(*opened, Request(dw::CMD_STATUS, dw::STATUS_PARAMETER)), ERROR_SUCCESS);
        std::thread link([&device, deviceLeaves] {
            device.WaitForWaitingIn(std::chrono::seconds(10));
            device.BreakLink();
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (deviceLeaves) {
                device.Unplug();
            } else {
                device.MendLink();
            }
        });
        std::uint8_t answer[dw::ANSWER_SIZE];
        std::uint32_t received = 0;
        DWORD result = Receive(*opened, answer, sizeof answer, &received);
        link.join();
        return result;
    }

    std::unique_ptr<UsbHostDevice> opened;
};

TEST_F(LinkBreakTest, TransferErrorFollowedByTheDevicesDepartureIsAnUnplug) {
    EXPECT_EQ(ReadWhileTheLinkBreaks(true), ERROR_DEVICE_NOT_CONNECTED);
}

TEST_F(LinkBreakTest, TransferErrorOfADeviceThatStaysIsAFailedTransfer) {
    EXPECT_EQ(ReadWhileTheLinkBreaks(false), ERROR_GEN_FAILURE);
    ExpectVersionExchangeWorks(*opened);
}

TEST_F(LibUsbHostTest, DeviceUnpluggedWhileAReadWaitsWithoutTimeLimit) {
    EmulatedDeviceSetup setup;
    setup.settings.faults.noAnswer = {dw::CMD_VERSION};
    EmulatedUsbDevice& device = Plug(setup);
    std::unique_ptr<UsbHostDevice> opened = OpenFirst();
    ASSERT_NE(opened, nullptr);
    ASSERT_EQ(Send(*opened, Request(dw::CMD_VERSION, 0)), ERROR_SUCCESS);

    // Pulls the plug once the read waits in the kernel.
    std::thread unplug([&device] {
        device.WaitForWaitingIn(std::chrono::seconds(10));
        device.Unplug();
    });
    std::uint8_t answer[dw::ANSWER_SIZE];
    std::uint32_t received = 0;
    EXPECT_EQ(Receive(*opened, answer, sizeof answer, &received, 0), ERROR_DEVICE_NOT_CONNECTED);
    unplug.join();
}

}  // namespace
