// The driver's cross-process lock against a real second process: a holder killed while it
// owns "K31A_Read_Write", or one frozen while it owns it, must not stop the next Close, Read or
// Write, which prints its wait message with 128 (abandoned) or 258 (timed out) and goes on.
// The mutex lives in this test process's own folder (the test main sees to that), which the
// holder process inherits.

#include <gtest/gtest.h>

#include <QProcess>
#include <QString>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>

#include "platform/kernel32.h"
#include "tests/support/fake_usb_host.h"
#include "tests/support/stdout_capture.h"
#include "tests/support/time_slack.h"
#include "usb/hw_access_winusb_driver.h"

namespace {

using pxtest::FakeUsbDevice;
using pxtest::FakeUsbHost;
using pxtest::ScopedUsbHosts;
using pxtest::StdoutCapture;
using TqUsb::CHwAccessWinUsbDriver;
using Bytes = std::vector<std::uint8_t>;

const int PROCESS_WAIT_MS = pxtest::WithSlackMs(10000);

// Starts the holder, waits until it owns the mutex, then kills it (SIGKILL: no release, no
// cleanup of its own).
::testing::AssertionResult AbandonMutexInAChild() {
    QProcess holder;
    holder.start(QString::fromUtf8(MUTEX_HOLDER_PATH), QStringList());
    if (!holder.waitForStarted(PROCESS_WAIT_MS))
        return ::testing::AssertionFailure() << "holder did not start";
    while (!holder.canReadLine()) {
        if (!holder.waitForReadyRead(PROCESS_WAIT_MS))
            return ::testing::AssertionFailure()
                   << "holder never said it holds the mutex (exit code " << holder.exitCode()
                   << ")";
    }
    const QByteArray line = holder.readLine();
    if (!line.startsWith("holding "))
        return ::testing::AssertionFailure() << "holder said: " << line.constData();
    holder.kill();
    if (!holder.waitForFinished(PROCESS_WAIT_MS))
        return ::testing::AssertionFailure() << "holder did not die";
    return ::testing::AssertionSuccess();
}

// A holder that keeps the mutex and never lets go, as a run frozen by Ctrl-Z would. It only
// waits on its stdin: stopping it with SIGSTOP instead made it vulnerable to the SIGHUP that a
// stopped process in an orphaned process group gets, which let it die mid-test and turned the
// expected time-out into an abandoned mutex. Killed when the object goes, and the abandoned state
// it leaves is taken over, so later tests start clean.
class FrozenHolder {
  public:
    // With `releaseAfterMs`, the holder lets go after that long instead, as a run that ends
    // its transfer does.
    ::testing::AssertionResult Start(int releaseAfterMs = -1) {
        holder.start(
            QString::fromUtf8(MUTEX_HOLDER_PATH),
            releaseAfterMs < 0 ? QStringList() : QStringList{QString::number(releaseAfterMs)});
        if (!holder.waitForStarted(PROCESS_WAIT_MS))
            return ::testing::AssertionFailure() << "holder did not start";
        while (!holder.canReadLine()) {
            if (!holder.waitForReadyRead(PROCESS_WAIT_MS))
                return ::testing::AssertionFailure() << "holder never said it holds the mutex";
        }
        if (!holder.readLine().startsWith("holding "))
            return ::testing::AssertionFailure() << "holder said something else";
        return ::testing::AssertionSuccess();
    }
    // Still alive and so still owning the mutex: a case that saw 128 instead of 258 is then a
    // fault of the driver, not of the test.
    bool StillHolding() const { return holder.state() == QProcess::Running; }
    // Killed (SIGKILL), so it dies owning the mutex and leaves it abandoned.
    void Kill() {
        holder.kill();
        holder.waitForFinished(PROCESS_WAIT_MS);
    }
    ~FrozenHolder() {
        Kill();
        HANDLE mutex = CreateMutexW(nullptr, /*initialOwner=*/0, u"K31A_Read_Write");
        if (mutex != nullptr && WaitForSingleObject(mutex, PROCESS_WAIT_MS) != WAIT_TIMEOUT)
            ReleaseMutex(mutex);
        if (mutex != nullptr) CloseHandle(mutex);
    }

  private:
    QProcess holder;
};

// A driver with a device open on the fake host: Open takes no lock, so every test starts with
// the mutex untouched.
class DriverMutexTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(driver.Open(device.Path()), 0); }

    FakeUsbHost host;
    ScopedUsbHosts hosts{{&host}};
    FakeUsbDevice& device = host.Attach(0x1d7c, 0x02b4, "fake-1");
    CHwAccessWinUsbDriver driver;
};

