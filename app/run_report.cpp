#include "app/run_report.h"

#include "platform/last_error.h"
#include "usb/status_cause.h"

using TqUsb::SaveCause;

namespace {

std::string WithStatus(std::int32_t status) {
    return "Error: Could not save PX-K31A.zip from the device (status " + std::to_string(status) +
           ").\n";
}

}  // namespace

std::string SaveFailureLine(const TqUsb::SaveOutcome& outcome) {
    switch (outcome.cause) {
        case SaveCause::Saved:
            return {};
        case SaveCause::NoArchive:
            return "Error: The device holds no archive.\n";
        case SaveCause::NoWritePermission:
            return "Error: No permission to write in this folder.\n";
        case SaveCause::DiskFull:
            return "Error: The disk is full.\n";
        case SaveCause::ProtocolTooOld:
            return "Error: The device's protocol is too old (version " +
                   std::to_string(outcome.version) + "; 4 or newer needed).\n";
        case SaveCause::VersionNotReported:
            return "Error: The device did not report its protocol version (status " +
                   std::to_string(outcome.status) + ").\n";
        case SaveCause::StoppedAnswering:
            return "Error: The device stopped answering.\n";
        case SaveCause::Unplugged:
            return "Error: The device was unplugged.\n";
        // A cancelled save is the user's interrupt, whose own line takes the place of this one.
        case SaveCause::Cancelled:
        case SaveCause::Unnamed:
            break;
    }
    return WithStatus(outcome.status);
}

std::string StagingFailureLine(std::uint32_t lastError) {
    switch (lastError) {
        case ERROR_ACCESS_DENIED:
            return "Error: No permission to write in this folder.\n";
        case ERROR_DISK_FULL:
            return "Error: The disk is full.\n";
        default:
            return "Error: Could not create a staging folder in the current folder.\n";
    }
}

std::string OpenFailureHint(std::int32_t openStatus) {
    if (TqUsb::CauseOfStatus(openStatus) != TqUsb::StatusCause::NoAccess) return {};
#ifdef _WIN32
    // Windows refuses a device that another program has open with the same code: no hint that
    // would be right in both cases.
    return {};
#else
    return "px-k31a-read: no access to the USB device; see the README's udev section or man "
           "px-k31a-read.\n";
#endif
}
