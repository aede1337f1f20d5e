#pragma once
// The run's failures and the one line each prints: one table of every "Error: " line of a run,
// each saying what the user can do about it.

#include <cstdint>
#include <string>

#include "memory/save_cause.h"

// Every way a run can end without its file, in the order of the run's steps.
enum class RunFailure {
    TooFewFiles,      // the process may open too few files at once
    FolderBusy,       // another run of this user holds the folder
    FolderNotLocked,  // the folder or its lock file could not be opened
    NoRoomForLocks,   // the user's private place is full
    NoPrivatePlace,   // no private place, and the last resort's name is another user's
    DeviceNotFound,
    SeveralDevices,
    Disconnected,  // the device went between its open and the count
    FolderGone,    // the current folder was removed under the process
    NoPermission,  // the folder takes no new entries from this user
    DiskFull,
    StagingFolder,      // the private folder could not be made for another reason
    StagingNamesTaken,  // every name a staging folder may have is taken by another's entry
    NoArchive,
    ProtocolTooOld,
    VersionNotReported,
    StoppedAnswering,
    Unplugged,
    SaveFailed,  // any other failure of the save, with its status
    UnpackFailed,
    UnpackTooLarge,
    NoResultInArchive,
    ResultAmbiguous,  // more than one entry of the archive would be the result
    ResultNotRegular,
    RenameFailed,
    Interrupted,  // the user asked the run to end (Ctrl-C and the like)
};

// The numbers that some lines carry.
struct FailureDetails {
    std::int64_t devices = 0;     // SeveralDevices
    std::int32_t status = 0;      // VersionNotReported, SaveFailed
    std::int32_t version = 0;     // ProtocolTooOld
    std::uint32_t fileLimit = 0;  // TooFewFiles
    int signal = 0;               // Interrupted
};

// A run with one device opens about 20 files at once at its peak (the device, its host's own,
// the folders, 7-Zip's pipes); the rest is room for a few USB/IP servers.
constexpr std::uint32_t MIN_OPEN_FILES = 64;
// What the device's archive may unpack to: the level-correction file takes kilobytes.
constexpr std::uint64_t MAX_UNPACKED_BYTES = std::uint64_t{64} << 20;

// The "Error: " line, with its line end.
std::string FailureLine(RunFailure failure, const FailureDetails& details = {});

// The failure of a save that did not save, and its numbers; Interrupted for a cancelled one.
RunFailure SaveFailure(const TqUsb::SaveOutcome& outcome, FailureDetails* details);

// The failure of a staging folder that could not be made, from the error of the attempt: a
// folder that takes no new entries is named as such.
RunFailure StagingFailure(std::uint32_t error);

// A line for stderr that explains a failed open, or "" when there is nothing to add to
// "Error: Device not found.".
std::string OpenFailureHint(std::int32_t openStatus);
