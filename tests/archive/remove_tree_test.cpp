// RemoveTree by path: the forms of path that reach the folder walk (absolute, relative, with a
// trailing separator), and what it refuses, changing nothing. The walk itself (trees of every
// shape, links, swaps, failures) is the folder layer's, tested with it.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include "archive/zip_tool.h"
#include "tests/archive/archive_sandbox.h"

namespace {

using RemoveTree = ArchiveSandbox;

// A small tree: a file, a read-only file and a folder with a file, beside a file that stays.
void MakeSmallTree(const QString& tree) {
    MakeDirs(tree + "/sub");
    WriteFile(tree + "/f", "f");
    WriteFile(tree + "/sub/g", "g");
    WriteFile(tree + "/read-only", "r");
    ASSERT_TRUE(QFile::setPermissions(tree + "/read-only", QFileDevice::ReadOwner));
}

TEST_F(RemoveTree, EveryFormOfPathReachesTheWalk) {
    for (const char* argument : {"@/work/tree", "work/tree", "@/work/tree/", "@//work//tree",
                                 "@/work/./tree", "@/outside/../work/tree"}) {
        SCOPED_TRACE(argument);
        MakeSmallTree(At("work/tree"));
        WriteFile(At("work/beside"), "stays");

        EXPECT_TRUE(CZipTool(root, root, false, false).RemoveTree(Expand(argument)));

        EXPECT_EQ(ListInFileSystemOrder(At("work")), QStringList{"beside"});
        // Clean up after a failure so the next case starts from an empty work/.
        QDir(At("work/tree")).removeRecursively();
    }
}

TEST_F(RemoveTree, RefusesWhatIsNoDirectoryAndChangesNothing) {
    MakeDirs(At("work/current"));
    WriteFile(At("work/current/stays.txt"), "stays");
    WriteFile(At("work/file.txt"), "a file");
    ASSERT_TRUE(QFile::link(At("outside/dir"), At("work/link-to-dir")));
    ASSERT_TRUE(QDir::setCurrent(At("work/current")));
    const auto before = SnapshotTree(At("work"));

    for (const char* argument : {"@/work/missing", "@/work/file.txt", "@/work/link-to-dir",
                                 "@/work/link-to-dir/", "@\\work\\current", "", ".", ".."}) {
        SCOPED_TRACE(argument);
        EXPECT_FALSE(CZipTool(root, root, false, false).RemoveTree(Expand(argument)));
        EXPECT_EQ(SnapshotTree(At("work")), before);
    }
}

}  // namespace
