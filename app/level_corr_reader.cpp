#include "app/level_corr_reader.h"

#include <QString>
#include <cstdint>
#include <cstdio>

#include "app/device_choice.h"
#include "app/run_report.h"
#include "app/seven_zip_diagnostics.h"
#include "app/staging_folder.h"
#include "archive/zip_tool.h"
#include "memory/memory_format.h"
#include "memory/save_cause.h"
#include "platform/base/diagnostics.h"
#include "platform/console_control.h"
#include "platform/services/folders.h"
#include "platform/services/process_limits.h"
#include "usb/device_discovery.h"
#include "usb/usb_device.h"

namespace {

const char* const ZIP_NAME = "PX-K31A.zip";
const char* const UNPACKED_NAME = "DoredIrivAdODU8520dE.s2p";
const char* const RESULT_NAME = "PX-K31A.s2p";
constexpr std::int32_t REGION_ARCHIVE = 0;

// Written by every Run: 0 when the open failed, else the devices counted after it. Not 0 also
// means that the connection is to be closed at the end of the run.
// Beside the connection rather than in the object: like it, it outlives any one CLevelCorrReader.
std::int64_t deviceCount = 0;

TqUsb::CUsbDevice& Connection() {
    // Lives until process exit, so a later Run in the same process reuses it.
    static TqUsb::CUsbDevice connection;
    return connection;
}

// Set once a failure of this Run has been reported: a run prints one "Error: " line.
bool failureReported = false;

int InterruptSignal() { return platform::ConsoleControlSignal(); }

// Prints a failure's "Error: " line; after an interrupt, the line that says so instead, as
// the failure then is the interrupt's doing. Only the first report of a run prints.
void Report(RunFailure failure, FailureDetails details = {}) {
    if (failureReported) return;
    failureReported = true;
    if (InterruptSignal() != 0) {
        failure = RunFailure::Interrupted;
        details.signal = InterruptSignal();
    }
    std::fputs(FailureLine(failure, details).c_str(), stdout);
}

RunFailure LockFailure(platform::FolderLock::Result locked) {
    switch (locked) {
        case platform::FolderLock::Result::Busy:
            return RunFailure::FolderBusy;
        case platform::FolderLock::Result::NoRoom:
            return RunFailure::NoRoomForLocks;
        case platform::FolderLock::Result::NoPrivatePlace:
            return RunFailure::NoPrivatePlace;
        case platform::FolderLock::Result::Locked:
        case platform::FolderLock::Result::Failed:
            break;
    }
    return RunFailure::FolderNotLocked;
}

// The job's own entry names in the current folder that may stand in the way of the result:
// a stale result, and stale files from runs of older versions, which worked in the folder itself.
// Only this user's: in a shared folder, another user's file of such a name is theirs to keep.
void RemoveOwnStaleFiles(const platform::Folder& current) {
    for (const char* name : {ZIP_NAME, UNPACKED_NAME, RESULT_NAME}) current.RemoveOwnFile(name);
}

// Unpacks the saved archive in the staging folder and takes only the S-parameter file out of it,
// as the result. 7-Zip runs in the staging folder and is given only fixed names there, so no
// character of any folder's name reaches it. Prints one "Error: " line for the step that failed.
bool UnpackResult(const platform::Folder& current, const StagingFolder& staging) {
    // A folder that 7-Zip makes; whatever it holds goes with the staging folder.
    const QString unpackedDir = QStringLiteral("unpacked");
    // The tool directory is the current folder: on Windows, where 7z.exe is expected beside the
    // data; elsewhere it is not looked at.
    const QString currentPath = QString::fromStdString(current.Path());
    CZipTool zipTool(currentPath, currentPath, false, false);
    zipTool.SetWorkingFolder(staging.Path());
    zipTool.SetCancelCheck([] { return InterruptSignal() != 0; });
    bool noSevenZip = false;
    zipTool.SetRunObserver([&noSevenZip](const SevenZipRun& run) {
        noSevenZip = run.program.isEmpty();
        DiagnoseSevenZipRun(run);
    });
    // The archive is judged by its own central directory before 7-Zip runs, and 7-Zip then
    // writes the one entry judged, under the file-size limit: an archive of kilobytes can describe
    // terabytes (entries sharing one compressed stream, entries whose data runs past the size
    // listed for them), and 7-Zip unpacks such data to its end, whatever its listing said.
    switch (zipTool.JudgeInWorkingFolder(QString::fromLatin1(ZIP_NAME),
                                         QString::fromLatin1(UNPACKED_NAME), MAX_UNPACKED_BYTES)) {
        case KeptEntry::Single:
            break;
        case KeptEntry::Missing:
            Report(RunFailure::NoResultInArchive);
            return false;
        case KeptEntry::Ambiguous:
            Report(RunFailure::ResultAmbiguous);
            return false;
        case KeptEntry::TooLarge:
            Report(RunFailure::UnpackTooLarge);
            return false;
        case KeptEntry::Unreadable:
            Report(RunFailure::UnpackFailed);
            return false;
    }
    zipTool.SetFileSizeLimit(MAX_UNPACKED_BYTES);
    if (!zipTool.ExtractOneInWorkingFolder(QString::fromLatin1(ZIP_NAME),
                                           QString::fromLatin1(UNPACKED_NAME), unpackedDir)) {
        Report(RunFailure::UnpackFailed);
        if (noSevenZip && !platform::DiagnosticsEnabled())
            std::fprintf(stderr, "px-k31a-read: %s\n", NO_SEVEN_ZIP);
        return false;
    }
    // Looked at through the handles, never by a path: what 7-Zip wrote, not what a link leads to.
    const std::string unpackedDirName = unpackedDir.toStdString();
    const platform::Folder unpackedFolder = staging.Handle().OpenChild(unpackedDirName);
    if (!unpackedFolder.IsOpen()) {
        Report(staging.Handle().KindOf(unpackedDirName) == platform::Folder::EntryKind::None
                   ? RunFailure::NoResultInArchive
                   : RunFailure::RenameFailed);
        return false;
    }
    switch (unpackedFolder.KindOf(UNPACKED_NAME)) {
        case platform::Folder::EntryKind::RegularFile:
            break;
        case platform::Folder::EntryKind::None:
            Report(RunFailure::NoResultInArchive);
            return false;
        // A link would hand the user whatever it points to; a folder or device is no result.
        case platform::Folder::EntryKind::SubFolder:
        case platform::Folder::EntryKind::Link:
        case platform::Folder::EntryKind::Other:
            Report(RunFailure::ResultNotRegular);
            return false;
    }
    // Anything at the result's name now is not ours (the job removed it before it started), so
    // the move refuses to replace it.
    if (InterruptSignal() != 0 ||
        !unpackedFolder.MoveRegularFileTo(UNPACKED_NAME, current, RESULT_NAME)) {
        Report(RunFailure::RenameFailed);
        return false;
    }
    return true;
}

// Saves the device's archive in the staging folder (no other user can put a link at its name
// there) and takes the result out of it.
bool SaveAndUnpack(TqUsb::CUsbDevice& connection, const platform::Folder& current,
                   const StagingFolder& staging) {
    const std::u16string zipPath =
        staging.Handle().ChildPath(QString::fromLatin1(ZIP_NAME).toStdU16String());
    TqUsb::CMemoryFormat memoryFormat;
    const TqUsb::SaveOutcome saved =
        TqUsb::SaveAndExplain(memoryFormat, REGION_ARCHIVE, connection, zipPath);
    if (saved.cause != TqUsb::SaveCause::Saved) {
        FailureDetails details;
        const RunFailure failure = SaveFailure(saved, &details);
        Report(failure, details);
        return false;
    }
    return UnpackResult(current, staging);
}

bool RunJob(TqUsb::CUsbDevice& connection, const platform::Folder& current) {
    if (InterruptSignal() != 0) return false;
    // A config.ini here is the user's: the archive's own stays in the staging folder.
    RemoveOwnStaleFiles(current);

    StagingFolder staging;
    if (const DWORD error = staging.Create(current)) {
        Report(StagingFailure(error));
        return false;
    }
    staging.RemoveLeftoversBesideIt(current);
    const bool produced = SaveAndUnpack(connection, current, staging);
    // The result stands either way; the next run here removes a folder that stayed.
    if (staging.Remove() != ERROR_SUCCESS)
        std::fputs("px-k31a-read: could not remove its staging folder in the current folder.\n",
                   stderr);
    return produced;
}

}  // namespace

