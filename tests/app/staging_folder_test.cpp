// The staging folder sweeps only what a run of this user left: folders of exactly its name form,
// this user's, private and marked. Run as an ordinary user, where owners and modes are checked.

#include "app/staging_folder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "tests/support/ordinary_user.h"
#include "tests/support/temp_dir.h"

namespace {

const char RUN_MARK[] = ".px-k31a-read-run";

struct Leftover {
    const char* name;
    mode_t mode;
    bool marked;
    bool theirs;  // another user's (needs root to make)
    bool swept;
};

// One row that is a run's leftover, beside lookalikes that each miss one of its marks.
const Leftover LEFTOVERS[] = {
    {".px-k31a-read.AbC123", 0700, true, false, true},
    {".px-k31a-read.AbC1234", 0700, true, false, false},  // a seventh letter
    {".px-k31a-read.AbC12", 0700, true, false, false},    // a letter short
    {"x.px-k31a-read.AbC123", 0700, true, false, false},
    {".px-k31a-read.AbC12-", 0700, true, false, false},
    {".px-k31a-read.OpenTo", 0755, true, false, false},  // open to others
    {".px-k31a-read.NoMark", 0700, false, false, false},
    {".px-k31a-read.Theirs", 0700, true, true, false},
    {"link-target", 0700, true, false, false},  // a run's folder, behind the link below
};

bool Exists(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

TEST(StagingFolder, SweepsOnlyWhatARunOfThisUserLeft) {
    pxtest::TempDir temp;
    ASSERT_TRUE(temp.Made()) << temp.Error();
    const std::string root = temp.Path().string();
    ASSERT_EQ(::chmod(root.c_str(), 0755), 0);
    const std::string folder = root + "/measurement";
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    ASSERT_TRUE(pxtest::GiveToOrdinaryUser(folder));
    for (const Leftover& row : LEFTOVERS) {
        if (row.theirs && !pxtest::IsRoot()) {
            continue;
        }
        const std::string path = folder + "/" + row.name;
        ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
        if (row.marked) {
            const int mark = ::open((path + "/" + RUN_MARK).c_str(), O_CREAT | O_WRONLY, 0600);
            ASSERT_GE(mark, 0);
            ::close(mark);
        }
        if (!row.theirs) {
            ASSERT_TRUE(pxtest::GiveToOrdinaryUser(path));
            if (row.marked) {
                ASSERT_TRUE(pxtest::GiveToOrdinaryUser(path + "/" + RUN_MARK));
            }
        } else {
            ASSERT_EQ(::lchown(path.c_str(), 0, 0), 0);
        }
        ASSERT_EQ(::chmod(path.c_str(), row.mode), 0);
    }
    // A link to a run's own folder is no leftover: neither it nor what it leads to goes.
    ASSERT_EQ(::symlink("link-target", (folder + "/.px-k31a-read.LnK123").c_str()), 0);
    ASSERT_EQ(::lchown((folder + "/.px-k31a-read.LnK123").c_str(), pxtest::OrdinaryUid(),
                       pxtest::OrdinaryGid()),
              0);

    const std::string found = pxtest::AsOrdinaryUser([&] {
        const platform::Folder parent = platform::Folder::Open(folder);
        StagingFolder staging;
        if (const DWORD error = staging.Create(parent)) return "not made: " + std::to_string(error);
        staging.RemoveLeftoversBesideIt(parent);
        if (const DWORD error = staging.Remove()) return "not removed: " + std::to_string(error);
        return std::string();
    });
    EXPECT_EQ(found, "");

    for (const Leftover& row : LEFTOVERS) {
        SCOPED_TRACE(row.name);
        if (row.theirs && !pxtest::IsRoot()) continue;
        EXPECT_EQ(Exists(folder + "/" + row.name), !row.swept);
    }
    EXPECT_TRUE(Exists(folder + "/.px-k31a-read.LnK123"));
}

}  // namespace
