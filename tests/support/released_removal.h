#pragma once
// Removing a test's temporary folder after programs ran in it. A program holds its current
// folder open until it is gone, and under Wine that is a moment after its end was reported, so
// the removal is tried again for a while (bounded) instead of leaving the folder behind.

#include <QThread>

#include "tests/support/temp_dir.h"

namespace pxtest {

// True when the folder and everything in it are gone, within about a second.
inline bool RemoveOnceReleased(TempDir& dir) {
    constexpr int ATTEMPTS = 50;
    constexpr unsigned long RETRY_MS = 20;
    for (int attempt = 1; !dir.Remove(); ++attempt) {
        if (attempt == ATTEMPTS) return false;
        QThread::msleep(RETRY_MS);
    }
    return true;
}

}  // namespace pxtest
