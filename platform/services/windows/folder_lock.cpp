// The one-run-per-folder lock on Windows: a handle on the folder that adds files and shares
// only reading, so a second run's open meets it at once. Sharing reading lets the run's own
// handle on the folder (and any other process's, and a file browser's) stay.

#include <utility>

#include "platform/sdk/sdk.h"
#include "platform/services/folders.h"

namespace platform {

FolderLock::~FolderLock() { Release(); }

void FolderLock::Release() {
    if (handle != nullptr) CloseHandle(std::exchange(handle, nullptr));
}

FolderLock::Result FolderLock::Acquire(const Folder& folder) {
    Release();
    if (!folder.IsOpen()) return Result::Failed;
    HANDLE opened = CreateFileW(folder.path.c_str(), FILE_WRITE_DATA, FILE_SHARE_READ, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (opened == INVALID_HANDLE_VALUE)
        return GetLastError() == ERROR_SHARING_VIOLATION ? Result::Busy : Result::Failed;
    handle = opened;
    return Result::Locked;
}

}  // namespace platform
