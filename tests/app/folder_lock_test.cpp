// One run per folder: a second lock on the same folder is refused at once, on Linux and on
// Windows alike, where the process's own handle on its current folder must not count as one.

#include "app/folder_lock.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QTemporaryDir>

namespace {

class FolderLockTest : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(folder.isValid());
        previous = QDir::currentPath();
        ASSERT_TRUE(QDir::setCurrent(folder.path()));
    }
    void TearDown() override { QDir::setCurrent(previous); }

    QTemporaryDir folder;
    QString previous;
};

TEST_F(FolderLockTest, OneHolderAtATimeAndNothingLeftInTheFolder) {
    {
        FolderLock first;
        ASSERT_EQ(first.Acquire(), FolderLock::Result::Locked);
        FolderLock second;
        EXPECT_EQ(second.Acquire(), FolderLock::Result::Busy);
        // The lock lives in the open folder itself: no file is made for it.
        EXPECT_TRUE(QDir(folder.path()).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot |
                                                QDir::Hidden | QDir::System));
    }
    FolderLock next;
    EXPECT_EQ(next.Acquire(), FolderLock::Result::Locked);
}

}  // namespace
