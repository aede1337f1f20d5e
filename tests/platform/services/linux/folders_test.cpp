// The folder layer on Linux: the private child in every kind of shared folder, own leftovers
// only, what stands at a name, the move that never replaces, and the per-user folder lock (the
// removal of a tree has its own file, folder_tree_removal_test.cpp). Every row about owners,
// modes or another user also runs as an ordinary user: root passes every permission and owner
// check.

#include "platform/services/folders.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "tests/platform/services/linux/folder_layer.h"
#include "tests/support/ordinary_user.h"
#include "tests/support/rlimit_scope.h"

namespace {

using platform::Folder;
using platform::FolderLock;
using platform::WalkStep;
using pxtest::Exists;
using pxtest::Findings;
using pxtest::FolderLayer;
using pxtest::StatOf;
using pxtest::WriteFile;

// The kinds of folder that users share, each made private and removed by an ordinary user.
struct ParentKind {
    const char* name;
    mode_t mode;            // of the parent
    bool ordinaryUserOwns;  // else root owns it (when the tests run as root)
    bool inSharedGroup;     // the parent's group, which the user belongs to
};

const ParentKind PARENT_KINDS[] = {
    {"own plain folder", 0755, true, false},
    {"group folder with the setgid bit", 02775, false, true},
    {"sticky folder like /tmp", 01777, false, false},
    {"drop folder, writable but not listable", 0733, false, false},
    {"sticky drop folder", 01733, false, false},
};

TEST_F(FolderLayer, PrivateChildInEveryKindOfSharedFolder) {
    for (const ParentKind& kind : PARENT_KINDS) {
        SCOPED_TRACE(kind.name);
        const std::string parent = std::string("parent-") + std::to_string(&kind - PARENT_KINDS);
        // Without root the user owns every folder: what others may do there, the owner may.
        const bool listable = (kind.mode & S_IROTH) != 0;
        const mode_t mode =
            pxtest::IsRoot() ? kind.mode : (kind.mode & 07000) | (listable ? 0700 : 0300);
        MakeFolder(parent, mode, kind.ordinaryUserOwns,
                   kind.inSharedGroup ? pxtest::SHARED_GROUP : 0);
        const std::string path = At(parent);
        const std::vector<gid_t> groups =
            kind.inSharedGroup ? std::vector<gid_t>{pxtest::SHARED_GROUP} : std::vector<gid_t>{};
        const std::string found = pxtest::AsOrdinaryUser(
            [&] {
                Findings findings;
                const Folder held = Folder::Open(path);
                Folder child = held.CreatePrivateChild("made");
                findings.Check(child.IsOpen(), "not made: " + std::to_string(GetLastError()));
                const struct stat made = StatOf(path + "/made");
                findings.Check((made.st_mode & 07777) == 0700,
                               "mode " + std::to_string(made.st_mode & 07777));
                findings.Check(made.st_uid == ::geteuid(), "not the user's own");
                findings.Check(child.IsPrivate(), "not private");
                const int mark = ::open((child.Path() + "/mark").c_str(),
                                        O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
                findings.Check(mark >= 0, "no file in it");
                if (mark >= 0) ::close(mark);
                findings.Check(held.RemoveHeldChildTree("made", std::move(child)) == ERROR_SUCCESS,
                               "not removed");
                findings.Check(!Exists(path + "/made"), "left behind");
                return findings.text;
            },
            groups);
        EXPECT_EQ(found, "");
    }
}

// What stands at the name, or is swapped in just after the folder was made, is never taken for
// the run's own folder, and nothing of it is touched.
TEST_F(FolderLayer, ANameTakenOrSwappedIsNeverTakenForTheNewFolder) {
    MakeFolder("shared", 0777, false);
    ASSERT_TRUE(WriteFile(At("precious"), 0644));
    ASSERT_EQ(::symlink("../precious", At("shared/link").c_str()), 0);
    MakeFolder("shared/theirs", 0700, true);
    const Folder held = Folder::Open(At("shared"));
    for (const char* name : {"link", "theirs"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(held.CreatePrivateChild(name).IsOpen());
        EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    }
    EXPECT_EQ(StatOf(At("shared/theirs")).st_uid, pxtest::OrdinaryUid());
    EXPECT_TRUE(S_ISLNK(StatOf(At("shared/link")).st_mode));

    // Swapped between the folder's creation and its opening: for a link, and (another user's
    // folder needs root to make) for another user's empty private folder.
    struct Swap {
        const char* name;
        std::function<void(const std::string&)> plant;
    };
    const std::vector<Swap> swaps = {
        {"a link",
         [](const std::string& at) { EXPECT_EQ(::symlink("../precious", at.c_str()), 0); }},
        {"another user's empty 0700 folder",
         [](const std::string& at) {
             ::mkdir(at.c_str(), 0700);
             pxtest::GiveToOrdinaryUser(at);
         }},
    };
    int round = 0;
    for (const Swap& swap : swaps) {
        SCOPED_TRACE(swap.name);
        if (!pxtest::IsRoot() && round == 1) continue;
        const std::string moved = At("moved" + std::to_string(round++));
        platform::SetWalkObserverForTesting([&](WalkStep step, int, const std::string& name) {
            if (step != WalkStep::OpenCreated) return;
            ::rename(At("shared/" + name).c_str(), moved.c_str());
            swap.plant(At("shared/" + name));
        });
        EXPECT_FALSE(held.CreatePrivateChild("new").IsOpen());
        EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
        platform::SetWalkObserverForTesting(nullptr);
        EXPECT_TRUE(Exists(At("shared/new"))) << "what was swapped in was removed";
        ::unlink(At("shared/new").c_str());
        ::rmdir(At("shared/new").c_str());
    }
    EXPECT_EQ(StatOf(At("precious")).st_size, 1);
}

// A process without a descriptor to spare cannot open the folder it has just made: the folder
// goes again, and the cause is said.
TEST_F(FolderLayer, AFailedCreationLeavesNothing) {
    MakeFolder("shared", 0755, true);
    const std::string path = At("shared");
    const std::string found = pxtest::AsOrdinaryUser([&] {
        Findings findings;
        const Folder held = Folder::Open(path);
        const int lowestFree = ::dup(0);
        ::close(lowestFree);
        bool made = false;
        DWORD cause = ERROR_SUCCESS;
        {
            const pxtest::RlimitScope none(RLIMIT_NOFILE, static_cast<rlim_t>(lowestFree));
            findings.Check(none.Set(), "no limit");
            made = held.CreatePrivateChild("made").IsOpen();
            cause = GetLastError();
        }
        findings.Check(!made, "made without a descriptor");
        findings.Check(cause == ERROR_TOO_MANY_OPEN_FILES, "cause " + std::to_string(cause));
        findings.Check(!Exists(path + "/made"), "left behind");
        return findings.text;
    });
    EXPECT_EQ(found, "");
}

// The marks of a folder that a run of this user made: the user's own, and private where the
// file system keeps modes (exactly 0700: a setgid bit it inherited says nothing).
TEST_F(FolderLayer, OnlyOwnMarkedFoldersCountAsARunsOwn) {
    struct Case {
        const char* name;
        mode_t mode;
        bool theirs;
        bool privateMode;
        bool expected;
    };
    const Case cases[] = {
        {"own, private", 0700, false, true, true},
        {"own, private, setgid", 02700, false, true, true},
        {"own, 0755", 0755, false, true, false},
        {"own, 0750", 0750, false, true, false},
        {"own, 0755, where modes are fixed", 0755, false, false, true},
        {"another user's", 0700, true, true, false},
        {"another user's, where modes are fixed", 0755, true, false, false},
    };
    int index = 0;
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        if (row.theirs && !pxtest::IsRoot()) continue;
        const std::string folder = At("case" + std::to_string(index++));
        ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
        // Root asks about root's own folders, and about the ordinary user's as another user's.
        if (row.theirs) {
            ASSERT_TRUE(pxtest::GiveToOrdinaryUser(folder));
        }
        ASSERT_EQ(::chmod(folder.c_str(), row.mode), 0);
        EXPECT_EQ(Folder::Open(folder).IsOwnRunFolder(row.privateMode), row.expected);
    }
}

TEST_F(FolderLayer, TheMoveNeverReplacesWhatStandsAtTheTarget) {
    MakeFolder("from", 0700, false);
    MakeFolder("to", 0700, false);
    ASSERT_TRUE(WriteFile(At("from/result"), 0600));
    ASSERT_TRUE(WriteFile(At("to/taken"), 0644));
    ASSERT_EQ(::symlink("../elsewhere", At("to/link").c_str()), 0);
    const Folder from = Folder::Open(At("from"));
    const Folder to = Folder::Open(At("to"));
    for (const char* target : {"taken", "link"}) {
        SCOPED_TRACE(target);
        EXPECT_FALSE(from.MoveRegularFileTo("result", to, target));
        EXPECT_TRUE(Exists(At("from/result")));
    }
    EXPECT_EQ(StatOf(At("to/taken")).st_size, 1);
    EXPECT_FALSE(Exists(At("elsewhere")));
    EXPECT_TRUE(from.MoveRegularFileTo("result", to, "free"));
    EXPECT_FALSE(Exists(At("from/result")));
}

// What stands at a name is the entry itself: a link is a link, wherever it leads (a file, a
// folder, nowhere), and a name that is not one plain name is nothing.
TEST_F(FolderLayer, AnEntrysKindIsWhatStandsAtTheName) {
    MakeFolder("held", 0700, false);
    ASSERT_TRUE(WriteFile(At("held/file"), 0600));
    ASSERT_EQ(::mkdir(At("held/folder").c_str(), 0700), 0);
    ASSERT_EQ(::symlink("file", At("held/to-file").c_str()), 0);
    ASSERT_EQ(::symlink("folder", At("held/to-folder").c_str()), 0);
    ASSERT_EQ(::symlink("nowhere", At("held/dangling").c_str()), 0);
    ASSERT_EQ(::mkfifo(At("held/fifo").c_str(), 0600), 0);
    const Folder held = Folder::Open(At("held"));
    ASSERT_TRUE(held.IsOpen());
    using Kind = Folder::EntryKind;
    const struct {
        const char* name;
        Kind kind;
    } cases[] = {
        {"file", Kind::RegularFile}, {"folder", Kind::SubFolder},
        {"to-file", Kind::Link},     {"to-folder", Kind::Link},
        {"dangling", Kind::Link},    {"fifo", Kind::Other},
        {"missing", Kind::None},     {"", Kind::None},
        {".", Kind::None},           {"..", Kind::None},
        {"folder/x", Kind::None},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(held.KindOf(c.name), c.kind);
    }
    EXPECT_EQ(Folder().KindOf("file"), Kind::None);
}

// The path of an entry goes through the folder's handle: it still reaches the file once the
// folder's name leads elsewhere, and it is never made from a name that could leave the folder.
TEST_F(FolderLayer, AChildsPathReachesItThroughTheHandle) {
    MakeFolder("held", 0700, false);
    ASSERT_TRUE(WriteFile(At("held/file"), 0600));
    const Folder held = Folder::Open(At("held"));
    ASSERT_TRUE(held.IsOpen());
    ASSERT_EQ(::rename(At("held").c_str(), At("moved").c_str()), 0);
    MakeFolder("held", 0700, false);
    const std::u16string path = held.ChildPath(u"file");
    const std::string narrow(path.begin(), path.end());
    EXPECT_EQ(narrow.rfind("/proc/self/fd/", 0), 0u) << narrow;
    EXPECT_TRUE(Exists(narrow));
    EXPECT_EQ(StatOf(narrow).st_ino, StatOf(At("moved/file")).st_ino);
    for (const std::u16string& name :
         {std::u16string(), std::u16string(u"."), std::u16string(u".."), std::u16string(u"a/b"),
          std::u16string(u"a\0b", 3)}) {
        EXPECT_TRUE(held.ChildPath(name).empty());
    }
    EXPECT_TRUE(Folder().ChildPath(u"file").empty());
}

// A held folder has a name as long as the file system keeps one for it: when it is renamed, and
// when it lies deeper than a path may be long, but not once it was removed (its handle stays
// open, and opening "." in it still works).
TEST_F(FolderLayer, AHeldFolderKnowsWhetherItStillHasAName) {
    MakeFolder("held", 0700, false);
    const Folder held = Folder::Open(At("held"));
    ASSERT_TRUE(held.IsOpen());
    EXPECT_TRUE(held.StillHasName());
    ASSERT_EQ(::rename(At("held").c_str(), At("moved").c_str()), 0);
    EXPECT_TRUE(held.StillHasName());
    // Deeper than PATH_MAX: names of 200 bytes, 24 levels.
    Folder deep = Folder::Open(At("moved"));
    const std::string longName(200, 'd');
    for (int level = 0; level < 24 && deep.IsOpen(); ++level) {
        Folder next = deep.CreatePrivateChild(longName);
        deep = std::move(next);
    }
    ASSERT_TRUE(deep.IsOpen());
    EXPECT_TRUE(deep.StillHasName());
    ASSERT_EQ(Folder::Open(Root()).RemoveChildTree("moved"), ERROR_SUCCESS);
    EXPECT_FALSE(held.StillHasName());
    EXPECT_FALSE(deep.StillHasName());
    EXPECT_FALSE(Folder().StillHasName());
}

// The lock is the user's: a lock that any reader takes on the folder itself stops no run, and a
// folder that the user may not list is locked all the same.
TEST_F(FolderLayer, TheFolderLockIsTheUsersAloneAndNeedsNoListing) {
    // The reader opens the folder while it may still be read: once it is a drop folder, only
    // root could open it for reading, and the lock below holds on what was opened before.
    MakeFolder("drop", 0700, false);
    const std::string path = At("drop");
    const int reader = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(reader, 0) << std::strerror(errno);
    ASSERT_EQ(::flock(reader, LOCK_EX | LOCK_NB), 0);
    ASSERT_EQ(::chmod(path.c_str(), pxtest::IsRoot() ? 0733 : 0300), 0);
    MakeFolder("their-locks", 0700, true);
    const std::string theirLocks = At("their-locks");
    FolderLock ours;
    if (pxtest::IsRoot()) {
        EXPECT_EQ(ours.Acquire(Folder::Open(path)), FolderLock::Result::Locked);
    }
    const std::string found = pxtest::AsOrdinaryUser([&] {
        Findings findings;
        platform::SetMutexDirectoryForTesting(theirLocks);
        FolderLock first;
        findings.Check(first.Acquire(Folder::Open(path)) == FolderLock::Result::Locked,
                       "not locked beside another user's lock and a reader's");
        FolderLock second;
        findings.Check(second.Acquire(Folder::Open(path)) == FolderLock::Result::Busy,
                       "a second lock of the same user was not refused");
        return findings.text;
    });
    EXPECT_EQ(found, "");
    EXPECT_EQ(::rmdir(theirLocks.c_str()), 0) << "a lock file outlived its lock";
    ::close(reader);
}

// The name of the lock file of the folder at `path`, as a run of this user gives it.
std::string LockFileNameOf(const std::string& path) {
    const struct stat identity = StatOf(path);
    return "px-k31a-read-folder." + std::to_string(identity.st_dev) + "." +
           std::to_string(identity.st_ino) + "." + std::to_string(::geteuid()) + ".lock";
}

// Whatever stands at the lock file's name is trusted only when it is this user's own regular file
// that nobody else may write: anything else refuses the lock, and stays as it was.
TEST_F(FolderLayer, OnlyTheUsersOwnLockFileIsTrusted) {
    MakeFolder("folder", 0755, false);
    const std::string lockFile = Locks() + "/" + LockFileNameOf(At("folder"));
    const struct {
        const char* what;
        std::function<bool()> plant;
    } rows[] = {
        {"a file the group may write", [&] { return WriteFile(lockFile, 0660); }},
        {"a file others may write", [&] { return WriteFile(lockFile, 0606); }},
        {"a link to a file of the user's",
         [&] {
             return WriteFile(At("elsewhere"), 0600) &&
                    ::symlink(At("elsewhere").c_str(), lockFile.c_str()) == 0;
         }},
        {"a FIFO", [&] { return ::mkfifo(lockFile.c_str(), 0600) == 0; }},
        {"a folder", [&] { return ::mkdir(lockFile.c_str(), 0700) == 0; }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        ASSERT_TRUE(row.plant());
        const struct stat before = StatOf(lockFile);
        FolderLock lock;
        EXPECT_EQ(lock.Acquire(Folder::Open(At("folder"))), FolderLock::Result::Failed);
        const struct stat after = StatOf(lockFile);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(after.st_size, before.st_size);
        if (S_ISDIR(after.st_mode)) {
            ASSERT_EQ(::rmdir(lockFile.c_str()), 0);
        } else {
            ASSERT_EQ(::unlink(lockFile.c_str()), 0);
        }
        ::unlink(At("elsewhere").c_str());
    }
}

// In a place that users share (as /dev/shm is), each user's lock file has a name of its own: a
// lock that another user holds on the same folder stops no run of this user.
TEST_F(FolderLayer, AnotherUsersLockInASharedPlaceStopsNoRun) {
    if (!pxtest::IsRoot()) GTEST_SKIP() << "needs root to be a second user";
    MakeFolder("folder", 0755, false);
    MakeFolder("shared-locks", 01777, false);
    platform::SetMutexDirectoryForTesting(At("shared-locks"), /*shared=*/true);
    FolderLock ours;
    ASSERT_EQ(ours.Acquire(Folder::Open(At("folder"))), FolderLock::Result::Locked);
    const std::string found = pxtest::AsOrdinaryUser([&] {
        platform::SetMutexDirectoryForTesting(At("shared-locks"), /*shared=*/true);
        FolderLock theirs;
        return theirs.Acquire(Folder::Open(At("folder"))) == FolderLock::Result::Locked
                   ? std::string()
                   : "not locked beside another user's lock\n";
    });
    EXPECT_EQ(found, "");
}

// A lock file that another run removed (letting go of its lock) and that a third run made anew
// and holds, between this run's open and its lock: the name no longer leads to the file this run
// locked, so it looks again, and finds the folder busy, never two runs holding one folder.
TEST_F(FolderLayer, ALockFileReplacedBeforeItIsLockedIsLookedForAgain) {
    MakeFolder("folder", 0755, false);
    int thirdRun = -1;
    platform::SetWalkObserverForTesting([&](WalkStep step, int folder, const std::string& name) {
        if (step != WalkStep::LockOpened || thirdRun >= 0) return;
        ::unlinkat(folder, name.c_str(), 0);
        thirdRun = ::openat(folder, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        ::flock(thirdRun, LOCK_EX | LOCK_NB);
    });
    FolderLock lock;
    EXPECT_EQ(lock.Acquire(Folder::Open(At("folder"))), FolderLock::Result::Busy);
    platform::SetWalkObserverForTesting(nullptr);
    EXPECT_GE(thirdRun, 0);
    ::close(thirdRun);
}

// Taking a lock removes the lock files of this user's that nobody holds (runs that were killed);
// a held one, another user's, and other names stay. The lock file taken has its blocks.
TEST_F(FolderLayer, TakingALockRemovesWhatKilledRunsLeft) {
    MakeFolder("folder", 0755, false);
    const std::string uid = std::to_string(::geteuid());
    const std::string killed = Locks() + "/px-k31a-read-folder.1.2." + uid + ".lock";
    const std::string held = Locks() + "/px-k31a-read-folder.1.3." + uid + ".lock";
    const std::string theirs = Locks() + "/px-k31a-read-folder.1.4.65534.lock";
    const std::string other = Locks() + "/K31A_Read_Write." + uid;
    for (const std::string& file : {killed, held, theirs, other})
        ASSERT_TRUE(WriteFile(file, 0600));
    if (pxtest::IsRoot()) {
        ASSERT_TRUE(pxtest::GiveToOrdinaryUser(theirs));
    }
    const int holder = ::open(held.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
    {
        FolderLock lock;
        ASSERT_EQ(lock.Acquire(Folder::Open(At("folder"))), FolderLock::Result::Locked);
        EXPECT_FALSE(Exists(killed));
        EXPECT_TRUE(Exists(held));
        EXPECT_EQ(Exists(theirs), pxtest::IsRoot());
        EXPECT_TRUE(Exists(other));
        const struct stat own = StatOf(Locks() + "/" + LockFileNameOf(At("folder")));
        EXPECT_GT(own.st_blocks, 0) << "the lock file's blocks were not reserved";
    }
    EXPECT_FALSE(Exists(Locks() + "/" + LockFileNameOf(At("folder"))));
    ::close(holder);
    for (const std::string& file : {held, theirs, other}) ::unlink(file.c_str());
}

}  // namespace
