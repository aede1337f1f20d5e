// Extract's move-aside, restore and in-place cases, with the recording stand-in for 7-Zip.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <ostream>

#include "archive/zip_tool.h"
#include "tests/archive/archive_sandbox.h"

namespace {

// How the target path is set up before the call: whether it exists, whether it is reached through
// a symlink or a "..", and where the current directory sits relative to it; each value picks
// branches in the setup below.
enum class Target {
    Missing,
    Existing,
    ExistingThroughMissingDir,  // named "work/missing/../target"
    IsCurrentDir,
    HoldsCurrentDir,
    BesideCurrentDir,  // the current directory is "work/target2", a name that extends the target's
    LinkToDir
};
enum class Child { Succeeds, FailsAfterWriting, Missing };
// What the target must hold afterwards. Original means it equals the snapshot taken before the
// call; OriginalPlusWritten allows only WRITTEN on top of that; WrittenOnly means WRITTEN alone;
// Absent means nothing exists at the path.
enum class After { Absent, Original, OriginalPlusWritten, WrittenOnly };

// One row of the table; result is what Extract must return.
struct ExtractCase {
    const char* label;
    Target target;
    bool userBackup;  // "<target>.BackUp" exists before the call
    Child child;
    bool result;
    After targetAfter;
};

const ExtractCase EXTRACT_CASES[] = {
    {"missing_program_puts_target_back", Target::Existing, false, Child::Missing, false,
     After::Original},
    {"failing_child_output_removed_target_back", Target::Existing, false, Child::FailsAfterWriting,
     false, After::Original},
    {"success_drops_moved_aside_target", Target::Existing, false, Child::Succeeds, true,
     After::WrittenOnly},
    {"new_target_on_success", Target::Missing, false, Child::Succeeds, true, After::WrittenOnly},
    {"new_target_removed_on_failure", Target::Missing, false, Child::FailsAfterWriting, false,
     After::Absent},
    {"new_target_missing_program", Target::Missing, false, Child::Missing, false, After::Absent},
    {"user_backup_stays_on_success", Target::Existing, true, Child::Succeeds, true,
     After::OriginalPlusWritten},
    {"user_backup_stays_target_left_as_child_left_it", Target::Existing, true,
     Child::FailsAfterWriting, false, After::OriginalPlusWritten},
    {"user_backup_not_moved_onto_new_target", Target::Missing, true, Child::FailsAfterWriting,
     false, After::Absent},
    // Resolved to the one existing target, which is then moved aside and put back.
    {"existing_target_named_through_missing_dir_put_back", Target::ExistingThroughMissingDir, false,
     Child::FailsAfterWriting, false, After::Original},
    {"current_dir_unpacked_in_place", Target::IsCurrentDir, false, Child::Succeeds, true,
     After::OriginalPlusWritten},
    {"current_dir_kept_on_failure", Target::IsCurrentDir, false, Child::FailsAfterWriting, false,
     After::OriginalPlusWritten},
    {"current_dir_missing_program", Target::IsCurrentDir, false, Child::Missing, false,
     After::Original},
    {"dir_holding_current_dir_unpacked_in_place", Target::HoldsCurrentDir, false, Child::Succeeds,
     true, After::OriginalPlusWritten},
    {"dir_holding_current_dir_kept_on_failure", Target::HoldsCurrentDir, false,
     Child::FailsAfterWriting, false, After::OriginalPlusWritten},
    // A sibling whose name merely starts with the target's name does not hold the target.
    {"dir_beside_current_dir_moved_aside", Target::BesideCurrentDir, false, Child::Succeeds, true,
     After::WrittenOnly},
    {"dir_beside_current_dir_put_back_on_failure", Target::BesideCurrentDir, false,
     Child::FailsAfterWriting, false, After::Original},
    // The link is resolved: the folder it names is moved aside and replaced, the link stays.
    {"link_to_dir_replaces_what_it_names", Target::LinkToDir, false, Child::Succeeds, true,
     After::WrittenOnly},
    {"link_to_dir_puts_what_it_names_back", Target::LinkToDir, false, Child::FailsAfterWriting,
     false, After::Original},
};

const char* const WRITTEN = "unpacked.txt";
const QByteArray WRITTEN_CONTENT = "written by the child\n";

// Names the row in failure messages instead of dumping its bytes.
void PrintTo(const ExtractCase& c, std::ostream* os) { *os << c.label; }

class ExtractTarget : public ArchiveSandbox, public testing::WithParamInterface<ExtractCase> {
  protected:
    // The tree holds a dotfile and a subfolder, so a move-aside or put-back that drops either
    // shows up in the snapshot comparisons.
    void MakeOriginal(const QString& dir) {
        MakeDirs(dir + "/sub");
        WriteFile(dir + "/a.txt", "original a\n");
        WriteFile(dir + "/.hidden", "original hidden\n");
        WriteFile(dir + "/sub/b.txt", "original b\n");
    }
};

TEST_P(ExtractTarget, LeavesTargetAndBackupAsExpected) {
    const ExtractCase& c = GetParam();
    const QString target = At("work/target");
    // The name Extract's move-aside would use, so a user folder of that name must survive every
    // row.
    const QString backup = target + ".BackUp";
    // What work/ holds afterwards, apart from the target itself.
    QSet<QString> workAfter;

    // Missing creates nothing. LinkToDir builds the tree in work/real and makes the target a
    // symlink to it, so "real" is expected in work/ afterwards. Every other kind builds the tree
    // at the target itself.
    switch (c.target) {
        case Target::Missing:
            break;
        case Target::LinkToDir:
            MakeOriginal(At("work/real"));
            ASSERT_TRUE(QFile::link(At("work/real"), target));
            workAfter << "real";
            break;
        default:
            MakeOriginal(target);
            break;
    }
    // The user's backup is made before the call, so its snapshot shows whether Extract touched it.
    if (c.userBackup) {
        MakeDirs(backup);
        WriteFile(backup + "/mine.txt", "the user's own\n");
        workAfter << "target.BackUp";
    }
    // IsCurrentDir enters the target, HoldsCurrentDir enters its subfolder, and BesideCurrentDir
    // enters the sibling "work/target2", which is then expected in work/.
    if (c.target == Target::IsCurrentDir) {
        ASSERT_TRUE(QDir::setCurrent(target));
    } else if (c.target == Target::HoldsCurrentDir) {
        ASSERT_TRUE(QDir::setCurrent(target + "/sub"));
    } else if (c.target == Target::BesideCurrentDir) {
        MakeDirs(target + "2");
        ASSERT_TRUE(QDir::setCurrent(target + "2"));
        workAfter << "target2";
    }
    // Recorded after the directory change, so the check after the call shows that Extract left the
    // current directory where the row put it.
    const QString currentBefore = QDir::currentPath();
    // Taken after all setup; for a Missing target, or when no user backup exists, these snapshot
    // an absent path.
    const auto originalTree = SnapshotTree(target);
    const auto backupTree = SnapshotTree(backup);

    QString toolDir = At("tools");
    // The same folder is passed as both tool folders, and 7-Zip is looked for only in "nopath".
    if (c.child == Child::Missing) {
        toolDir = At("nopath");
        SevenZipFrom(At("nopath"));
    } else {
        SetChildWrites(WRITTEN);
        SetChildExit(c.child == Child::Succeeds ? "0" : "2");
    }

    // Only this kind passes a path with ".."; "work/missing" is never created, so the argument
    // names work/target only once ".." is resolved.
    const QString targetArgument =
        c.target == Target::ExistingThroughMissingDir ? At("work/missing/../target") : target;
    const CZipTool tool(toolDir, toolDir, false, false);
    EXPECT_EQ(tool.Extract(At("work/archive.zip"), targetArgument), c.result);

    // In the IsCurrentDir and HoldsCurrentDir rows, the current directory lies inside the target,
    // so it must still exist and be unchanged after the call.
    EXPECT_EQ(QDir::currentPath(), currentBefore);
    EXPECT_TRUE(QFileInfo(QDir::currentPath()).isDir());
    // The link itself must remain a link; only the folder it names is replaced or restored.
    if (c.target == Target::LinkToDir) {
        EXPECT_TRUE(QFileInfo(target).isSymLink());
    }
    // Not const because OriginalPlusWritten removes WRITTEN before comparing with the original
    // snapshot.
    auto treeAfter = SnapshotTree(target);
    switch (c.targetAfter) {
        case After::Absent:
            EXPECT_FALSE(QFileInfo::exists(target));
            break;
        case After::Original:
            EXPECT_EQ(treeAfter, originalTree);
            break;
        case After::OriginalPlusWritten:
            EXPECT_EQ(ReadFile(target + "/" + WRITTEN), WRITTEN_CONTENT);
            treeAfter.remove(WRITTEN);
            EXPECT_EQ(treeAfter, originalTree);
            break;
        case After::WrittenOnly:
            EXPECT_EQ(ReadFile(target + "/" + WRITTEN), WRITTEN_CONTENT);
            EXPECT_EQ(treeAfter.keys(), QList<QString>{WRITTEN});
            break;
    }
    // Example: an Existing row with no user backup that ends in WrittenOnly expects work/ to hold
    // exactly {"target"}, so a leftover "target.BackUp" fails the last check.
    if (c.targetAfter != After::Absent) {
        workAfter << "target";
    }
    // When no user backup was made, both sides are snapshots of an absent path.
    EXPECT_EQ(SnapshotTree(backup), backupTree);
    const QStringList workNames = ListInFileSystemOrder(At("work"));
    // Compared as sets, so the order in which the file system lists entries does not matter.
    EXPECT_EQ(QSet<QString>(workNames.begin(), workNames.end()), workAfter);
}

// Each test is named after its row's label.
INSTANTIATE_TEST_SUITE_P(Runner, ExtractTarget, testing::ValuesIn(EXTRACT_CASES),
                         [](const testing::TestParamInfo<ExtractCase>& param) {
                             return std::string(param.param.label);
                         });

}  // namespace

