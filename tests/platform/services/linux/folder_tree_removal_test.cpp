// The removal of a tree, the walk behind Folder::RemoveChildTree: trees of every shape (unreadable,
// unwritable, deep, with links anywhere), names swapped under the walk, and where a walk that
// meets an entry it cannot remove stops. Every row about owners or modes also runs as an
// ordinary user: root passes every permission check.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <stdio.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/services/folders.h"
#include "tests/platform/services/linux/folder_layer.h"
#include "tests/support/child_process.h"
#include "tests/support/mount_namespace.h"
#include "tests/support/ordinary_user.h"
#include "tests/support/rlimit_scope.h"
#include "tests/support/tree_snapshot.h"

namespace {

using platform::Folder;
using platform::WalkStep;
using pxtest::Exists;
using pxtest::Findings;
using pxtest::FolderLayer;
using pxtest::StatOf;
using pxtest::WriteFile;

// A tree as archives and users leave them: folders without read, write or execute permission,
// read-only files, links out of the tree, and a depth beyond the descriptors a process holds.
// The ordinary user removes it whole, and nothing behind a link changes.
TEST_F(FolderLayer, RemovesTreesThatTheirOwnerCannotListOrChange) {
    MakeFolder("outside", 0755, true);
    const std::string outside = At("outside");
    MakeFolder("work", 0755, true);
    const std::string work = At("work");
    const std::string found = pxtest::AsOrdinaryUser([&] {
        Findings findings;
        WriteFile(outside + "/kept", 0600);
        ::mkdir((work + "/top").c_str(), 0700);
        for (const char* folder : {"/top/no-access", "/top/no-access-full", "/top/read-only",
                                   "/top/read-only/inner", "/top/no-access-full/inner"})
            ::mkdir((work + folder).c_str(), 0700);
        WriteFile(work + "/top/no-access-full/file", 0400);
        WriteFile(work + "/top/read-only/file", 0000);
        EXPECT_EQ(::symlink(outside.c_str(), (work + "/top/link-to-folder").c_str()), 0);
        EXPECT_EQ(::symlink((outside + "/kept").c_str(), (work + "/top/link-to-file").c_str()), 0);
        std::string deep = work + "/top/deep";
        for (int i = 0; i < 1000; ++i) {
            ::mkdir(deep.c_str(), 0700);
            deep += "/d";
        }
        WriteFile(deep + "-leaf", 0400);
        ::chmod((work + "/top/no-access").c_str(), 0000);
        ::chmod((work + "/top/no-access-full/inner").c_str(), 0000);
        ::chmod((work + "/top/no-access-full").c_str(), 0000);
        ::chmod((work + "/top/read-only/inner").c_str(), 0500);
        ::chmod((work + "/top/read-only").c_str(), 0500);

        DWORD removed = ERROR_SUCCESS;
        {
            const pxtest::RlimitScope few(RLIMIT_NOFILE, 64);
            findings.Check(few.Set(), "no limit");
            removed = Folder::Open(work).RemoveChildTree("top");
        }
        findings.Check(removed == ERROR_SUCCESS, "removal failed: " + std::to_string(removed));
        findings.Check(!Exists(work + "/top"), "the tree stayed");
        findings.Check(Exists(outside + "/kept") && (StatOf(outside).st_mode & 07777) == 0755,
                       "something behind a link changed");
        return findings.text;
    });
    EXPECT_EQ(found, "");
}

// Shapes of tree that the walk meets in what archives and users leave, each removed whole by the
// ordinary user; whatever a link in the tree leads to, and everything beside the tree, stays as
// it was.
TEST_F(FolderLayer, RemovesTreesOfEveryShapeAndNothingBeyondThem) {
    struct Shape {
        const char* name;
        std::function<void(Findings&, const std::string& tree, const std::string& outside)> build;
    };
    auto folder = [](Findings& findings, const std::string& path) {
        findings.Check(::mkdir(path.c_str(), 0700) == 0, "no folder " + path);
    };
    auto file = [](Findings& findings, const std::string& path, mode_t mode) {
        findings.Check(WriteFile(path, mode), "no file " + path);
    };
    auto link = [](Findings& findings, const std::string& target, const std::string& path) {
        findings.Check(::symlink(target.c_str(), path.c_str()) == 0, "no link " + path);
    };
    const std::vector<Shape> shapes = {
        {"an empty folder", [](Findings&, const std::string&, const std::string&) {}},
        {"hidden, read-only, inaccessible and nested entries",
         [&](Findings& f, const std::string& tree, const std::string&) {
             for (const char* sub : {"/.hidden-dir", "/.hidden-dir/inner", "/one", "/one/two",
                                     "/one/two/three", "/one/two/three/four"})
                 folder(f, tree + sub);
             file(f, tree + "/.hidden", 0600);
             file(f, tree + "/.hidden-dir/inner/.also", 0600);
             file(f, tree + "/read-only", 0444);
             file(f, tree + "/no-access", 0000);
             file(f, tree + "/one/two/three/four/read-only", 0444);
             file(f, tree + "/one/two/file", 0600);
         }},
        {"links to outside, inside, nowhere and to the tree itself",
         [&](Findings& f, const std::string& tree, const std::string& outside) {
             folder(f, tree + "/sub");
             link(f, outside + "/folder", tree + "/to-outside-folder");
             link(f, outside + "/read-only", tree + "/to-file");
             link(f, outside + "/folder", tree + "/sub/deep-link");
             link(f, tree + "/sub", tree + "/to-sibling");
             link(f, tree + "/gone", tree + "/dangling");
             link(f, tree, tree + "/sub/to-root");
         }},
        {"names holding backslashes and separators' look-alikes",
         [&](Findings& f, const std::string& tree, const std::string&) {
             folder(f, tree + "/a\\b");
             folder(f, tree + "/a\\b/c");
             file(f, tree + "/a\\b/c/x\\y", 0600);
             file(f, tree + "/..\\..", 0600);
         }},
    };
    MakeFolder("outside", 0755, true);
    MakeFolder("outside/folder", 0755, true);
    const std::string outside = At("outside");
    MakeFolder("work", 0755, true);
    const std::string work = At("work");
    const std::string found = pxtest::AsOrdinaryUser([&] {
        Findings findings;
        WriteFile(outside + "/read-only", 0444);
        WriteFile(outside + "/folder/kept", 0600);
        WriteFile(work + "/beside", 0600);
        return findings.text;
    });
    ASSERT_EQ(found, "");
    const pxtest::TreeSnapshot outsideBefore = pxtest::SnapshotTree(outside);
    const pxtest::TreeSnapshot workBefore = pxtest::SnapshotTree(work);
    for (const Shape& shape : shapes) {
        SCOPED_TRACE(shape.name);
        EXPECT_EQ(pxtest::AsOrdinaryUser([&] {
                      Findings findings;
                      findings.Check(::mkdir((work + "/tree").c_str(), 0700) == 0, "no tree");
                      shape.build(findings, work + "/tree", outside);
                      const DWORD removed = Folder::Open(work).RemoveChildTree("tree");
                      findings.Check(removed == ERROR_SUCCESS,
                                     "removal failed: " + std::to_string(removed));
                      return findings.text;
                  }),
                  "");
        EXPECT_EQ(pxtest::DescribeDifferences(workBefore, pxtest::SnapshotTree(work)), "");
        EXPECT_EQ(pxtest::DescribeDifferences(outsideBefore, pxtest::SnapshotTree(outside)), "");
        EXPECT_EQ(StatOf(outside + "/read-only").st_mode & 07777, 0444u);
        // Whatever a failed row left goes, so that the next starts without it.
        if (Exists(work + "/tree")) Folder::Open(work).RemoveChildTree("tree");
    }
}

// Another user swaps names exactly between the walk's steps: the walk never works in a folder
// it did not list, never goes up into another folder than the one it came down from, and never
// removes a folder that now stands at an emptied folder's name.
TEST_F(FolderLayer, NamesSwappedBetweenTheWalksStepsLeadNowhere) {
    struct Case {
        const char* name;
        WalkStep step;
        const char* at;  // the name the step is told
        bool victimEmpty;
        std::function<void(const FolderLayer&)> swap;
    };
    const std::vector<Case> cases = {
        {"a listed folder swapped for another folder", WalkStep::OpenFolder, "sub", false,
         [](const FolderLayer& t) {
             ::renameat2(AT_FDCWD, t.At("work/top/sub").c_str(), AT_FDCWD, t.At("victim").c_str(),
                         RENAME_EXCHANGE);
         }},
        // Moved up under its own name: a walk that took ".." on trust would remove it from
        // there and go on with the tree's names beside the tree.
        {"the folder being emptied moved up a level, so that its way up leads elsewhere",
         WalkStep::GoUp, "inner", false,
         [](const FolderLayer& t) {
             ::rename(t.At("work/top/sub").c_str(), t.At("work/sub").c_str());
         }},
        {"an emptied folder's name swapped for another empty folder", WalkStep::RemoveFolder, "sub",
         true,
         [](const FolderLayer& t) {
             ::renameat2(AT_FDCWD, t.At("work/top/sub").c_str(), AT_FDCWD, t.At("victim").c_str(),
                         RENAME_EXCHANGE);
         }},
        // The tree itself, emptied, renamed away and another empty folder put at its name, as
        // someone who may write the folder above (a shared one) can do.
        {"the emptied tree's own name swapped for another empty folder", WalkStep::RemoveFolder,
         "top", true,
         [](const FolderLayer& t) {
             ::renameat2(AT_FDCWD, t.At("work/top").c_str(), AT_FDCWD, t.At("victim").c_str(),
                         RENAME_EXCHANGE);
         }},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        // work/top/{sub/inner, zz} and, beside it, a victim folder whose names match the tree's.
        for (const char* folder :
             {"work", "work/top", "work/top/sub", "work/top/sub/inner", "victim", "victim/inner"})
            ASSERT_EQ(::mkdir(At(folder).c_str(), 0700), 0);
        for (const char* file : {"work/top/zz", "work/zz", "victim/zz", "victim/inner/zz"})
            ASSERT_TRUE(WriteFile(At(file), 0600));
        if (row.victimEmpty) {
            ::unlink(At("victim/zz").c_str());
            ::unlink(At("victim/inner/zz").c_str());
            ::rmdir(At("victim/inner").c_str());
        }
        const ino_t victim = StatOf(At("victim")).st_ino;
        bool swapped = false;
        platform::SetWalkObserverForTesting([&](WalkStep step, int, const std::string& name) {
            if (step != row.step || name != row.at || swapped) return;
            swapped = true;
            row.swap(*this);
        });
        EXPECT_NE(Folder::Open(At("work")).RemoveChildTree("top"), ERROR_SUCCESS);
        platform::SetWalkObserverForTesting(nullptr);
        EXPECT_TRUE(swapped);
        EXPECT_TRUE(Exists(At("work/zz"))) << "the walk removed a file beside the tree";
        // The victim folder, wherever the swap put it, keeps what it had.
        std::string victimNow = At("victim");
        for (const char* place : {"work/top/sub", "work/top"})
            if (StatOf(At(place)).st_ino == victim) victimNow = At(place);
        EXPECT_EQ(StatOf(victimNow).st_ino, victim) << "the victim folder was removed";
        if (!row.victimEmpty) {
            EXPECT_TRUE(Exists(victimNow + "/zz") && Exists(victimNow + "/inner/zz"));
        }
        ASSERT_EQ(Folder::Open(Root()).RemoveChildTree("work"), ERROR_SUCCESS);
        ASSERT_EQ(Folder::Open(Root()).RemoveChildTree("victim"), ERROR_SUCCESS);
    }
}

// Another user swaps a folder of the tree for a link to outside/, again and again, while the
// tree is removed: the walk never enters the link, so outside/ stays as it was, whatever the walk
// manages to remove.
TEST_F(FolderLayer, AFolderSwappedForALinkDuringTheWalkLeadsNowhere) {
    constexpr int ROUNDS = 20;
    constexpr int FILES = 200;
    MakeFolder("outside", 0755, false);
    MakeFolder("outside/folder", 0755, false);
    ASSERT_TRUE(WriteFile(At("outside/kept"), 0600));
    ASSERT_TRUE(WriteFile(At("outside/folder/kept"), 0444));
    MakeFolder("work", 0755, false);
    const pxtest::TreeSnapshot outsideBefore = pxtest::SnapshotTree(At("outside"));
    const std::string top = At("work/top");
    const std::string sub = top + "/sub";
    const std::string parked = top + "/sub.parked";
    for (int round = 0; round < ROUNDS; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(::mkdir(top.c_str(), 0700), 0);
        ASSERT_EQ(::mkdir(sub.c_str(), 0700), 0);
        for (int i = 0; i < FILES; ++i)
            ASSERT_TRUE(WriteFile(sub + "/f" + std::to_string(i), 0600));
        ASSERT_EQ(::symlink(At("outside").c_str(), parked.c_str()), 0);
        std::atomic<bool> stop{false};
        std::thread swapper([&] {
            while (!stop.load())
                ::renameat2(AT_FDCWD, sub.c_str(), AT_FDCWD, parked.c_str(), RENAME_EXCHANGE);
        });
        Folder::Open(At("work")).RemoveChildTree("top");
        stop.store(true);
        swapper.join();
        // Whatever stayed goes now, with nothing swapping.
        if (Exists(top)) {
            ASSERT_EQ(Folder::Open(At("work")).RemoveChildTree("top"), ERROR_SUCCESS);
        }
        ASSERT_EQ(pxtest::DescribeDifferences(outsideBefore, pxtest::SnapshotTree(At("outside"))),
                  "");
    }
}

// As root, a removal that meets an entry it cannot remove (a mount point) stops removing there:
// the entries before it in the walk's order (by name, ignoring case) are gone, those after it stay,
// and another user's read-only file among them keeps its mode.
TEST_F(FolderLayer, AFailedRemovalStopsInTheWalksOrderAndChangesNoOneElsesFile) {
    if (!pxtest::IsRoot())
        GTEST_SKIP() << "needs root to mount in the tree and own files of others";
    MakeFolder("tree", 0700, false);
    MakeFolder("tree/M_mounted", 0700, false);
    for (const char* file : {"tree/a_first", "tree/n_theirs", "tree/Z_last"})
        ASSERT_TRUE(WriteFile(At(file), 0444));
    ASSERT_TRUE(pxtest::GiveToOrdinaryUser(At("tree/n_theirs")));
    const pxtest::ChildResult result = pxtest::RunInChild([&] {
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return 10;
        if (::mount("tmpfs", At("tree/M_mounted").c_str(), "tmpfs", 0, "size=64k") != 0) return 11;
        return Folder::Open(Root()).RemoveChildTree("tree") == ERROR_SUCCESS ? 12 : 0;
    });
    ASSERT_TRUE(result.exited) << result.Describe();
    ASSERT_EQ(result.exitCode, 0) << "10, 11: no mount here; 12: the removal did not fail";
    EXPECT_FALSE(Exists(At("tree/a_first")));
    EXPECT_TRUE(Exists(At("tree/M_mounted")));
    EXPECT_TRUE(Exists(At("tree/Z_last")));
    EXPECT_EQ(StatOf(At("tree/n_theirs")).st_mode & 07777, 0444u);
}

// How a removal with a pinned file went: `pinned` false with `why` when the file could not be
// pinned on this machine.
struct PinnedRemoval {
    bool pinned = false;
    bool removed = false;
    std::string why;
};

// Removes `name` in `parent` in a child process in which `blocker` cannot be removed: there it
// is a mount point of itself, in mounts of the child's own. That holds for an ordinary owner,
// whose removal gives its own folders the rights it needs (a folder made read-only stops it
// not), and for root alike; nothing of it outlives the child.
PinnedRemoval RemoveTreeWithPinnedFile(const std::string& parent, const std::string& name,
                                       const std::string& blocker) {
    PinnedRemoval removal;
    int whyFds[2];
    if (::pipe2(whyFds, O_CLOEXEC) != 0) {
        removal.why = "no pipe";
        return removal;
    }
    pxtest::Child child([&] {
        ::close(whyFds[0]);
        const std::string why = pxtest::PinInOwnMountNamespace(blocker);
        if (!why.empty()) {
            (void)!::write(whyFds[1], why.data(), why.size());
            return 2;
        }
        return Folder::Open(parent).RemoveChildTree(name) == ERROR_SUCCESS ? 0 : 1;
    });
    ::close(whyFds[1]);
    const pxtest::ChildResult result = child.Wait(std::chrono::seconds(30));
    char text[512];
    const ssize_t got = ::read(whyFds[0], text, sizeof text);
    ::close(whyFds[0]);
    if (!result.exited || result.exitCode > 1) {
        removal.why = got > 0 ? std::string(text, static_cast<std::size_t>(got))
                              : "the removal's child " + result.Describe();
        return removal;
    }
    removal.pinned = true;
    removal.removed = result.exitCode == 0;
    return removal;
}

mode_t ModeOf(const std::string& path) { return StatOf(path).st_mode & 07777; }

// Three folders, each with four folders (holding one file) and four files, half of them
// read-only; beside them four files in the top folder. The walk goes by name (d0..d3 before
// f0..f3), and the file in the second folder's d1, in the middle of its listing, cannot be
// removed. What came before it in the walk is gone; after it, a file gains only the owner's
// write bit and a folder that is not entered keeps everything in it as it was.
TEST_F(FolderLayer, AFailedRemovalStopsThereButFinishesEveryListing) {
    MakeFolder("work", 0700, false);
    const std::string top = At("work/top");
    ASSERT_EQ(::mkdir(top.c_str(), 0700), 0);
    for (const char* sub : {"alpha", "beta", "gamma"}) {
        ASSERT_EQ(::mkdir((top + "/" + sub).c_str(), 0700), 0);
        for (int i = 0; i < 4; ++i) {
            const std::string folder = top + "/" + sub + "/d" + std::to_string(i);
            ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
            ASSERT_TRUE(WriteFile(folder + "/x", 0600));
            ASSERT_TRUE(WriteFile(top + "/" + sub + "/f" + std::to_string(i), i % 2 ? 0444 : 0600));
        }
    }
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE(WriteFile(top + "/t" + std::to_string(i), i % 2 ? 0444 : 0600));
    std::map<std::string, mode_t> modes;
    std::map<std::string, pxtest::TreeSnapshot> notEntered;
    for (const char* kept : {"beta/f0", "beta/f1", "beta/f2", "beta/f3", "t0", "t1", "t2", "t3"})
        modes[kept] = ModeOf(top + "/" + kept);
    for (const char* kept : {"beta/d2", "beta/d3", "gamma"})
        notEntered[kept] = pxtest::SnapshotTree(top + "/" + kept);
    const mode_t gammaReadOnly = ModeOf(top + "/gamma/f1");

    const PinnedRemoval removal = RemoveTreeWithPinnedFile(At("work"), "top", top + "/beta/d1/x");
    if (!removal.pinned) GTEST_SKIP() << "cannot pin a file: " << removal.why;
    EXPECT_FALSE(removal.removed);

    for (const char* gone : {"alpha", "beta/d0"}) EXPECT_FALSE(Exists(top + "/" + gone)) << gone;
    EXPECT_TRUE(Exists(top + "/beta/d1/x"));
    for (const auto& [name, mode] : modes) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(Exists(top + "/" + name));
        EXPECT_EQ(ModeOf(top + "/" + name), mode | S_IWUSR);
        EXPECT_EQ(StatOf(top + "/" + name).st_size, 1);
    }
    for (const auto& [name, snapshot] : notEntered) {
        SCOPED_TRACE(name);
        EXPECT_EQ(pxtest::DescribeDifferences(snapshot, pxtest::SnapshotTree(top + "/" + name)),
                  "");
    }
    EXPECT_EQ(ModeOf(top + "/gamma/f1"), gammaReadOnly);
}

// Visited but left after a failed removal, a file gains the owner's write bit and nothing else:
// not the read or execute bits of whoever runs the removal.
TEST_F(FolderLayer, AFileLeftAfterAFailureGainsOnlyTheOwnersWriteBit) {
    MakeFolder("work", 0700, false);
    const std::string top = At("work/top");
    ASSERT_EQ(::mkdir(top.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((top + "/a-blocked").c_str(), 0700), 0);
    ASSERT_TRUE(WriteFile(top + "/a-blocked/x", 0600));
    ASSERT_TRUE(WriteFile(top + "/b-write-only", 0200));
    ASSERT_TRUE(WriteFile(top + "/c-no-access", 0000));
    const PinnedRemoval removal = RemoveTreeWithPinnedFile(At("work"), "top", top + "/a-blocked/x");
    if (!removal.pinned) GTEST_SKIP() << "cannot pin a file: " << removal.why;
    EXPECT_FALSE(removal.removed);
    EXPECT_EQ(ModeOf(top + "/b-write-only"), static_cast<mode_t>(S_IWUSR));
    EXPECT_EQ(ModeOf(top + "/c-no-access"), static_cast<mode_t>(S_IWUSR));
}

}  // namespace
