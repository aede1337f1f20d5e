// What each status of the USB layer says about the device: raw transfer codes, the driver's
// converted Open codes and the connection's own codes, side by side.

#include "usb/status_cause.h"

#include <gtest/gtest.h>

namespace {

using TqUsb::StatusCause;

struct CauseCase {
    std::int32_t status;
    StatusCause cause;
};

TEST(CauseOfStatus, ReadsEveryKindOfCode) {
    const CauseCase cases[] = {
        {121, StatusCause::StoppedAnswering},  // a transfer's time limit
        {1167, StatusCause::Unplugged},        // the USB stack: not connected
        {2, StatusCause::Unplugged},           // the device's node went away
        {static_cast<std::int32_t>(0x80070005u), StatusCause::NoAccess},  // Open: access denied
        {20, StatusCause::ProtocolTooOld},
        {13, StatusCause::BadAnswer},
        {-1, StatusCause::Cancelled},
        {0, StatusCause::Unnamed},
        {1, StatusCause::Unnamed},   // the driver: not open, or a short descriptor
        {5, StatusCause::Unnamed},   // a raw access-denied comes from no open
        {12, StatusCause::Unnamed},  // no driver
        {31, StatusCause::Unnamed},  // a stalled pipe
        {static_cast<std::int32_t>(0x80070002u), StatusCause::Unnamed},  // Open: no such device
        {static_cast<std::int32_t>(0x80070079u), StatusCause::Unnamed},  // Open: not a transfer
        {static_cast<std::int32_t>(0x8007048Fu), StatusCause::Unnamed},
    };
    for (const CauseCase& c : cases) {
        SCOPED_TRACE(c.status);
        EXPECT_EQ(TqUsb::CauseOfStatus(c.status), c.cause);
    }
}

}  // namespace
