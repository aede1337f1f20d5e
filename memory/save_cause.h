#pragma once
// Why a save of a stored file failed. SaveToFile reports a single code for "nothing copied",
// whether the region was empty, the device did not answer or the local file could not be
// written; the layers below still tell which, and this gathers what they tell.

#include <cstdint>
#include <string>

namespace TqUsb {

class CMemoryFormat;
class CUsbDevice;

enum class SaveCause {
    Saved,
    NoArchive,           // the region's header is missing, empty or oversized
    NoWritePermission,   // the local file could not be created for lack of rights
    DiskFull,            // no room for the local file
    ProtocolTooOld,      // the device reported a protocol version below OldestReadableVersion()
    VersionNotReported,  // the version command failed its check or with an unnamed code
    StoppedAnswering,
    Unplugged,
    Cancelled,
    Unnamed,  // none of the above: only the save's status can be reported
};

// What the layers below reported around one save.
struct SaveEvidence {
    std::int32_t saveStatus = 0;           // SaveToFile's result
    std::uint32_t version = 0;             // the connection's protocol version
    std::int32_t versionStatus = 0;        // the status of the version command at the open
    std::int32_t statusCommandStatus = 0;  // ... and of the status command after it
    std::int32_t readStatus = 0;           // the status of the save's last memory read
    std::uint32_t fileError = 0;           // the platform's last error after the save (0 before it)
};

struct SaveOutcome {
    SaveCause cause = SaveCause::Saved;
    // The code behind the cause: the save's status for Unnamed, the version command's for
    // VersionNotReported, the failed transfer's for the device's causes; 0 otherwise.
    std::int32_t status = 0;
    std::uint32_t version = 0;  // the device's protocol version, for ProtocolTooOld
};

SaveOutcome ExplainSave(const SaveEvidence& evidence);

// The oldest protocol version whose memory the tool reads: the device's own fact, for the line
// that tells the user what a device below it needs.
std::uint32_t OldestReadableVersion();

// SaveToFile with the evidence gathered around it.
SaveOutcome SaveAndExplain(CMemoryFormat& memoryFormat, std::int32_t type, CUsbDevice& connection,
                           std::u16string path);

}  // namespace TqUsb
