// Removing a run's own folder on Windows while another program still holds it open without
// sharing its removal, as a program that worked in it does for a moment after its end.

#include <gtest/gtest.h>
#include <windows.h>

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <thread>

#include "platform/folders.h"

namespace {

struct HoldCase {
    const char* name;
    int releaseAfterMs;  // -1: held until the removal has given up
    bool removed;
};

TEST(FolderRemoveEmptyChild, WaitsBrieflyForAHolderToLetGo) {
    const HoldCase cases[] = {
        {"holder lets go after 200 ms", 200, true},
        {"holder keeps it", -1, false},
    };
    for (const HoldCase& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir sandbox;
        ASSERT_TRUE(sandbox.isValid());
        const QString previous = QDir::currentPath();
        ASSERT_TRUE(QDir::setCurrent(sandbox.path()));
        {
            const platform::Folder current = platform::Folder::Current();
            ASSERT_TRUE(current.IsOpen());
            platform::Folder child = current.CreatePrivateChild("staging");
            ASSERT_TRUE(child.IsOpen());
            const std::wstring childPath =
                QDir::toNativeSeparators(sandbox.filePath("staging")).toStdWString();
            // As a process's current folder is held: no sharing of deletion.
            HANDLE holder = CreateFileW(childPath.c_str(), FILE_LIST_DIRECTORY,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                        FILE_FLAG_BACKUP_SEMANTICS, nullptr);
            ASSERT_NE(holder, INVALID_HANDLE_VALUE) << GetLastError();
            std::thread release;
            if (c.releaseAfterMs >= 0) {
                release = std::thread([holder, ms = c.releaseAfterMs] {
                    Sleep(static_cast<DWORD>(ms));
                    CloseHandle(holder);
                });
            }

            const bool removed = current.RemoveEmptyChild("staging", child);
            const DWORD error = GetLastError();
            if (release.joinable()) {
                release.join();
            } else {
                CloseHandle(holder);
            }
            EXPECT_EQ(removed, c.removed);
            if (!c.removed) {
                EXPECT_EQ(error, static_cast<DWORD>(ERROR_SHARING_VIOLATION));
            }
            child = platform::Folder();
            EXPECT_EQ(QFileInfo::exists(sandbox.filePath("staging")), !c.removed);
        }
        ASSERT_TRUE(QDir::setCurrent(previous));
    }
}

}  // namespace