// The first call waits out the bound; the holder is stuck then, so the later calls only look
// whether the mutex is free: a frozen holder costs a run one bound, not one per call. Each call
// still prints its wait message and goes on.
TEST_F(DriverMutexTest, SLOW_FrozenHolderCostsOneBoundAndEachCallGoesOn) {
    auto holder = std::make_unique<FrozenHolder>();
    ASSERT_TRUE(holder->Start());

    using std::chrono::milliseconds;
    using std::chrono::seconds;
    const Bytes request = {2, 0, 0, 0, 0, 0, 0, 0};
    Bytes buffer(8, 0xEE);
    const struct {
        const char* name;
        std::function<std::int32_t()> call;
        std::int32_t result;
        const char* message;
        // The bound is well above any legitimate hold (a few seconds) and far from "for ever";
        // the upper ends are generous because the machine is shared.
        std::chrono::steady_clock::duration atLeast;
        std::chrono::steady_clock::duration below;
        bool holderAlive;
    } cases[] = {
        {"Write", [&] { return driver.Write(request.data(), 8, 1200); }, 0,
         "Write device failed: 258", seconds(5), seconds(30), true},
        {"Read",
         [&] {
             device.QueueIn({1, 2, 3, 4, 5, 6, 7, 8});
             return driver.Read(buffer.data(), 8, 1200);
         },
         0, "Close device failed: 258\n", milliseconds(0), seconds(2), true},
        {"Close", [&] { return driver.Close(); }, 0, "Close device failed: 258", milliseconds(0),
         seconds(2), true},
        // A look without a wait still takes a mutex that is free again: here the holder died
        // holding it, which is reported as any abandoned mutex.
        {"Close after the holder died",
         [&] {
             holder->Kill();
             return driver.Close();
         },
         1, "Close device failed: 128", milliseconds(0), seconds(2), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StdoutCapture out;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(c.call(), c.result);
        const auto waited = std::chrono::steady_clock::now() - start;
        std::printf("|next\n");
        EXPECT_EQ(out.Take(), std::string(c.message) + "|next\n");
        EXPECT_GE(waited, c.atLeast);
        EXPECT_LT(waited, c.below);
        if (c.holderAlive) {
            ASSERT_TRUE(holder->StillHolding());
        }
    }
    EXPECT_EQ(device.Written(), std::vector<Bytes>{request});
    EXPECT_EQ(buffer, Bytes({1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(device.OpenHandles(), 0);
}

TEST_F(DriverMutexTest, AbandonedMutexIsReportedOnceAndTheCallGoesOn) {
    const Bytes request = {2, 0, 0, 0, 0, 0, 0, 0};
    Bytes buffer(8, 0xEE);
    const struct {
        const char* name;
        std::function<std::int32_t()> call;
        const char* message;
    } cases[] = {
        {"Write", [&] { return driver.Write(request.data(), 8, 1200); },
         "Write device failed: 128"},
        // Read uses Close's words, with a line end.
        {"Read",
         [&] {
             device.QueueIn({1, 2, 3, 4, 5, 6, 7, 8});
             return driver.Read(buffer.data(), 8, 1200);
         },
         "Close device failed: 128\n"},
        {"Close", [&] { return driver.Close(); }, "Close device failed: 128"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(AbandonMutexInAChild());
        StdoutCapture out;
        EXPECT_EQ(c.call(), 0);
        std::printf("|next\n");
        EXPECT_EQ(out.Take(), std::string(c.message) + "|next\n");
    }
    EXPECT_EQ(device.Written(), std::vector<Bytes>{request});
    EXPECT_EQ(buffer, Bytes({1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(device.OpenHandles(), 0);

    // The abandoned state is used up: the mutex was made whole again and released.
    StdoutCapture out;
    EXPECT_EQ(driver.Close(), 1);
    EXPECT_EQ(out.Take(), "");
}

// An abandoned mutex says nothing about the next holder: a later call still waits for another
// run's transfer, silently, instead of only looking whether the mutex is free.
TEST_F(DriverMutexTest, AfterAnAbandonedMutexCallsStillWaitForAnotherRunsTransfer) {
    const Bytes request = {2, 0, 0, 0, 0, 0, 0, 0};
    {
        ASSERT_TRUE(AbandonMutexInAChild());
        StdoutCapture out;
        EXPECT_EQ(driver.Write(request.data(), 8, 1200), 0);
        EXPECT_EQ(out.Take(), "Write device failed: 128");
    }
    FrozenHolder transfer;
    ASSERT_TRUE(transfer.Start(300));
    StdoutCapture out;
    EXPECT_EQ(driver.Write(request.data(), 8, 1200), 0);
    EXPECT_EQ(out.Take(), "");
    EXPECT_EQ(device.Written(), (std::vector<Bytes>{request, request}));
}

}  // namespace
