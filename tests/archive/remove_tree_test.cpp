// Tree removal: complete removals, refusals, links, and the stop after a failure.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/resource.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "archive/zip_tool.h"
#include "tests/archive/archive_sandbox.h"
#include "tests/support/child_process.h"
#include "tests/support/mount_namespace.h"
#include "tests/support/rlimit_scope.h"

namespace {

const QFileDevice::Permissions READ_ONLY =
    QFileDevice::ReadOwner | QFileDevice::ReadGroup | QFileDevice::ReadOther;
const QFileDevice::Permissions READ_WRITE = READ_ONLY | QFileDevice::WriteOwner;

void WriteFileWithMode(const QString& path, QFileDevice::Permissions mode) {
    WriteFile(path, path.toUtf8());
    ASSERT_TRUE(QFile::setPermissions(path, mode));
}

using RemoveTree = ArchiveSandbox;

struct RemovableCase {
    const char* label;
    std::function<void(const QString& tree)> build;
    const char* argument;  // "@" is the sandbox
};

TEST_F(RemoveTree, RemovesWholeTrees) {
    const RemovableCase cases[] = {
        {"empty directory", [](const QString&) {}, "@/work/tree"},
        {"hidden, read-only and nested entries",
         [](const QString& tree) {
             MakeDirs(tree + "/.hidden-dir/inner");
             MakeDirs(tree + "/one/two/three/four");
             WriteFile(tree + "/.hidden", "h");
             WriteFile(tree + "/.hidden-dir/inner/.also", "h");
             WriteFileWithMode(tree + "/read-only", READ_ONLY);
             WriteFileWithMode(tree + "/no-access", {});
             WriteFileWithMode(tree + "/one/two/three/four/read-only", READ_ONLY);
             WriteFile(tree + "/one/two/file", "f");
         },
         "@/work/tree"},
        {"links to outside, inside, nowhere and to the tree itself",
         [](const QString& tree) {
             const QString sandbox = QFileInfo(tree + "/../..").canonicalFilePath();
             MakeDirs(tree + "/sub");
             ASSERT_TRUE(QFile::link(sandbox + "/outside/dir", tree + "/to-outside-dir"));
             ASSERT_TRUE(QFile::link(sandbox + "/outside/read-only.txt", tree + "/to-file"));
             ASSERT_TRUE(QFile::link(sandbox + "/outside/dir", tree + "/sub/deep-link"));
             ASSERT_TRUE(QFile::link(tree + "/sub", tree + "/to-sibling"));
             ASSERT_TRUE(QFile::link(tree + "/gone", tree + "/dangling"));
             ASSERT_TRUE(QFile::link(tree, tree + "/sub/to-root"));
         },
         "@/work/tree"},
        {"relative path", [](const QString& tree) { WriteFile(tree + "/f", "f"); }, "work/tree"},
        {"trailing separator", [](const QString& tree) { WriteFile(tree + "/f", "f"); },
         "@/work/tree/"},
        {"names holding backslashes",
         [](const QString& tree) {
             MakeDirs(tree + "/a\\b/c");
             WriteFile(tree + "/a\\b/c/x\\y", "x");
         },
         "@/work/tree"},
    };
    for (const RemovableCase& c : cases) {
        SCOPED_TRACE(c.label);
        const QString tree = At("work/tree");
        MakeDirs(tree);
        c.build(tree);

        EXPECT_TRUE(CZipTool(root, root, false, false).RemoveTree(Expand(c.argument)));

        EXPECT_TRUE(ListInFileSystemOrder(At("work")).isEmpty());
        // Clean up after a failure so the next case starts from an empty work/.
        QDir(tree).removeRecursively();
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
                                 "@/work/link-to-dir/", "@\\work\\current", ""}) {
        SCOPED_TRACE(argument);
        EXPECT_FALSE(CZipTool(root, root, false, false).RemoveTree(Expand(argument)));
        EXPECT_EQ(SnapshotTree(At("work")), before);
    }
}

// How a removal with a pinned file went: `pinned` false with `why` when the file could not be
// pinned on this machine.
struct PinnedRemoval {
    bool pinned = false;
    bool removed = false;
    std::string why;
};

