// The driver's cancel poll answers the user's request to end the run. A binary of its own:
// the request, once made, belongs to the whole process.
#include <gtest/gtest.h>
#include <signal.h>

#include "platform/console_control.h"
#include "usb/hw_access_winusb_driver.h"

namespace {

TEST(DriverCancel, PollAsksTheTransferToStopOnceTheUserEndsTheRun) {
    ASSERT_TRUE(platform::CatchConsoleControlEvents());
    TqUsb::CHwAccessWinUsbDriver driver;
    EXPECT_EQ(driver.PollCancel(), 0);
    raise(SIGTERM);
    EXPECT_EQ(driver.PollCancel(), 1);
    EXPECT_EQ(driver.PollCancel(), 1);
}

}  // namespace
