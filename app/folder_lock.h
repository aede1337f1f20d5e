#pragma once
// One run per folder: an advisory lock on the current directory itself, held while the
// object lives. No file is created for it, and it goes with the process, however that ends.

#include "platform/handle_owners.h"

class FolderLock {
  public:
    enum class Result { Locked, Busy, Failed };

    // Locks the process's current directory without waiting.
    Result Acquire();

  private:
    platform::ScopedHandle folder{nullptr};
};
