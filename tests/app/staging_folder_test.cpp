// The staging folder: a few fixed names of this user's, probed one by one (never a listing of
// the user's folder); what a killed run of this user left at them is swept, anything else at them
// stays and only costs the run a name; entries that take every name give one clear error. Run as
// an ordinary user, where owners and modes are checked.

#include "app/staging_folder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "tests/support/ordinary_user.h"
#include "tests/support/temp_dir.h"

namespace {

bool Exists(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

// The ordinary user's name number `index`: the names the test plants are the ones its runs use.
std::string NameAt(int index) {
    return ".px-k31a-read." + std::to_string(pxtest::OrdinaryUid()) + "." + std::to_string(index);
}

class StagingFolderTest : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(temp.Made()) << temp.Error();
        ASSERT_EQ(::chmod(temp.Path().c_str(), 0755), 0);
        folder = temp.Path().string() + "/measurement";
        ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
        ASSERT_TRUE(pxtest::GiveToOrdinaryUser(folder));
    }

    // A folder at `name`, with a file in it, of the ordinary user's or (root only) another's.
    void PlantFolder(const std::string& name, mode_t mode, bool theirs) {
        const std::string path = folder + "/" + name;
        ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
        const int inside = ::open((path + "/PX-K31A.zip").c_str(), O_CREAT | O_WRONLY, 0600);
        ASSERT_GE(inside, 0);
        ::close(inside);
        if (theirs) {
            ASSERT_EQ(::chown(path.c_str(), 0, 0), 0);
        } else {
            ASSERT_TRUE(pxtest::GiveToOrdinaryUser(path + "/PX-K31A.zip"));
            ASSERT_TRUE(pxtest::GiveToOrdinaryUser(path));
        }
        ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    }

    // Runs `body` as the ordinary user with a staging folder made in the test's folder.
    std::string WithStaging(
        const std::function<std::string(StagingFolder&, const platform::Folder&)>& body) {
        return pxtest::AsOrdinaryUser([&] {
            const platform::Folder parent = platform::Folder::Open(folder);
            StagingFolder staging;
            if (const DWORD error = staging.Create(parent))
                return "not made: " + std::to_string(error);
            std::string found = body(staging, parent);
            if (const DWORD error = staging.Remove())
                found += "not removed: " + std::to_string(error) + "\n";
            return found;
        });
    }

    pxtest::TempDir temp;
    std::string folder;
};

TEST_F(StagingFolderTest, NamesAreTheUsersOwnAndNumbered) {
    EXPECT_EQ(StagingFolder::NameOf(0), ".px-k31a-read." + std::to_string(::geteuid()) + ".0");
    EXPECT_EQ(StagingFolder::NameOf(7), ".px-k31a-read." + std::to_string(::geteuid()) + ".7");
}

// Each name holds one kind of entry; the run takes the first free name and sweeps what its own
// killed runs left at the others.
TEST_F(StagingFolderTest, SweepsOnlyWhatARunOfThisUserLeft) {
    struct Row {
        int index;
        const char* what;  // "leftover", "open", "theirs", "file", "link"
        bool swept;
    };
    const Row rows[] = {
        {0, "leftover", true},
        {1, "open", false},    // the user's own, open to others: not one a run made
        {2, "theirs", false},  // another user's (root only)
        {3, "file", false},
        {4, "link", false},  // to a leftover of the user's, which stays too
    };
    for (const Row& row : rows) {
        const std::string kind = row.what;
        if (kind == "theirs" && !pxtest::IsRoot()) continue;
        const std::string path = folder + "/" + NameAt(row.index);
        if (kind == "leftover") PlantFolder(NameAt(row.index), 0700, false);
        if (kind == "open") PlantFolder(NameAt(row.index), 0755, false);
        if (kind == "theirs") PlantFolder(NameAt(row.index), 0700, true);
        if (kind == "file") {
            const int file = ::open(path.c_str(), O_CREAT | O_WRONLY, 0600);
            ASSERT_GE(file, 0);
            ::close(file);
            ASSERT_TRUE(pxtest::GiveToOrdinaryUser(path));
        }
        if (kind == "link") {
            PlantFolder("link-target", 0700, false);
            ASSERT_EQ(::symlink("link-target", path.c_str()), 0);
            ASSERT_EQ(::lchown(path.c_str(), pxtest::OrdinaryUid(), pxtest::OrdinaryGid()), 0);
        }
    }

    std::string made;
    const std::string found =
        WithStaging([&](StagingFolder& staging, const platform::Folder& parent) {
            staging.RemoveLeftoversBesideIt(parent);
            made = staging.Path().toStdString();
            return std::string();
        });
    EXPECT_EQ(found, "");

    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        if (std::string(row.what) == "theirs" && !pxtest::IsRoot()) continue;
        EXPECT_EQ(Exists(folder + "/" + NameAt(row.index)), !row.swept);
    }
    EXPECT_TRUE(Exists(folder + "/link-target/PX-K31A.zip"));
    // The run took the first name that was free when it came: the leftover's was not yet.
    EXPECT_FALSE(Exists(folder + "/" + NameAt(5))) << "its own folder outlived it";
}

// Every name taken: the user's own leftovers give theirs up; other entries at all of them give one
// clear error and stay as they were.
TEST_F(StagingFolderTest, EveryNameTaken) {
    for (const bool leftovers : {true, false}) {
        SCOPED_TRACE(leftovers ? "by the user's leftovers" : "by others' entries");
        for (int index = 0; index < StagingFolder::NAME_COUNT; ++index)
            PlantFolder(NameAt(index), leftovers ? 0700 : 0755, false);
        const std::string found = pxtest::AsOrdinaryUser([&] {
            const platform::Folder parent = platform::Folder::Open(folder);
            StagingFolder staging;
            const DWORD error = staging.Create(parent);
            if (leftovers && error != ERROR_SUCCESS) return "not made: " + std::to_string(error);
            if (!leftovers && error != ERROR_ALREADY_EXISTS)
                return "not refused: " + std::to_string(error);
            if (leftovers) staging.RemoveLeftoversBesideIt(parent);
            return std::string(staging.Remove() == ERROR_SUCCESS ? "" : "not removed");
        });
        EXPECT_EQ(found, "");
        for (int index = 0; index < StagingFolder::NAME_COUNT; ++index) {
            const std::string path = folder + "/" + NameAt(index);
            EXPECT_EQ(Exists(path), !leftovers) << path;
            if (!leftovers) {
                EXPECT_TRUE(Exists(path + "/PX-K31A.zip")) << path;
                ASSERT_EQ(::chmod(path.c_str(), 0700), 0);
                ASSERT_EQ(::unlink((path + "/PX-K31A.zip").c_str()), 0);
                ASSERT_EQ(::rmdir(path.c_str()), 0);
            }
        }
    }
}

}  // namespace