// Removes `top` in a child process in which `blocker` cannot be removed: there it is a mount
// point of itself, in mounts of the child's own. That holds for an ordinary owner, whose removal
// gives its own folders the rights it needs (a folder made read-only stops it not), and for root
// alike; nothing of it outlives the child.
PinnedRemoval RemoveTreeWithPinnedFile(const QString& root, const QString& top,
                                       const QString& blocker) {
    PinnedRemoval removal;
    int whyFds[2];
    if (::pipe2(whyFds, O_CLOEXEC) != 0) {
        removal.why = "no pipe";
        return removal;
    }
    pxtest::Child child([&] {
        ::close(whyFds[0]);
        const std::string why = pxtest::PinInOwnMountNamespace(blocker.toStdString());
        if (!why.empty()) {
            (void)!::write(whyFds[1], why.data(), why.size());
            return 2;
        }
        return CZipTool(root, root, false, false).RemoveTree(top) ? 0 : 1;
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

// Three subdirectories, each with four directories (holding one file) and four files, half of
// them read-only; beside them four files in the top directory. One file inside a directory
// in the middle of the second subdirectory's listing cannot be removed.
TEST_F(RemoveTree, StopsRemovingAfterTheFirstFailureButFinishesEveryListing) {
    const QString top = At("work/top");
    for (const char* sub : {"alpha", "beta", "gamma"}) {
        for (int i = 0; i < 4; ++i) {
            const QString dir = QStringLiteral("%1/%2/d%3").arg(top, sub).arg(i);
            MakeDirs(dir);
            WriteFileWithMode(dir + "/x", READ_WRITE);
            WriteFileWithMode(QStringLiteral("%1/%2/f%3").arg(top, sub).arg(i),
                              i % 2 ? READ_ONLY : READ_WRITE);
        }
    }
    for (int i = 0; i < 4; ++i) {
        WriteFileWithMode(QStringLiteral("%1/t%2").arg(top).arg(i), i % 2 ? READ_ONLY : READ_WRITE);
    }

    const QStringList topOrder = ListInFileSystemOrder(top);
    QStringList subdirs;
    for (const QString& name : topOrder) {
        if (QFileInfo(top + "/" + name).isDir()) {
            subdirs << name;
        }
    }
    ASSERT_EQ(subdirs.size(), 3);
    const QString second = top + "/" + subdirs[1];
    const QStringList secondOrder = ListInFileSystemOrder(second);
    int blocker = -1;
    for (int i = 0; i < secondOrder.size(); ++i) {
        const bool middle = i > 0 && i + 1 < secondOrder.size();
        if (QFileInfo(second + "/" + secondOrder[i]).isDir() && (blocker < 0 || middle)) {
            blocker = i;
            if (middle) {
                break;
            }
        }
    }
    ASSERT_GE(blocker, 0);

    QMap<QString, QFileDevice::Permissions> modes;
    QMap<QString, QMap<QString, QString>> untouchedDirs;
    for (const QString& name : topOrder) {
        modes[name] = ModeOf(top + "/" + name);
        untouchedDirs[name] = SnapshotTree(top + "/" + name);
    }
    for (const QString& name : secondOrder) {
        modes[subdirs[1] + "/" + name] = ModeOf(second + "/" + name);
        untouchedDirs[subdirs[1] + "/" + name] = SnapshotTree(second + "/" + name);
    }

    const PinnedRemoval removal =
        RemoveTreeWithPinnedFile(root, top, second + "/" + secondOrder[blocker] + "/x");
    if (!removal.pinned) GTEST_SKIP() << "cannot pin a file: " << removal.why;
    EXPECT_FALSE(removal.removed);

    // Visited but not removed, a file gains only the owner's write bit; a directory that is
    // not entered keeps everything in it as it was.
    auto expectKept = [&](const QString& relative) {
        SCOPED_TRACE(relative.toStdString());
        const QString path = top + "/" + relative;
        ASSERT_TRUE(QFileInfo::exists(path));
        if (QFileInfo(path).isDir()) {
            EXPECT_EQ(SnapshotTree(path), untouchedDirs[relative]);
        } else {
            EXPECT_EQ(ModeOf(path), modes[relative] | QFileDevice::WriteOwner);
            EXPECT_EQ(ReadFile(path), path.toUtf8());
        }
    };
    const int secondIndex = topOrder.indexOf(subdirs[1]);
    for (int i = 0; i < topOrder.size(); ++i) {
        SCOPED_TRACE(topOrder[i].toStdString());
        if (i < secondIndex) {
            EXPECT_FALSE(QFileInfo::exists(top + "/" + topOrder[i]));
        } else if (i > secondIndex) {
            expectKept(topOrder[i]);
        }
    }
    for (int i = 0; i < secondOrder.size(); ++i) {
        const QString relative = subdirs[1] + "/" + secondOrder[i];
        SCOPED_TRACE(relative.toStdString());
        if (i < blocker) {
            EXPECT_FALSE(QFileInfo::exists(top + "/" + relative));
        } else if (i > blocker) {
            expectKept(relative);
        }
    }
    EXPECT_EQ(ListInFileSystemOrder(top + "/" + subdirs[1] + "/" + secondOrder[blocker]),
              QStringList{"x"});
}

}  // namespace

namespace {

// Another user swaps a folder of the tree for a link to outside/, again and again, while the
// tree is removed: the walk never enters the link, so outside/ stays as it was (the sandbox's
// teardown checks it), whatever the walk manages to remove.
TEST_F(RemoveTree, AFolderSwappedForALinkDuringTheWalkLeadsNowhere) {
    constexpr int ROUNDS = 20;
    constexpr int FILES = 200;
    for (int round = 0; round < ROUNDS; ++round) {
        SCOPED_TRACE(round);
        const QString top = At("work/top");
        MakeDirs(top + "/sub");
        for (int i = 0; i < FILES; ++i) {
            WriteFileWithMode(QStringLiteral("%1/sub/f%2").arg(top).arg(i), READ_WRITE);
        }
        ASSERT_TRUE(QFile::link(At("outside"), top + "/sub.parked"));
        const QByteArray sub = QFile::encodeName(top + "/sub");
        const QByteArray parked = QFile::encodeName(top + "/sub.parked");
        std::atomic<bool> stop{false};
        std::thread swapper([&] {
            while (!stop.load()) {
                ::renameat2(AT_FDCWD, sub.constData(), AT_FDCWD, parked.constData(),
                            RENAME_EXCHANGE);
            }
        });
        CZipTool(root, root, false, false).RemoveTree(top);
        stop.store(true);
        swapper.join();
        // Whatever stayed goes now, with nothing swapping.
        if (QFileInfo::exists(top) || QFileInfo(top).isSymLink()) {
            ASSERT_TRUE(CZipTool(root, root, false, false).RemoveTree(top));
        }
    }
}

// Visited but left after a failed removal, a file gains the owner's write bit and nothing else:
// not the read or execute bits of whoever runs the removal.
TEST_F(RemoveTree, AFileLeftAfterAFailureGainsOnlyTheOwnersWriteBit) {
    const QString top = At("work/top");
    MakeDirs(top + "/a-blocked");
    WriteFileWithMode(top + "/a-blocked/x", READ_WRITE);
    WriteFileWithMode(top + "/b-write-only", QFileDevice::WriteOwner);
    WriteFileWithMode(top + "/c-no-access", {});
    const PinnedRemoval removal = RemoveTreeWithPinnedFile(root, top, top + "/a-blocked/x");
    if (!removal.pinned) GTEST_SKIP() << "cannot pin a file: " << removal.why;
    EXPECT_FALSE(removal.removed);
    EXPECT_EQ(ModeOf(top + "/b-write-only"), QFileDevice::WriteOwner);
    EXPECT_EQ(ModeOf(top + "/c-no-access"), QFileDevice::WriteOwner);
}

}  // namespace

namespace {

// A tree deeper than the descriptors a process may hold (an archive can bring one): the walk
// holds one at a time and removes it all.
TEST_F(RemoveTree, ATreeDeeperThanTheDescriptorLimitGoesCompletely) {
    constexpr int DEPTH = 1000;
    constexpr rlim_t FEW_DESCRIPTORS = 64;
    QString deepest = At("work/top");
    for (int i = 0; i < DEPTH; ++i) deepest += "/a";
    MakeDirs(deepest);
    WriteFileWithMode(deepest + "/leaf", READ_ONLY);
    bool removed = false;
    {
        const pxtest::RlimitScope few(RLIMIT_NOFILE, FEW_DESCRIPTORS);
        ASSERT_TRUE(few.Set());
        removed = CZipTool(root, root, false, false).RemoveTree(At("work/top"));
    }
    EXPECT_TRUE(removed);
    EXPECT_FALSE(QFileInfo::exists(At("work/top")));
}

}  // namespace