namespace {

// ".." after a link leaves the link's target. The call must name that one entry for every
// step; the folder that the text names once ".." is read as text ("work/target") belongs to
// someone else and stays untouched, as does its ".BackUp" sibling.
TEST_F(ArchiveSandbox, DotDotThroughALinkNamesTheRealTargetThroughout) {
    struct Case {
        Child child;
        bool result;
        After realTarget;
    };
    const Case cases[] = {{Child::Succeeds, true, After::WrittenOnly},
                          {Child::FailsAfterWriting, false, After::Original}};
    // Both cases rebuild work/ from scratch because the loop's last step wipes it.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.result ? "child succeeds" : "child fails");
        MakeDirs(At("work/real/inner"));
        MakeDirs(At("work/real/target/sub"));
        WriteFile(At("work/real/target/a.txt"), "original a\n");
        WriteFile(At("work/real/target/sub/b.txt"), "original b\n");
        // "work/lnk/../target" reaches work/real/target when the link is followed, but work/target
        // when ".." is read as text; both are populated, so a step that used the wrong one would
        // show.
        ASSERT_TRUE(QFile::link(At("work/real/inner"), At("work/lnk")));
        MakeDirs(At("work/target"));
        WriteFile(At("work/target/unrelated.txt"), "someone else's\n");
        MakeDirs(At("work/target.BackUp"));
        WriteFile(At("work/target.BackUp/unrelated.txt"), "someone else's backup\n");
        const auto original = SnapshotTree(At("work/real/target"));
        const auto unrelated = SnapshotTree(At("work/target"));
        const auto unrelatedBackup = SnapshotTree(At("work/target.BackUp"));
        SetChildWrites(WRITTEN);
        SetChildExit(c.result ? "0" : "2");

        EXPECT_EQ(CZipTool(At("tools"), root, false, false)
                      .Extract(At("work/archive.zip"), At("work/lnk/../target")),
                  c.result);

        // The recorded argument at index 7 must be the output switch naming the folder reached
        // through the link.
        EXPECT_EQ(RecordedCommandLine().value(7).toStdString(),
                  ("-o" + At("work/real/target")).toStdString());
        if (c.realTarget == After::Original) {
            EXPECT_EQ(SnapshotTree(At("work/real/target")), original);
        } else {
            EXPECT_EQ(ListInFileSystemOrder(At("work/real/target")), QStringList{WRITTEN});
        }
        // No .BackUp may be left beside the real target either.
        EXPECT_FALSE(QFileInfo::exists(At("work/real/target.BackUp")));
        EXPECT_EQ(SnapshotTree(At("work/target")), unrelated);
        EXPECT_EQ(SnapshotTree(At("work/target.BackUp")), unrelatedBackup);
        // The wipe is needed because QFile::link fails when the link already exists.
        QDir(At("work")).removeRecursively();
        MakeDirs(At("work"));
    }
}

}  // namespace
