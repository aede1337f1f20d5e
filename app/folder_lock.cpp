#include "app/folder_lock.h"

FolderLock::Result FolderLock::Acquire() {
    // Share mode 0 on the folder: a second run's open meets the lock at once.
    folder = platform::ScopedHandle(CreateFileA(".", GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                                FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (folder) return Result::Locked;
    return GetLastError() == ERROR_SHARING_VIOLATION ? Result::Busy : Result::Failed;
}
