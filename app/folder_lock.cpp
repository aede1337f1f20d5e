#include "app/folder_lock.h"

FolderLock::Result FolderLock::Acquire() {
    // Opened to add files and sharing only reading: a second run's open meets the lock at
    // once. Sharing reading lets the process's own handle on its current directory (and any
    // other process's, and a file browser's) stay, where a share mode of 0 would refuse the
    // lock on Windows for that handle alone.
    folder =
        platform::ScopedHandle(CreateFileA(".", FILE_WRITE_DATA, FILE_SHARE_READ, nullptr,
                                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (folder) return Result::Locked;
    return GetLastError() == ERROR_SHARING_VIOLATION ? Result::Busy : Result::Failed;
}
