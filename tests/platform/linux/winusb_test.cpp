// WinUSB over the fake USB host: time limits reach the host, policies are per pipe, host errors
// become the last error.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/kernel32.h"
#include "platform/winusb_calls.h"
#include "tests/platform/linux/usb_fixture.h"
#include "tests/support/temp_dir.h"

namespace {

using pxtest::FakeCall;
using pxtest::FakeUsbDevice;
using Bytes = std::vector<std::uint8_t>;

// In USB endpoint addresses the high bit marks IN, so 0x81 is IN endpoint 1 and 0x02 is OUT
// endpoint 2. The transfer calls refuse reads and writes on the wrong direction.
constexpr UCHAR IN_PIPE = 0x81;
constexpr UCHAR OUT_PIPE = 0x02;

// Every test gets an open device handle and an initialized interface on one attached device.
// TearDown checks that both were released.
class WinUsbTest : public pxtest::FakeUsbTest {
  protected:
    void SetUp() override {
        // Opened with FILE_FLAG_OVERLAPPED, as WinUsb_Initialize is given here, even though the
        // transfer calls refuse an OVERLAPPED argument.
        deviceHandle = CreateFileW(device.Path().c_str(), GENERIC_READ | GENERIC_WRITE,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                   FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr);
        ASSERT_NE(deviceHandle, INVALID_HANDLE_VALUE);
        ASSERT_TRUE(WinUsb_Initialize(deviceHandle, &usb));
    }
    void TearDown() override {
        // A test that frees the interface itself sets usb to null, so it is not freed a second
        // time here.
        if (usb != nullptr) WinUsb_Free(usb);
        CloseHandle(deviceHandle);
        // Both the file handle and the interface must be gone by now, or the device still counts
        // an open handle.
        EXPECT_EQ(device.OpenHandles(), 0);
    }

    // The value is a 4-byte ULONG; a 2-byte value of the same number is refused, as
    // UnsupportedPoliciesAreRefused shows.
    BOOL SetTimeout(UCHAR pipe, ULONG milliseconds) {
        return WinUsb_SetPipePolicy(usb, pipe, PIPE_TRANSFER_TIMEOUT, sizeof milliseconds,
                                    &milliseconds);
    }

