// The words of each failure line, byte for byte: one line per cause, and today's line with its
// status where no cause can be named.

#include "app/run_report.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using TqUsb::SaveCause;
using TqUsb::SaveOutcome;

struct LineCase {
    SaveOutcome outcome;
    const char* line;
};

TEST(SaveFailureLine, OneLinePerCause) {
    const LineCase cases[] = {
        {{SaveCause::NoArchive}, "Error: The device holds no archive.\n"},
        {{SaveCause::NoWritePermission}, "Error: No permission to write in this folder.\n"},
        {{SaveCause::DiskFull}, "Error: The disk is full.\n"},
        {{SaveCause::ProtocolTooOld, 0, 3},
         "Error: The device's protocol is too old (version 3; 4 or newer needed).\n"},
        {{SaveCause::ProtocolTooOld, 0, 0},
         "Error: The device's protocol is too old (version 0; 4 or newer needed).\n"},
        {{SaveCause::VersionNotReported, 13},
         "Error: The device did not report its protocol version (status 13).\n"},
        {{SaveCause::VersionNotReported, 31},
         "Error: The device did not report its protocol version (status 31).\n"},
        {{SaveCause::StoppedAnswering, 121}, "Error: The device stopped answering.\n"},
        {{SaveCause::Unplugged, 1167}, "Error: The device was unplugged.\n"},
        {{SaveCause::Unnamed, 5},
         "Error: Could not save PX-K31A.zip from the device (status 5).\n"},
        {{SaveCause::Unnamed, -2147024891},
         "Error: Could not save PX-K31A.zip from the device (status -2147024891).\n"},
        // Only shown when no interrupt line takes its place.
        {{SaveCause::Cancelled, -1},
         "Error: Could not save PX-K31A.zip from the device (status -1).\n"},
        {{SaveCause::Saved}, ""},
    };
    for (const LineCase& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(SaveFailureLine(c.outcome), c.line);
    }
}

TEST(OpenFailureHint, OnlyForADeviceThisUserMayNotOpen) {
    struct HintCase {
        std::int32_t openStatus;
        const char* hint;
    };
    const HintCase cases[] = {
        {static_cast<std::int32_t>(0x80070005u),
         "px-k31a-read: no access to the USB device; see the README's udev section or man "
         "px-k31a-read.\n"},
        {static_cast<std::int32_t>(0x80070002u), ""},  // no such device
        {static_cast<std::int32_t>(0x80070003u), ""},  // none or several: an empty path
        {static_cast<std::int32_t>(0x800700AAu), ""},  // busy: claimed by another program
        {5, ""},                                       // unconverted: not from an open
        {1, ""},                                       // the descriptor read failed
        {12, ""},                                      // no driver
    };
    for (const HintCase& c : cases) {
        SCOPED_TRACE(c.openStatus);
        EXPECT_EQ(OpenFailureHint(c.openStatus), c.hint);
    }
}

}  // namespace
