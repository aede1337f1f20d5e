// A current folder deeper than a path may be long (PATH_MAX): the system gives no path for it,
// yet it exists, and the run takes it for what it is, not for a removed folder (which
// RunEndToEndGoneFolder refuses).

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/sim_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tool_launcher.h"

namespace {

// A chain of folders below `top`, each reached from the one above by its descriptor, so that no
// call takes the whole path; removed again from the bottom up.
class DeepFolder {
  public:
    DeepFolder(const std::string& top, const std::string& levelName, int levels) : name(levelName) {
        int above = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        for (int level = 0; level < levels && above >= 0; ++level) {
            folders.push_back(above);
            if (::mkdirat(above, name.c_str(), 0700) != 0) return;
            above = ::openat(above, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }
        if (above >= 0) folders.push_back(above);
    }
    ~DeepFolder() {
        for (std::size_t level = folders.size(); level-- > 0;) {
            if (level + 1 == folders.size()) {
                for (const std::string& entry : Entries(folders[level]))
                    ::unlinkat(folders[level], entry.c_str(), 0);
            } else {
                ::unlinkat(folders[level], name.c_str(), AT_REMOVEDIR);
            }
            ::close(folders[level]);
        }
    }
    DeepFolder(const DeepFolder&) = delete;
    DeepFolder& operator=(const DeepFolder&) = delete;

    bool Made(int levels) const { return folders.size() == static_cast<std::size_t>(levels) + 1; }
    int Bottom() const { return folders.back(); }
    // The names in the folder at `level` (0: the top).
    std::vector<std::string> EntriesAt(std::size_t level) const { return Entries(folders[level]); }

    static std::vector<std::string> Entries(int folder) {
        std::vector<std::string> names;
        DIR* listing = ::fdopendir(::dup(folder));
        if (listing == nullptr) return names;
        ::rewinddir(listing);
        while (const dirent* entry = ::readdir(listing)) {
            const std::string entryName = entry->d_name;
            if (entryName != "." && entryName != "..") names.push_back(entryName);
        }
        ::closedir(listing);
        return names;
    }

  private:
    std::string name;
    std::vector<int> folders;
};

TEST(RunEndToEndDeepFolder, ACurrentFolderDeeperThanAPathMayBeIsNotTakenForGone) {
    constexpr int LEVELS = 24;
    const std::string levelName(200, 'd');
    static_assert(LEVELS * 201 > PATH_MAX, "the folder must lie deeper than a path may be long");
    pxtest::TempDir around;
    ASSERT_TRUE(around.Made()) << around.Error();
    pxtest::SimProcess sim(PX_SIM_BINARY, {"--region0", PX_SAMPLE_ZIP});
    ASSERT_TRUE(sim.Ready()) << sim.Error();
    const DeepFolder deep(around.Path().string(), levelName, LEVELS);
    ASSERT_TRUE(deep.Made(LEVELS));

    pxtest::ToolOptions options;
    options.folder = around.QPath();
    options.usbipServers = sim.UsbipServers();
    // Down one name at a time: bash's cd goes on by relative steps where the whole path is too
    // long for the system (dash's does not).
    std::string steps;
    for (int level = 0; level < LEVELS; ++level) steps += "cd " + levelName + " && ";
    options.through = {"/bin/bash", "-c", steps + "exec \"$@\"", "bash"};
    const pxtest::ToolResult run = pxtest::RunTool(PX_READ_BINARY, options);
    ASSERT_TRUE(run.ended);

    // The tool takes the folder for what it is. 7zz then cannot open the archive there (it makes
    // its paths whole through the current folder's path) and says so; a 7-Zip that works by
    // relative paths unpacks it. Either way nothing else stays.
    std::vector<std::string> left;
    if (run.exitCode == 0) {
        EXPECT_EQ(run.out, "PX-K31A.s2p in current folder");
        left = {"PX-K31A.s2p"};
    } else {
        EXPECT_EQ(run.out, "Error: Could not unpack PX-K31A.zip with 7-Zip.\n");
        EXPECT_EQ(run.exitCode, 1);
    }
    for (std::size_t level = 0; level < LEVELS; ++level)
        EXPECT_EQ(deep.EntriesAt(level), std::vector<std::string>{levelName}) << level;
    EXPECT_EQ(DeepFolder::Entries(deep.Bottom()), left);
}

}  // namespace
