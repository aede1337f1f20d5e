// The run's one table of failure lines, and which failure a save or a staging folder that failed
// comes to.

#include "app/run_report.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "platform/last_error.h"

namespace {

using TqUsb::SaveCause;
using TqUsb::SaveOutcome;

// Every line a run can end with, byte for byte: the README's table of failures holds these.
TEST(FailureLine, OneLinePerFailure) {
    FailureDetails numbers;
    numbers.devices = 2;
    numbers.status = 31;
    numbers.version = 3;
    numbers.fileLimit = 7;
    numbers.signal = 2;
    const std::pair<RunFailure, const char*> lines[] = {
        {RunFailure::TooFewFiles,
         "Error: Too few files may be open at once (ulimit -n 7); px-k31a-read needs 64.\n"},
        {RunFailure::FolderBusy, "Error: Another px-k31a-read run is using the current folder.\n"},
        {RunFailure::FolderNotLocked, "Error: Could not lock the current folder.\n"},
        {RunFailure::NoRoomForLocks,
         "Error: No room for px-k31a-read's lock files (--verbose says where they are).\n"},
        {RunFailure::NoPrivatePlace,
         "Error: No private folder for px-k31a-read's lock files; set XDG_CACHE_HOME to a folder "
         "of your own.\n"},
        {RunFailure::DeviceNotFound, "Error: Device not found.\n"},
        {RunFailure::SeveralDevices, "Error: 2 devices are attached; attach exactly one.\n"},
        {RunFailure::Disconnected, "Error: The device was disconnected after it was opened.\n"},
        {RunFailure::FolderGone, "Error: The current folder no longer exists.\n"},
        {RunFailure::NoPermission, "Error: No permission to write in this folder.\n"},
        {RunFailure::DiskFull, "Error: The disk is full.\n"},
        {RunFailure::StagingFolder,
         "Error: Could not create a staging folder in the current folder.\n"},
        {RunFailure::StagingNamesTaken,
         "Error: Other users' entries take every name of a staging folder (.px-k31a-read.*) in "
         "the current folder.\n"},
        {RunFailure::NoArchive, "Error: The device holds no archive.\n"},
        {RunFailure::ProtocolTooOld,
         "Error: The device's protocol is too old (version 3; 4 or newer needed).\n"},
        {RunFailure::VersionNotReported,
         "Error: The device did not report its protocol version (status 31).\n"},
        {RunFailure::StoppedAnswering, "Error: The device stopped answering.\n"},
        {RunFailure::Unplugged, "Error: The device was unplugged.\n"},
        {RunFailure::SaveFailed,
         "Error: Could not save PX-K31A.zip from the device (status 31).\n"},
        {RunFailure::UnpackFailed, "Error: Could not unpack PX-K31A.zip with 7-Zip.\n"},
        {RunFailure::UnpackTooLarge,
         "Error: PX-K31A.zip from the device would unpack to more than 64 MiB.\n"},
        {RunFailure::NoResultInArchive,
         "Error: PX-K31A.zip from the device holds no DoredIrivAdODU8520dE.s2p.\n"},
        {RunFailure::ResultAmbiguous,
         "Error: PX-K31A.zip from the device holds more than one DoredIrivAdODU8520dE.s2p.\n"},
        {RunFailure::ResultNotRegular,
         "Error: DoredIrivAdODU8520dE.s2p in PX-K31A.zip is not a regular file.\n"},
        {RunFailure::RenameFailed,
         "Error: Could not rename DoredIrivAdODU8520dE.s2p to PX-K31A.s2p.\n"},
        {RunFailure::Interrupted, "Error: The run was interrupted (signal 2).\n"},
    };
    for (const auto& [failure, line] : lines) {
        SCOPED_TRACE(line);
        EXPECT_EQ(FailureLine(failure, numbers), line);
    }
}

// A save that failed names its cause; one that names none keeps its status.
TEST(SaveFailure, OneFailurePerCause) {
    struct Case {
        SaveOutcome outcome;
        RunFailure failure;
        std::int32_t status;
        std::int32_t version;
    };
    const Case cases[] = {
        {{SaveCause::NoArchive}, RunFailure::NoArchive, 0, 0},
        {{SaveCause::NoWritePermission}, RunFailure::NoPermission, 0, 0},
        {{SaveCause::DiskFull}, RunFailure::DiskFull, 0, 0},
        {{SaveCause::ProtocolTooOld, 0, 3}, RunFailure::ProtocolTooOld, 0, 3},
        {{SaveCause::VersionNotReported, 13}, RunFailure::VersionNotReported, 13, 0},
        {{SaveCause::StoppedAnswering, 121}, RunFailure::StoppedAnswering, 121, 0},
        {{SaveCause::Unplugged, 1167}, RunFailure::Unplugged, 1167, 0},
        {{SaveCause::Unnamed, -2147024891}, RunFailure::SaveFailed, -2147024891, 0},
        // A cancelled save is the user's interrupt.
        {{SaveCause::Cancelled, -1}, RunFailure::Interrupted, -1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.failure));
        FailureDetails details;
        EXPECT_EQ(SaveFailure(c.outcome, &details), c.failure);
        EXPECT_EQ(details.status, c.status);
        EXPECT_EQ(details.version, c.version);
    }
}

// The private folder that could not be made: a folder without room or without the right to add
// to it says so, and so do names that other users' entries all take; anything else is the
// folder's own line.
TEST(StagingFailure, NamesAFullDiskAMissingPermissionAndTakenNames) {
    EXPECT_EQ(StagingFailure(ERROR_ACCESS_DENIED), RunFailure::NoPermission);
    EXPECT_EQ(StagingFailure(ERROR_DISK_FULL), RunFailure::DiskFull);
    EXPECT_EQ(StagingFailure(ERROR_ALREADY_EXISTS), RunFailure::StagingNamesTaken);
    for (const DWORD other : {ERROR_PATH_NOT_FOUND, ERROR_TOO_MANY_OPEN_FILES, ERROR_GEN_FAILURE}) {
        SCOPED_TRACE(other);
        EXPECT_EQ(StagingFailure(other), RunFailure::StagingFolder);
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