// Holds only the back pointer, which nothing reads: the private block keeps the class's layout
// fixed should state be added.
struct CLevelCorrReader::Private {
    CLevelCorrReader* q;
};

CLevelCorrReader::CLevelCorrReader() : d(new Private{this}) {}

CLevelCorrReader::~CLevelCorrReader() { d->q = nullptr; }

bool CLevelCorrReader::Run(const std::u16string& devicePath) {
    failureReported = false;
    // Ctrl-C and the like now end the run through its own cleanup, below.
    platform::CatchConsoleControlEvents();
    // A run that runs out of files midway can only end with whatever step failed first.
    std::uint32_t fileLimit = 0;
    if (!platform::EnsureOpenFileLimit(MIN_OPEN_FILES, &fileLimit)) {
        FailureDetails details;
        details.fileLimit = fileLimit;
        Report(RunFailure::TooFewFiles, details);
        return false;
    }
    const platform::Folder current = platform::Folder::Current();
    // Before anything else: a second run of this user in this folder must not even open the
    // device.
    platform::FolderLock lock;
    const platform::FolderLock::Result locked =
        current.IsOpen() ? lock.Acquire(current) : platform::FolderLock::Result::Failed;
    if (locked != platform::FolderLock::Result::Locked) {
        Report(LockFailure(locked));
        return false;
    }

    TqUsb::CUsbDevice& connection = Connection();
    bool produced = false;
    const std::int32_t opened = OpenChosenDevice(connection, devicePath);
    if (opened != 0) {
        deviceCount = 0;
        Report(RunFailure::DeviceNotFound);
        std::fputs(OpenFailureHint(opened).c_str(), stderr);
    } else {
        deviceCount = CountChosenDevices(devicePath);
        if (deviceCount == 1 && !current.StillHasName()) {
            // A folder removed under the running process still opens as "." but has no name:
            // nothing saved in it would ever be found. Asked of the held folder, not of a path,
            // which a folder deeper than a path may be long does not have.
            Report(RunFailure::FolderGone);
        } else if (deviceCount == 1) {
            produced = RunJob(connection, current);
        } else if (deviceCount == 0) {
            Report(RunFailure::Disconnected);
        } else {
            FailureDetails details;
            details.devices = deviceCount;
            Report(RunFailure::SeveralDevices, details);
        }
    }

    if (deviceCount != 0) connection.Close();
    // An interrupt that no step reported (it came between them) is said all the same.
    if (!produced && InterruptSignal() != 0) Report(RunFailure::Interrupted);
    return produced;
}

int CLevelCorrReader::FailureExitCode() {
    // As a shell reports a process that a signal ended.
    return InterruptSignal() != 0 ? 128 + InterruptSignal() : 1;
}
