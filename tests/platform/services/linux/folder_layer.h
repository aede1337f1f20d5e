#pragma once
// What the folder layer's tests on Linux share: a fresh folder that the ordinary user may reach,
// the test's own folder for lock files, and small helpers on paths there.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/services/folders.h"
#include "tests/support/ordinary_user.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_seams.h"

namespace pxtest {

// What went wrong in a piece of a test that may run in another process, as text.
class Findings {
  public:
    void Check(bool ok, const std::string& what) {
        if (!ok) text += what + "\n";
    }
    std::string text;
};

inline bool Exists(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

inline struct stat StatOf(const std::string& path) {
    struct stat info {};
    ::lstat(path.c_str(), &info);
    return info;
}

inline bool WriteFile(const std::string& path, mode_t mode) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) return false;
    const bool written = ::write(fd, "x", 1) == 1;
    ::close(fd);
    return written && ::chmod(path.c_str(), mode) == 0;
}

// A fresh folder that the ordinary user may reach, and the test's own folder for lock files.
class FolderLayer : public testing::Test {
  public:
    void SetUp() override {
        ASSERT_TRUE(temp.Made()) << temp.Error();
        ASSERT_EQ(::chmod(Root().c_str(), 0755), 0);
        ASSERT_EQ(::mkdir(Locks().c_str(), 0700), 0);
        platform::SetMutexDirectoryForTesting(Locks());
    }
    void TearDown() override {
        platform::SetWalkObserverForTesting(nullptr);
        platform::SetMutexDirectoryForTesting("");
    }

    std::string Root() const { return temp.Path().string(); }
    std::string At(const std::string& relative) const { return Root() + "/" + relative; }
    std::string Locks() const { return At("locks"); }

    // A folder at `relative` with `mode`, owned by the ordinary user when `theirs`.
    void MakeFolder(const std::string& relative, mode_t mode, bool theirs, gid_t group = 0) {
        const std::string path = At(relative);
        ASSERT_EQ(::mkdir(path.c_str(), 0700), 0) << path;
        if (theirs) {
            ASSERT_TRUE(GiveToOrdinaryUser(path));
        }
        if (group != 0 && IsRoot()) {
            ASSERT_EQ(::lchown(path.c_str(), -1, group), 0);
        }
        ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    }

    TempDir temp;
};

}  // namespace pxtest