    // Runs when the fixture is built, before SetUp, because `host` is a base member and is already
    // set up by then.
    FakeUsbDevice& device = host.Attach(VID, PID, "fake-1");
    HANDLE deviceHandle = INVALID_HANDLE_VALUE;
    WINUSB_INTERFACE_HANDLE usb = nullptr;
};

TEST_F(WinUsbTest, InitializeNeedsAnOpenedDevice) {
    pxtest::TempDir dir;
    ASSERT_TRUE(dir.Made()) << dir.Error();
    HANDLE file = CreateFileA((dir.Path() / "a file").c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                              nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    int notAHandle = 0;
    // A null handle, INVALID_HANDLE_VALUE, a handle to an ordinary file and a pointer that is no
    // handle at all.
    const HANDLE bad[] = {nullptr, INVALID_HANDLE_VALUE, file, &notAHandle};
    for (HANDLE handle : bad) {
        SCOPED_TRACE(handle);
        WINUSB_INTERFACE_HANDLE other = nullptr;
        // Cleared first, so the check below proves the failing call set the error itself.
        SetLastError(ERROR_SUCCESS);
        EXPECT_FALSE(WinUsb_Initialize(handle, &other));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        // A failed initialization leaves the out handle null.
        EXPECT_EQ(other, nullptr);
    }
    CloseHandle(file);
}

TEST_F(WinUsbTest, DeviceDescriptorWholeShortOrFailed) {
    Bytes descriptor(18);
    ULONG transferred = 0;
    ASSERT_TRUE(WinUsb_GetDescriptor(usb, USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, descriptor.data(), 18,
                                     &transferred));
    EXPECT_EQ(transferred, 18u);
    EXPECT_EQ(descriptor[0], 18);
    EXPECT_EQ(descriptor[1], USB_DEVICE_DESCRIPTOR_TYPE);
    // The device descriptor keeps idVendor at bytes 8 and 9 and idProduct at bytes 10 and 11,
    // little-endian.
    EXPECT_EQ(descriptor[8] | descriptor[9] << 8, VID);
    EXPECT_EQ(descriptor[10] | descriptor[11] << 8, PID);

    // An 8-byte descriptor makes a short transfer: the call still succeeds and reports 8 bytes.
    device.SetDescriptor(USB_DEVICE_DESCRIPTOR_TYPE, 0, Bytes{18, 1, 0, 2, 0, 0, 0, 64});
    EXPECT_TRUE(WinUsb_GetDescriptor(usb, USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, descriptor.data(), 18,
                                     &transferred));
    EXPECT_EQ(transferred, 8u);

    device.Fail(FakeCall::GetDescriptor, ERROR_GEN_FAILURE, 0, 1);
    EXPECT_FALSE(WinUsb_GetDescriptor(usb, USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, descriptor.data(), 18,
                                      &transferred));
    EXPECT_EQ(GetLastError(), ERROR_GEN_FAILURE);
    // A failed call reports zero bytes transferred.
    EXPECT_EQ(transferred, 0u);
    // A descriptor the device does not have (string descriptor 9) is stalled.
    constexpr UCHAR STRING_DESCRIPTOR_TYPE = 0x03;
    EXPECT_FALSE(WinUsb_GetDescriptor(usb, STRING_DESCRIPTOR_TYPE, 9, 0x409, descriptor.data(), 18,
                                      &transferred));
    EXPECT_EQ(GetLastError(), ERROR_GEN_FAILURE);
    // Whole, short, injected failure and stall: all four requests reached the device, including
    // the one that failed.
    EXPECT_EQ(device.DescriptorRequests(), 4);
}

TEST_F(WinUsbTest, TimeLimitIsPerInPipeAndReachesTheHost) {
    ASSERT_TRUE(SetTimeout(IN_PIPE, 2000));
    // 0x83 gets its own limit, so the limits are kept per pipe.
    ASSERT_TRUE(SetTimeout(0x83, 50));
    Bytes buffer(64);
    ULONG transferred = 0;
    // Nothing queued: the device does not answer, and the read ends with the time-out error.
    EXPECT_FALSE(WinUsb_ReadPipe(usb, IN_PIPE, buffer.data(), 64, &transferred, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_SEM_TIMEOUT);
    EXPECT_FALSE(WinUsb_ReadPipe(usb, 0x83, buffer.data(), 64, &transferred, nullptr));
    // 0x82 never had a limit set, so its read carries 0.
    EXPECT_FALSE(WinUsb_ReadPipe(usb, 0x82, buffer.data(), 64, &transferred, nullptr));
    ASSERT_TRUE(SetTimeout(IN_PIPE, 0));
    EXPECT_FALSE(WinUsb_ReadPipe(usb, IN_PIPE, buffer.data(), 64, &transferred, nullptr));
    // One entry per read, in order: 2000 for IN_PIPE, 50 for 0x83, then 0 for 0x82 and 0 for
    // IN_PIPE after its reset. The two zero reads are the two unbounded waits counted next.
    EXPECT_EQ(device.InTimeouts(), (std::vector<std::uint32_t>{2000, 50, 0, 0}));
    EXPECT_EQ(device.UnboundedWaits(), 2);
}

// A write has a limit of its own too: without one a device that stops taking data would hold
// the caller for ever.
TEST_F(WinUsbTest, TimeLimitOfAnOutPipeReachesTheHostOnItsOwn) {
    const Bytes command{2, 0, 0, 0, 0, 0, 0, 0};
    ULONG transferred = 0;
    // No limit has been set on OUT_PIPE yet, so this write carries 0.
    ASSERT_TRUE(WinUsb_WritePipe(usb, OUT_PIPE, command.data(), 8, &transferred, nullptr));
    ASSERT_TRUE(SetTimeout(OUT_PIPE, 2000));
    ASSERT_TRUE(WinUsb_WritePipe(usb, OUT_PIPE, command.data(), 8, &transferred, nullptr));
    ASSERT_TRUE(SetTimeout(IN_PIPE, 50));
    // The IN pipe's limit does not change the OUT pipe's, so this write still carries 2000.
    ASSERT_TRUE(WinUsb_WritePipe(usb, OUT_PIPE, command.data(), 8, &transferred, nullptr));
    EXPECT_EQ(device.OutTimeouts(), (std::vector<std::uint32_t>{0, 2000, 2000}));

    // An injected time-out reaches the caller as the last error, with zero bytes transferred.
    device.Fail(FakeCall::BulkOut, ERROR_SEM_TIMEOUT, 0, 1);
    EXPECT_FALSE(WinUsb_WritePipe(usb, OUT_PIPE, command.data(), 8, &transferred, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_SEM_TIMEOUT);
    EXPECT_EQ(transferred, 0u);
}

TEST_F(WinUsbTest, UnsupportedPoliciesAreRefused) {
    ULONG value = 2000;
    USHORT shortValue = 2000;
    struct Row {
        const char* what;
        UCHAR pipe;
        ULONG policy;
        ULONG length;
        PVOID value;
        DWORD error;
    };
    const Row rows[] = {
        {"another policy", IN_PIPE, 0x07, sizeof value, &value, ERROR_INVALID_PARAMETER},
        {"a 2-byte value", IN_PIPE, PIPE_TRANSFER_TIMEOUT, sizeof shortValue, &shortValue,
         ERROR_INVALID_PARAMETER},
        {"no value", IN_PIPE, PIPE_TRANSFER_TIMEOUT, sizeof value, nullptr,
         ERROR_INVALID_PARAMETER},
        {"the control pipe", 0x00, PIPE_TRANSFER_TIMEOUT, sizeof value, &value,
         ERROR_INVALID_PARAMETER},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_FALSE(WinUsb_SetPipePolicy(usb, row.pipe, row.policy, row.length, row.value));
        EXPECT_EQ(GetLastError(), row.error);
    }
}

// Queued answers are handed out one per read, in the order they were queued.
TEST_F(WinUsbTest, ReadDeliversQueuedAnswersIntoTheCallersBuffer) {
    ASSERT_TRUE(SetTimeout(IN_PIPE, 2000));
    device.QueueIn(Bytes(64, 0xA5));
    device.QueueIn(Bytes{1, 2, 3});
    device.QueueInError(ERROR_GEN_FAILURE);
    Bytes buffer(64, 0);
    ULONG transferred = 0;
    EXPECT_TRUE(WinUsb_ReadPipe(usb, IN_PIPE, buffer.data(), 64, &transferred, nullptr));
    EXPECT_EQ(transferred, 64u);
    EXPECT_EQ(buffer, Bytes(64, 0xA5));
    // A short answer succeeds with what came.
    EXPECT_TRUE(WinUsb_ReadPipe(usb, IN_PIPE, buffer.data(), 64, &transferred, nullptr));
    EXPECT_EQ(transferred, 3u);
    // Byte 3 still holds 0xA5 from the first read, which shows a short read writes only the bytes
    // that came.
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 4), (Bytes{1, 2, 3, 0xA5}));
    EXPECT_FALSE(WinUsb_ReadPipe(usb, IN_PIPE, buffer.data(), 64, &transferred, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_GEN_FAILURE);
}

TEST_F(WinUsbTest, WriteSendsTheBytesAndTheDeviceMayAnswer) {
    // The device answers each write by queueing the bytes reversed as its next IN transfer.
    device.OnBulkOut([&](const Bytes& sent) { device.QueueIn(Bytes(sent.rbegin(), sent.rend())); });
    const Bytes command{2, 0, 0, 0, 0, 0, 0, 0, 9, 0, 0, 0};
    ULONG transferred = 0;
    EXPECT_TRUE(WinUsb_WritePipe(usb, OUT_PIPE, command.data(), static_cast<ULONG>(command.size()),
                                 &transferred, nullptr));
    EXPECT_EQ(transferred, command.size());
    Bytes answer(12);
    EXPECT_TRUE(WinUsb_ReadPipe(usb, IN_PIPE, answer.data(), 12, &transferred, nullptr));
    EXPECT_EQ(answer, Bytes(command.rbegin(), command.rend()));
    EXPECT_EQ(device.Written(), std::vector<Bytes>{command});

    // With these arguments the next write passes and the one after it fails, as the three writes
    // below show.
    device.Fail(FakeCall::BulkOut, ERROR_GEN_FAILURE, 1, 1);
    EXPECT_TRUE(WinUsb_WritePipe(usb, OUT_PIPE, command.data(), 8, &transferred, nullptr));
    EXPECT_FALSE(WinUsb_WritePipe(usb, OUT_PIPE, command.data(), 8, &transferred, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_GEN_FAILURE);
    EXPECT_EQ(transferred, 0u);
    EXPECT_TRUE(WinUsb_WritePipe(usb, OUT_PIPE, command.data(), 8, &transferred, nullptr));
    // The first write plus the two writes that passed: the failed write is not recorded.
    EXPECT_EQ(device.Written().size(), 3u);
}

TEST_F(WinUsbTest, TransfersOnTheWrongPipeOrWithOverlappedAreRefused) {
    Bytes buffer(8);
    ULONG transferred = 0;
    EXPECT_FALSE(WinUsb_ReadPipe(usb, OUT_PIPE, buffer.data(), 8, &transferred, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(WinUsb_WritePipe(usb, IN_PIPE, buffer.data(), 8, &transferred, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(WinUsb_ReadPipe(usb, IN_PIPE, nullptr, 8, &transferred, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // Any non-null OVERLAPPED is refused; the pointer is never used as a real structure.
    auto* overlapped = reinterpret_cast<LPOVERLAPPED>(buffer.data());
    EXPECT_FALSE(WinUsb_WritePipe(usb, OUT_PIPE, buffer.data(), 8, &transferred, overlapped));
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
    // None of the refused calls reached the device.
    EXPECT_TRUE(device.Transfers().empty());
}

TEST_F(WinUsbTest, UnpluggedDeviceFailsEveryCall) {
    // The handles stay open, but every call now fails with ERROR_DEVICE_NOT_CONNECTED.
    host.Detach(device);
    Bytes buffer(18);
    ULONG transferred = 0;
    EXPECT_FALSE(WinUsb_GetDescriptor(usb, USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, buffer.data(), 18,
                                      &transferred));
    EXPECT_EQ(GetLastError(), ERROR_DEVICE_NOT_CONNECTED);
    EXPECT_FALSE(WinUsb_WritePipe(usb, OUT_PIPE, buffer.data(), 8, &transferred, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_DEVICE_NOT_CONNECTED);
    EXPECT_FALSE(WinUsb_ReadPipe(usb, IN_PIPE, buffer.data(), 8, &transferred, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_DEVICE_NOT_CONNECTED);
}

TEST_F(WinUsbTest, HandlesReleaseTheDeviceInEitherOrder) {
    // The file handle closed first: the interface still works, and the device is released with
    // the interface.
    ASSERT_TRUE(CloseHandle(deviceHandle));
    // So that TearDown does not close the same handle a second time.
    deviceHandle = nullptr;
    device.QueueIn(Bytes{7});
    Bytes buffer(1);
    ULONG transferred = 0;
    EXPECT_TRUE(WinUsb_ReadPipe(usb, IN_PIPE, buffer.data(), 1, &transferred, nullptr));
    // The interface alone still holds the device open.
    EXPECT_EQ(device.OpenHandles(), 1);
    EXPECT_TRUE(WinUsb_Free(usb));
    EXPECT_EQ(device.OpenHandles(), 0);
    // A freed interface is an invalid handle for every call.
    EXPECT_FALSE(WinUsb_Free(usb));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(WinUsb_ReadPipe(usb, IN_PIPE, buffer.data(), 1, &transferred, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(SetTimeout(IN_PIPE, 2000));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    // So that TearDown skips WinUsb_Free on the interface that was already freed.
    usb = nullptr;
}

}  // namespace
