// The WinUSB driver over the platform's fake USB host: opening, its failures and messages,
// the fixed pipes and the IN pipe's own time limit.

#include "usb/hw_access_winusb_driver.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "platform/console_control.h"
#include "platform/last_error.h"
#include "tests/support/fake_usb_host.h"
#include "tests/support/stdout_capture.h"

namespace {

using pxtest::FakeCall;
using pxtest::FakeUsbDevice;
using pxtest::FakeUsbHost;
using pxtest::ScopedUsbHosts;
using pxtest::StdoutCapture;
using TqUsb::CHwAccessWinUsbDriver;
using Bytes = std::vector<std::uint8_t>;

std::int32_t Hresult(DWORD code) { return HRESULT_FROM_WIN32(code); }

class WinUsbDriverTest : public ::testing::Test {
  protected:
    FakeUsbHost host;
    ScopedUsbHosts hosts{{&host}};
    FakeUsbDevice& device = host.Attach(0x1d7c, 0x02b4, "fake-1");
    std::unique_ptr<CHwAccessWinUsbDriver> driver = std::make_unique<CHwAccessWinUsbDriver>();
};

TEST_F(WinUsbDriverTest, OpenChecksTheDescriptorOnce) {
    StdoutCapture out;
    EXPECT_EQ(driver->Open(device.Path()), 0);
    EXPECT_EQ(device.OpenCount(), 1);
    EXPECT_EQ(device.DescriptorRequests(), 1);
    EXPECT_EQ(out.Take(), "");
}

// Only the IN pipe's 2000 ms policy limits a read; the caller's timeout is not used.
TEST_F(WinUsbDriverTest, UnansweredReadEndsAtTheInPipeLimitWhateverTheCallerAsked) {
    ASSERT_EQ(driver->Open(device.Path()), 0);
    Bytes buffer(64, 0xEE);
    for (std::uint32_t timeout : {0u, 1u, 1200u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(timeout);
        EXPECT_EQ(driver->Read(buffer.data(), 64, timeout),
                  static_cast<std::int32_t>(ERROR_SEM_TIMEOUT));
    }
    EXPECT_EQ(device.InTimeouts(), (std::vector<std::uint32_t>{2000, 2000, 2000, 2000}));
    EXPECT_EQ(device.UnboundedWaits(), 0);
    EXPECT_EQ(buffer, Bytes(64, 0xEE));
}

// Writes are limited as reads are: 2000 ms on the OUT pipe, whatever the caller asked, and a
// write the device does not take comes back as that time-out.
TEST_F(WinUsbDriverTest, WriteIsLimitedByTheOutPipePolicyWhateverTheCallerAsked) {
    ASSERT_EQ(driver->Open(device.Path()), 0);
    const Bytes request = {2, 0, 0, 0, 0, 0, 0, 0};
    for (std::uint32_t timeout : {0u, 1200u, 0xFFFFFFFFu})
        EXPECT_EQ(driver->Write(request.data(), 8, timeout), 0);
    EXPECT_EQ(device.OutTimeouts(), (std::vector<std::uint32_t>{2000, 2000, 2000}));
    device.Fail(FakeCall::BulkOut, ERROR_SEM_TIMEOUT, 0, 1);
    EXPECT_EQ(driver->Write(request.data(), 8, 1200), static_cast<std::int32_t>(ERROR_SEM_TIMEOUT));
}

TEST_F(WinUsbDriverTest, TransfersUseTheFixedPipes) {
    ASSERT_EQ(driver->Open(device.Path()), 0);
    const Bytes request = {2, 0, 0, 0, 0, 0, 0, 0};
    device.QueueIn({2, 0, 0, 0, 4, 0, 0, 0});
    EXPECT_EQ(driver->Write(request.data(), 8, 1200), 0);
    Bytes answer(64, 0xEE);
    EXPECT_EQ(driver->Read(answer.data(), 64, 1200), 0);

    const auto transfers = device.Transfers();
    ASSERT_EQ(transfers.size(), 2u);
    EXPECT_FALSE(transfers[0].in);
    EXPECT_EQ(transfers[0].endpoint, 0x02);
    EXPECT_EQ(transfers[0].data, request);
    EXPECT_TRUE(transfers[1].in);
    EXPECT_EQ(transfers[1].endpoint, 0x81);
    EXPECT_EQ(transfers[1].length, 64u);
    // A short answer is success; the rest of the buffer is left alone.
    Bytes expected(64, 0xEE);
    std::copy_n(Bytes{2, 0, 0, 0, 4, 0, 0, 0}.begin(), 8, expected.begin());
    EXPECT_EQ(answer, expected);
}

// Transfer failures come back as the raw Windows code, not as an HRESULT.
TEST_F(WinUsbDriverTest, TransferFailuresReturnTheRawWindowsCode) {
    ASSERT_EQ(driver->Open(device.Path()), 0);
    const Bytes request = {9, 0, 0, 0, 2, 0, 0, 0};
    Bytes buffer(64);

    device.Fail(FakeCall::BulkOut, ERROR_GEN_FAILURE, 0, 1);
    EXPECT_EQ(driver->Write(request.data(), 8, 1200), static_cast<std::int32_t>(ERROR_GEN_FAILURE));
    device.QueueInError(ERROR_IO_DEVICE);
    EXPECT_EQ(driver->Read(buffer.data(), 64, 1200), static_cast<std::int32_t>(ERROR_IO_DEVICE));

    host.Detach(device);
    EXPECT_EQ(driver->Write(request.data(), 8, 1200),
              static_cast<std::int32_t>(ERROR_DEVICE_NOT_CONNECTED));
    EXPECT_EQ(driver->Read(buffer.data(), 64, 1200),
              static_cast<std::int32_t>(ERROR_DEVICE_NOT_CONNECTED));
}

TEST_F(WinUsbDriverTest, OpenFailuresAreHresultsAndLeaveTheDriverClosed) {
    host.Attach(0x1d7c, 0x02b4, "denied").Fail(FakeCall::Open, ERROR_ACCESS_DENIED);
    const struct {
        const char* name;
        std::u16string path;
        std::int32_t expected;
    } cases[] = {
        {"empty path", u"", Hresult(ERROR_PATH_NOT_FOUND)},
        {"no such device",
         u"\\\\?\\usb#vid_1d7c&pid_02b4#absent#{5e0d2a71-8b3c-4f19-a6d2-0c93e17b4a58}",
         Hresult(ERROR_FILE_NOT_FOUND)},
        {"access denied",
         u"\\\\?\\usb#vid_1d7c&pid_02b4#denied#{5e0d2a71-8b3c-4f19-a6d2-0c93e17b4a58}",
         Hresult(ERROR_ACCESS_DENIED)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StdoutCapture out;
        const std::int32_t status = driver->Open(c.path);
        EXPECT_EQ(status, c.expected);
        EXPECT_EQ(static_cast<std::uint32_t>(status) & 0xFFFF0000u, 0x80070000u);
        Bytes buffer(8);
        EXPECT_EQ(driver->Read(buffer.data(), 8, 1200), 1);
        EXPECT_EQ(driver->Close(), 1);
        EXPECT_EQ(out.Take(), "");
    }
    EXPECT_EQ(device.OpenHandles(), 0);
}

// The message has no line end of its own, so the application's next print continues it.
TEST_F(WinUsbDriverTest, IncompleteDescriptorFailsOpenWithItsMessage) {
    const struct {
        const char* name;
        void (*arrange)(FakeUsbDevice&);
        const char* output;
    } cases[] = {
        {"17 bytes", [](FakeUsbDevice& d) { d.SetDescriptor(1, 0, Bytes(17, 0x12)); },
         "Open device error: 0Error: Device not found.\n"},
        {"request stalls",
         [](FakeUsbDevice& d) { d.Fail(FakeCall::GetDescriptor, ERROR_GEN_FAILURE); },
         "Open device error: 31Error: Device not found.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeUsbDevice& bad = host.Attach(0x1d7c, 0x02b4, std::string("bad-") + c.name[0]);
        c.arrange(bad);
        // After the capture starts: on Windows making its temporary file sets the last error.
        StdoutCapture out;
        SetLastError(ERROR_SUCCESS);
        EXPECT_EQ(driver->Open(bad.Path()), 1);
        std::printf("Error: Device not found.\n");
        EXPECT_EQ(out.Take(), c.output);
        EXPECT_EQ(bad.OpenHandles(), 0);
        EXPECT_EQ(driver->Close(), 1);
    }
}

#ifndef _WIN32
// A descriptor read that Ctrl-C cut short is no device error to print: the run's own report
// says why it ends. In a child process, as the note of the signal stays for the process.
TEST_F(WinUsbDriverTest, ADescriptorReadCutShortByCtrlCPrintsNothing) {
    FakeUsbDevice& cut = host.Attach(0x1d7c, 0x02b4, "cut");
    cut.Fail(FakeCall::GetDescriptor, ERROR_OPERATION_ABORTED);
    EXPECT_EXIT(
        {
            StdoutCapture out;
            if (!platform::CatchConsoleControlEvents() || std::raise(SIGINT) != 0) std::_Exit(2);
            const bool failed = driver->Open(cut.Path()) == 1;
            const std::string printed = out.Take();
            std::fprintf(stderr, "printed [%s]\n", printed.c_str());
            std::_Exit(failed && printed.empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "printed \\[\\]");
}
#endif

TEST_F(WinUsbDriverTest, OpenOnAnOpenDriverTouchesNothing) {
    ASSERT_EQ(driver->Open(device.Path()), 0);
    auto& other = host.Attach(0x1d7c, 0x02b4, "fake-2");
    EXPECT_EQ(driver->Open(other.Path()), 0);
    EXPECT_EQ(driver->Open(u""), 0);
    EXPECT_EQ(device.OpenCount(), 1);
    EXPECT_EQ(device.DescriptorRequests(), 1);
    EXPECT_EQ(other.OpenCount(), 0);
    EXPECT_EQ(device.OpenHandles(), 1);
}

TEST_F(WinUsbDriverTest, CloseTwiceThenTransfersMoveNothing) {
    ASSERT_EQ(driver->Open(device.Path()), 0);
    EXPECT_EQ(driver->Close(), 0);
    EXPECT_EQ(device.OpenHandles(), 0);
    EXPECT_EQ(driver->Close(), 1);

    const Bytes request = {2, 0, 0, 0, 0, 0, 0, 0};
    Bytes buffer(64, 0xEE);
    device.QueueIn(Bytes(64, 1));
    EXPECT_EQ(driver->Write(request.data(), 8, 1200), 1);
    EXPECT_EQ(driver->Read(buffer.data(), 64, 1200), 1);
    EXPECT_TRUE(device.Transfers().empty());
    EXPECT_EQ(buffer, Bytes(64, 0xEE));

    // A new Open after Close starts from the beginning.
    EXPECT_EQ(driver->Open(device.Path()), 0);
    EXPECT_EQ(device.OpenCount(), 2);
    EXPECT_EQ(device.DescriptorRequests(), 2);
}

// Our driver is freed by its owner; an open device must not outlive it.
TEST_F(WinUsbDriverTest, DestroyingAnOpenDriverReleasesTheDevice) {
    ASSERT_EQ(driver->Open(device.Path()), 0);
    ASSERT_EQ(device.OpenHandles(), 1);
    driver.reset();
    EXPECT_EQ(device.OpenHandles(), 0);
}

}  // namespace
