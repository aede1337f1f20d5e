// One run per folder: a second lock on the same folder is refused at once, on Linux and on
// Windows alike, where the process's own handle on its current folder must not count as one;
// the lock leaves nothing in the folder.

#include <gtest/gtest.h>

#include <QDir>

#include "platform/services/folders.h"
#include "tests/support/temp_dir.h"
#ifndef _WIN32
#include "tests/support/test_seams.h"
#endif

namespace {

using platform::FolderLock;

class FolderLockTest : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(folder.Made()) << folder.Error();
#ifndef _WIN32
        // The lock files go where this test says, not into the user's own folder.
        ASSERT_TRUE(locks.Made()) << locks.Error();
        platform::SetMutexDirectoryForTesting(locks.QPath().toStdString());
#endif
    }
#ifndef _WIN32
    void TearDown() override { platform::SetMutexDirectoryForTesting(""); }
#endif

    bool Empty(const QString& path) const {
        return QDir(path).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden |
                                  QDir::System);
    }

    pxtest::TempDir folder;
    pxtest::TempDir locks;
};

TEST_F(FolderLockTest, OneHolderAtATimeAndNothingLeftBehind) {
    const platform::Folder held = platform::Folder::Open(folder.QPath().toStdString());
    ASSERT_TRUE(held.IsOpen());
    {
        FolderLock first;
        ASSERT_EQ(first.Acquire(held), FolderLock::Result::Locked);
        // A second holder with a handle of its own on the folder, as a second run has.
        const platform::Folder again = platform::Folder::Open(folder.QPath().toStdString());
        FolderLock second;
        EXPECT_EQ(second.Acquire(again), FolderLock::Result::Busy);
        EXPECT_TRUE(Empty(folder.QPath()));
    }
#ifndef _WIN32
    EXPECT_TRUE(Empty(locks.QPath())) << "the lock file outlived its lock";
#endif
    FolderLock next;
    EXPECT_EQ(next.Acquire(held), FolderLock::Result::Locked);
}

TEST_F(FolderLockTest, AFolderThatIsNotOpenIsNotLocked) {
    FolderLock lock;
    EXPECT_EQ(lock.Acquire(platform::Folder()), FolderLock::Result::Failed);
}

}  // namespace
