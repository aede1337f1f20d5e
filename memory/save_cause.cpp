#include "memory/save_cause.h"

#include <utility>

#include "memory/memory_format.h"
#include "platform/kernel32.h"
#include "usb/status_cause.h"
#include "usb/usb_device.h"
#include "wire/device_protocol.h"

namespace TqUsb {
namespace {

SaveOutcome Because(SaveCause cause, std::int32_t status = 0, std::uint32_t version = 0) {
    return SaveOutcome{cause, status, version};
}

// The cause of a failed transfer, when it is one a user can act on. A USB host may give up a
// device that let a transfer run into its time limit, and report every later transfer as "not
// connected"; a time limit in the handshake then is the cause of such a report.
bool TransferCause(const SaveEvidence& e, std::int32_t status, SaveOutcome* outcome) {
    switch (CauseOfStatus(status)) {
        case StatusCause::StoppedAnswering:
            *outcome = Because(SaveCause::StoppedAnswering, status);
            return true;
        case StatusCause::Unplugged:
            if (CauseOfStatus(e.statusCommandStatus) == StatusCause::StoppedAnswering) {
                *outcome = Because(SaveCause::StoppedAnswering, e.statusCommandStatus);
            } else {
                *outcome = Because(SaveCause::Unplugged, status);
            }
            return true;
        case StatusCause::Cancelled:
            *outcome = Because(SaveCause::Cancelled, status);
            return true;
        default:
            return false;
    }
}

// Memory reads were refused for the protocol version; the version command says why it is low.
SaveOutcome VersionCause(const SaveEvidence& e) {
    if (e.versionStatus == 0) return Because(SaveCause::ProtocolTooOld, 0, e.version);
    SaveOutcome outcome;
    if (TransferCause(e, e.versionStatus, &outcome)) return outcome;
    return Because(SaveCause::VersionNotReported, e.versionStatus);
}

}  // namespace

std::uint32_t OldestReadableVersion() { return wire::device::MIN_MEMORY_READ_VERSION; }

SaveOutcome ExplainSave(const SaveEvidence& e) {
    if (e.saveStatus == 0) return Because(SaveCause::Saved);
    SaveOutcome outcome;
    if (e.saveStatus != CMemoryFormat::STATUS_NOTHING_COPIED) {
        // The data read's own status.
        if (CauseOfStatus(e.saveStatus) == StatusCause::ProtocolTooOld) return VersionCause(e);
        if (TransferCause(e, e.saveStatus, &outcome)) return outcome;
        return Because(SaveCause::Unnamed, e.saveStatus);
    }
    // Nothing copied. The header read's status is the save's last read: when it failed, the
    // device is the cause, and no file call was made.
    if (CauseOfStatus(e.readStatus) == StatusCause::ProtocolTooOld) return VersionCause(e);
    if (e.readStatus != 0) {
        if (TransferCause(e, e.readStatus, &outcome)) return outcome;
        return Because(SaveCause::Unnamed, e.saveStatus);
    }
    // The header was read: either it named no file, and no file call was made, or a file call
    // failed and left its code.
    switch (e.fileError) {
        case ERROR_SUCCESS:
            return Because(SaveCause::NoArchive);
        case ERROR_ACCESS_DENIED:
            return Because(SaveCause::NoWritePermission);
        case ERROR_DISK_FULL:
            return Because(SaveCause::DiskFull);
        default:
            return Because(SaveCause::Unnamed, e.saveStatus);
    }
}

SaveOutcome SaveAndExplain(CMemoryFormat& memoryFormat, std::int32_t type, CUsbDevice& connection,
                           std::u16string path) {
    // Cleared first, so a code found afterwards is the save's own: a failed file call's, or
    // that of a failed transfer.
    SetLastError(ERROR_SUCCESS);
    SaveEvidence evidence;
    evidence.saveStatus = memoryFormat.SaveToFile(type, connection, std::move(path));
    evidence.fileError = GetLastError();
    evidence.version = connection.Version();
    evidence.versionStatus = connection.VersionStatus();
    evidence.statusCommandStatus = connection.StatusCommandStatus();
    evidence.readStatus = connection.LastReadStatus();
    return ExplainSave(evidence);
}

}  // namespace TqUsb
