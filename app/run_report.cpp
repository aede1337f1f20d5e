/*
 * Maps each way a run can fail to the one "Error: " line it prints. It also turns the save's
 * causes and the staging folder's error codes into those failures. FailureLine reads only the
 * FailureDetails field that belongs to the failure it is given. SaveFailure fills the details
 * before it picks the failure, so the caller passes those same details on to the line.
 * OpenFailureHint adds a second line, on stderr, only when the device could not be opened for lack
 * of access.
 */
#include "app/run_report.h"

#include "platform/last_error.h"
#include "usb/status_cause.h"

using TqUsb::SaveCause;

std::string FailureLine(RunFailure failure, const FailureDetails& d) {
    switch (failure) {
        case RunFailure::TooFewFiles:
            // Example: a limit of 32 prints "Error: Too few files may be open at once (ulimit -n
            // 32); px-k31a-read needs 64.".
            return "Error: Too few files may be open at once (ulimit -n " +
                   std::to_string(d.fileLimit) + "); px-k31a-read needs " +
                   std::to_string(MIN_OPEN_FILES) + ".\n";
        case RunFailure::FolderBusy:
            return "Error: Another px-k31a-read run is using the current folder.\n";
        case RunFailure::FolderNotLocked:
            return "Error: Could not lock the current folder.\n";
        case RunFailure::NoRoomForLocks:
            return "Error: No room for px-k31a-read's lock files (--verbose says where they "
                   "are).\n";
        case RunFailure::NoPrivatePlace:
            return "Error: No private folder for px-k31a-read's lock files; set XDG_CACHE_HOME "
                   "to a folder of your own.\n";
        case RunFailure::DeviceNotFound:
            return "Error: Device not found.\n";
        case RunFailure::SeveralDevices:
            // Example: with devices = 3 this prints "Error: 3 devices are attached; attach exactly
            // one.".
            return "Error: " + std::to_string(d.devices) +
                   " devices are attached; attach exactly one.\n";
        case RunFailure::Disconnected:
            return "Error: The device was disconnected after it was opened.\n";
        case RunFailure::FolderGone:
            return "Error: The current folder no longer exists.\n";
        case RunFailure::NoPermission:
            return "Error: No permission to write in this folder.\n";
        case RunFailure::DiskFull:
            return "Error: The disk is full.\n";
        case RunFailure::StagingFolder:
            return "Error: Could not create a staging folder in the current folder.\n";
        case RunFailure::StagingNamesTaken:
            return "Error: Other users' entries take every name of a staging folder "
                   "(.px-k31a-read.*) in the current folder.\n";
        case RunFailure::NoArchive:
            return "Error: The device holds no archive.\n";
        case RunFailure::ProtocolTooOld:
            // The device's version comes from the details; the oldest readable version comes from
            // TqUsb, so the line always shows both numbers.
            return "Error: The device's protocol is too old (version " + std::to_string(d.version) +
                   "; " + std::to_string(TqUsb::OldestReadableVersion()) + " or newer needed).\n";
        case RunFailure::VersionNotReported:
            return "Error: The device did not report its protocol version (status " +
                   std::to_string(d.status) + ").\n";
        case RunFailure::StoppedAnswering:
            return "Error: The device stopped answering.\n";
        case RunFailure::Unplugged:
            return "Error: The device was unplugged.\n";
        case RunFailure::SaveFailed:
            return "Error: Could not save PX-K31A.zip from the device (status " +
                   std::to_string(d.status) + ").\n";
        case RunFailure::UnpackFailed:
            return "Error: Could not unpack PX-K31A.zip with 7-Zip.\n";
        case RunFailure::UnpackTooLarge:
            // Shifting right by 20 gives whole MiB: (64 << 20) >> 20 prints "more than 64 MiB".
            return "Error: PX-K31A.zip from the device would unpack to more than " +
                   std::to_string(MAX_UNPACKED_BYTES >> 20) + " MiB.\n";
        case RunFailure::NoResultInArchive:
            return "Error: PX-K31A.zip from the device holds no DoredIrivAdODU8520dE.s2p.\n";
        case RunFailure::ResultAmbiguous:
            return "Error: PX-K31A.zip from the device holds more than one "
                   "DoredIrivAdODU8520dE.s2p.\n";
        case RunFailure::ResultNotRegular:
            return "Error: DoredIrivAdODU8520dE.s2p in PX-K31A.zip is not a regular file.\n";
        case RunFailure::RenameFailed:
            return "Error: Could not rename DoredIrivAdODU8520dE.s2p to PX-K31A.s2p.\n";
        case RunFailure::Interrupted:
            // The signal comes from the details, which Report fills from the interrupt before this
            // line is built.
            return "Error: The run was interrupted (signal " + std::to_string(d.signal) + ").\n";
    }
    // Reached only for a value that names no enumerator. The empty string then prints nothing.
    return {};
}

RunFailure SaveFailure(const TqUsb::SaveOutcome& outcome, FailureDetails* details) {
    // Both numbers are copied whatever the cause, so the SaveFailed and VersionNotReported lines
    // can always show them.
    details->status = outcome.status;
    details->version = outcome.version;
    switch (outcome.cause) {
        case SaveCause::NoArchive:
            return RunFailure::NoArchive;
        case SaveCause::NoWritePermission:
            return RunFailure::NoPermission;
        case SaveCause::DiskFull:
            return RunFailure::DiskFull;
        case SaveCause::ProtocolTooOld:
            return RunFailure::ProtocolTooOld;
        case SaveCause::VersionNotReported:
            return RunFailure::VersionNotReported;
        case SaveCause::StoppedAnswering:
            return RunFailure::StoppedAnswering;
        case SaveCause::Unplugged:
            return RunFailure::Unplugged;
        // A cancelled save becomes Interrupted. The caller's Report then adds the signal.
        case SaveCause::Cancelled:
            return RunFailure::Interrupted;
        case SaveCause::Saved:
        // Unnamed, and Saved if it is ever passed, end as the generic SaveFailed line with its
        // status.
        case SaveCause::Unnamed:
            break;
    }
    return RunFailure::SaveFailed;
}

// Maps the staging folder's error code. Any code not listed here gets the general StagingFolder
// line.
RunFailure StagingFailure(std::uint32_t error) {
    switch (error) {
        case ERROR_ACCESS_DENIED:
            return RunFailure::NoPermission;
        case ERROR_DISK_FULL:
            return RunFailure::DiskFull;
        case ERROR_ALREADY_EXISTS:
            // Here the code means every staging name was taken by another user's entry, not that
            // one folder exists.
            return RunFailure::StagingNamesTaken;
        default:
            return RunFailure::StagingFolder;
    }
}

std::string OpenFailureHint(std::int32_t openStatus) {
    // Any cause other than NoAccess returns "", so no hint is added.
    if (TqUsb::CauseOfStatus(openStatus) != TqUsb::StatusCause::NoAccess) return {};
#ifdef _WIN32
    // Windows refuses a device that another program has open with the same code: no hint that
    // would be right in both cases.
    return {};
#else
    // The caller writes this to stderr after the "Device not found" line on stdout.
    return "px-k31a-read: no access to the USB device; see the README's udev section or man "
           "px-k31a-read.\n";
#endif
}
