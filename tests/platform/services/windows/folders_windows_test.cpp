// The folder layer on Windows: removing a run's own folder while another program still holds it
// open without sharing its removal (as a program that worked in it does for a moment after its
// end), the move that never replaces, the leftover's owner, a path that no longer leads to the
// held folder, a tree with read-only files, and what only the Linux side can make for the rows
// under Wine: links in a tree, another user's folder, an entry of each kind.

#include <gtest/gtest.h>
#include <windows.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <thread>

#include "platform/services/folders.h"
#include "tests/support/temp_dir.h"

namespace {

struct HoldCase {
    const char* name;
    int releaseAfterMs;  // -1: held until the removal has given up
    bool removed;
};

TEST(FolderRemoveHeldChildTree, WaitsBrieflyForAHolderToLetGo) {
    const HoldCase cases[] = {
        {"holder lets go after 200 ms", 200, true},
        {"holder keeps it", -1, false},
    };
    for (const HoldCase& c : cases) {
        SCOPED_TRACE(c.name);
        pxtest::TempDir sandbox;
        ASSERT_TRUE(sandbox.Made()) << sandbox.Error();
        const QString previous = QDir::currentPath();
        ASSERT_TRUE(QDir::setCurrent(sandbox.QPath()));
        {
            const platform::Folder current = platform::Folder::Current();
            ASSERT_TRUE(current.IsOpen());
            platform::Folder child = current.CreatePrivateChild("staging");
            ASSERT_TRUE(child.IsOpen());
            const std::wstring childPath =
                QDir::toNativeSeparators(sandbox.QChild("staging")).toStdWString();
            // As a process's current folder is held: no sharing of deletion.
            HANDLE holder = CreateFileW(childPath.c_str(), FILE_LIST_DIRECTORY,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                        FILE_FLAG_BACKUP_SEMANTICS, nullptr);
            ASSERT_NE(holder, INVALID_HANDLE_VALUE) << GetLastError();
            std::thread release;
            if (c.releaseAfterMs >= 0) {
                release = std::thread([holder, ms = c.releaseAfterMs] {
                    Sleep(static_cast<DWORD>(ms));
                    CloseHandle(holder);
                });
            }

            const DWORD error = current.RemoveHeldChildTree("staging", std::move(child));
            const bool removed = error == ERROR_SUCCESS;
            if (release.joinable()) {
                release.join();
            } else {
                CloseHandle(holder);
            }
            EXPECT_EQ(removed, c.removed);
            if (!c.removed) {
                EXPECT_EQ(error, static_cast<DWORD>(ERROR_SHARING_VIOLATION));
            }
            EXPECT_EQ(QFileInfo::exists(sandbox.QChild("staging")), !c.removed);
        }
        ASSERT_TRUE(QDir::setCurrent(previous));
    }
}

bool WriteFile(const QString& path, const QByteArray& contents) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(contents) == contents.size();
}

TEST(FolderMoveRegularFileTo, NeverReplacesWhatStandsAtTheTarget) {
    pxtest::TempDir sandbox;
    ASSERT_TRUE(sandbox.Made()) << sandbox.Error();
    ASSERT_TRUE(QDir(sandbox.QPath()).mkdir("staging"));
    ASSERT_TRUE(WriteFile(sandbox.QChild("staging/result"), "new"));
    ASSERT_TRUE(WriteFile(sandbox.QChild("PX-K31A.s2p"), "the user's"));
    const platform::Folder folder = platform::Folder::Open(sandbox.QPath().toStdString());
    const platform::Folder staging = folder.OpenChild("staging");
    ASSERT_TRUE(staging.IsOpen());
    EXPECT_FALSE(staging.MoveRegularFileTo("result", folder, "PX-K31A.s2p"));
    QFile kept(sandbox.QChild("PX-K31A.s2p"));
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    EXPECT_EQ(kept.readAll(), QByteArray("the user's"));
    EXPECT_TRUE(QFileInfo::exists(sandbox.QChild("staging/result")));
    EXPECT_TRUE(staging.MoveRegularFileTo("result", folder, "free"));
}

// A run's leftover is a folder of this user. Its owner is read through the folder's own handle
// (another user's folder: NotAFolderOfAnotherUser, below).
TEST(FolderIsOwnRunFolder, ThisUsersFolder) {
    pxtest::TempDir sandbox;
    ASSERT_TRUE(sandbox.Made()) << sandbox.Error();
    ASSERT_TRUE(QDir(sandbox.QPath()).mkdir("own"));
    const platform::Folder folder = platform::Folder::Open(sandbox.QPath().toStdString());
    EXPECT_TRUE(folder.OpenChild("own").IsOwnRunFolder(true));
    EXPECT_FALSE(platform::Folder().IsOwnRunFolder(true));
}

// Another folder put at the held folder's path, on the same volume, is not the held folder.
TEST(FolderPathStillLeadsHere, NotOnceAnotherFolderStandsAtThePath) {
    pxtest::TempDir sandbox;
    ASSERT_TRUE(sandbox.Made()) << sandbox.Error();
    ASSERT_TRUE(QDir(sandbox.QPath()).mkdir("held"));
    const platform::Folder held = platform::Folder::Open(sandbox.QChild("held").toStdString());
    ASSERT_TRUE(held.IsOpen());
    EXPECT_TRUE(held.PathStillLeadsHere());
    ASSERT_TRUE(QDir(sandbox.QPath()).rename("held", "moved"));
    ASSERT_TRUE(QDir(sandbox.QPath()).mkdir("held"));
    EXPECT_FALSE(held.PathStillLeadsHere());
}

// True under Wine, which says of no file that its removal is pending.
bool UnderWine() {
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// A held folder whose removal another handle asked for has no name any more, though the held
// handle keeps it until it lets go. Wine says of no file that its removal is pending, nor how
// many names a folder has (always one): there a folder removed on the Unix side while held is not
// seen by its handle, and the row stops before the removal.
TEST(FolderStillHasName, NotOnceItsRemovalIsPending) {
    pxtest::TempDir sandbox;
    ASSERT_TRUE(sandbox.Made()) << sandbox.Error();
    ASSERT_TRUE(QDir(sandbox.QPath()).mkdir("held"));
    const platform::Folder held = platform::Folder::Open(sandbox.QChild("held").toStdString());
    ASSERT_TRUE(held.IsOpen());
    EXPECT_TRUE(held.StillHasName());
    ASSERT_TRUE(QDir(sandbox.QPath()).rename("held", "moved"));
    EXPECT_TRUE(held.StillHasName());
    EXPECT_FALSE(platform::Folder().StillHasName());
    if (UnderWine()) GTEST_SKIP() << "Wine never says that a removal is pending";
    const std::wstring moved = QDir::toNativeSeparators(sandbox.QChild("moved")).toStdWString();
    HANDLE remover =
        CreateFileW(moved.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    ASSERT_NE(remover, INVALID_HANDLE_VALUE) << GetLastError();
    FILE_DISPOSITION_INFO disposition{TRUE};
    EXPECT_TRUE(
        SetFileInformationByHandle(remover, FileDispositionInfo, &disposition, sizeof disposition))
        << GetLastError();
    CloseHandle(remover);
    EXPECT_FALSE(held.StillHasName());
}

// A tree that holds read-only files goes whole: their attribute is cleared before they are
// deleted, which Windows refuses otherwise.
TEST(FolderRemoveChildTree, ClearsReadOnlyAttributesOnTheWay) {
    pxtest::TempDir sandbox;
    ASSERT_TRUE(sandbox.Made()) << sandbox.Error();
    ASSERT_TRUE(QDir(sandbox.QPath()).mkpath(QStringLiteral("top/inner")));
    for (const char* name : {"top/read-only", "top/inner/read-only"}) {
        const QString file = sandbox.QChild(QString::fromLatin1(name));
        ASSERT_TRUE(WriteFile(file, "kept?"));
        ASSERT_TRUE(SetFileAttributesW(QDir::toNativeSeparators(file).toStdWString().c_str(),
                                       FILE_ATTRIBUTE_READONLY))
            << GetLastError();
    }
    const QString previous = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(sandbox.QPath()));
    const DWORD error = platform::Folder::Current().RemoveChildTree("top");
    ASSERT_TRUE(QDir::setCurrent(previous));
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_FALSE(QFileInfo::exists(sandbox.QChild("top")));
}

// What made_outside_wine.sh made on the Linux side, as Wine shows it (Z: is the Linux root).
std::string MadeOutsideWine(const char* name) {
    std::string path = std::string("Z:") + PX_MADE_OUTSIDE_WINE + "/" + name;
    for (char& c : path) {
        if (c == '/') c = '\\';
    }
    return path;
}

// A link in a tree to a folder outside it (a reparse point under Wine) is never walked through:
// what it leads to stays, and everything else of the tree goes. (Wine's RemoveDirectoryW cannot
// remove a Unix link, so there the link and its folders stay and the removal says so; on Windows
// the link goes as a link.)
TEST(FolderRemoveChildTree, NeverWalksThroughALink) {
    const platform::Folder tree = platform::Folder::Open(MadeOutsideWine("tree"));
    ASSERT_TRUE(tree.IsOpen()) << GetLastError();
    const DWORD error = tree.RemoveChildTree("top");
    EXPECT_TRUE(QFileInfo::exists(QString::fromStdString(MadeOutsideWine("outside/folder/kept"))));
    EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(MadeOutsideWine("tree/top/inner/file"))));
    if (error != ERROR_SUCCESS) {
        EXPECT_EQ(error, static_cast<DWORD>(ERROR_DIR_NOT_EMPTY));
        EXPECT_TRUE(QFileInfo::exists(
            QString::fromStdString(MadeOutsideWine("tree/top/inner/link-to-a-folder"))));
    }
}

// Links in a tree to files outside it (which Wine shows as plain files) go as links, or stay and
// the removal says so: the files they lead to stay as they were either way, a read-only one
// read-only.
TEST(FolderRemoveChildTree, NeverRemovesOrChangesTheFileThatALinkLeadsTo) {
    const platform::Folder tree = platform::Folder::Open(MadeOutsideWine("file-link-tree"));
    ASSERT_TRUE(tree.IsOpen()) << GetLastError();
    const DWORD error = tree.RemoveChildTree("top");
    for (const char* target : {"outside/file", "outside/read-only-file"}) {
        SCOPED_TRACE(target);
        QFile file(QString::fromStdString(MadeOutsideWine(target)));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << "the file behind the link was removed";
        EXPECT_EQ(file.readAll(), QByteArray("kept\n"));
    }
    const std::wstring readOnly =
        QString::fromStdString(MadeOutsideWine("outside/read-only-file")).toStdWString();
    EXPECT_NE(GetFileAttributesW(readOnly.c_str()) & FILE_ATTRIBUTE_READONLY, 0u);
    EXPECT_FALSE(
        QFileInfo::exists(QString::fromStdString(MadeOutsideWine("file-link-tree/top/beside"))));
    // Where a link could not be removed as a link, it stands (Wine shows it as a plain file).
    if (error != ERROR_SUCCESS) {
        EXPECT_EQ(error, static_cast<DWORD>(ERROR_CANT_ACCESS_FILE));
        EXPECT_TRUE(QFileInfo::exists(
            QString::fromStdString(MadeOutsideWine("file-link-tree/top/link-to-a-file"))));
    }
}

// A stale result that is a link to a file elsewhere: the run's clean-up removes the link or
// leaves it, never the file it leads to.
TEST(FolderRemoveOwnFile, NeverRemovesTheFileThatALinkLeadsTo) {
    const platform::Folder stale = platform::Folder::Open(MadeOutsideWine("stale"));
    ASSERT_TRUE(stale.IsOpen()) << GetLastError();
    const bool removed = stale.RemoveOwnFile("PX-K31A.s2p");
    QFile file(QString::fromStdString(MadeOutsideWine("outside/file")));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << "the file behind the link was removed";
    EXPECT_EQ(file.readAll(), QByteArray("kept\n"));
    EXPECT_EQ(QFileInfo::exists(QString::fromStdString(MadeOutsideWine("stale/PX-K31A.s2p"))),
              !removed);
}

// A folder that another user owns (chowned on the Linux side) is not this run's.
TEST(FolderIsOwnRunFolder, NotAFolderOfAnotherUser) {
    if (QFileInfo::exists(QString::fromStdString(MadeOutsideWine("not-root"))))
        GTEST_SKIP() << "only root could give the folder to another user";
    const platform::Folder others = platform::Folder::Open(MadeOutsideWine("others-run"));
    ASSERT_TRUE(others.IsOpen()) << GetLastError();
    EXPECT_FALSE(others.IsOwnRunFolder(false));
}

// What stands at a name is the entry itself: a link (a reparse point) is a link, whatever it leads
// to, and a name that is not one plain name is nothing.
TEST(FolderKindOf, TellsTheEntryItselfAndALinkAsALink) {
    const platform::Folder kinds = platform::Folder::Open(MadeOutsideWine("kinds"));
    ASSERT_TRUE(kinds.IsOpen());
    using Kind = platform::Folder::EntryKind;
    const struct {
        const char* name;
        Kind kind;
    } cases[] = {
        {"file", Kind::RegularFile},
        {"folder", Kind::SubFolder},
        {"link-to-a-folder", Kind::Link},
        {"missing", Kind::None},
        {"", Kind::None},
        {"..", Kind::None},
        {"folder\\x", Kind::None},
        {"folder/x", Kind::None},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(kinds.KindOf(c.name), c.kind);
    }
}

// A child's path is the held folder's own and one plain name, never one that leads elsewhere.
TEST(FolderChildPath, NamesTheEntryInTheHeldFolder) {
    const platform::Folder kinds = platform::Folder::Open(MadeOutsideWine("kinds"));
    ASSERT_TRUE(kinds.IsOpen());
    QFile file(QString::fromStdU16String(kinds.ChildPath(u"file")));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << file.fileName().toStdString();
    EXPECT_EQ(file.readAll(), QByteArray("kept\n"));
    for (const std::u16string& name :
         {std::u16string(), std::u16string(u".."), std::u16string(u"a\\b"), std::u16string(u"a/b"),
          std::u16string(u"c:x")})
        EXPECT_TRUE(kinds.ChildPath(name).empty());
    EXPECT_TRUE(platform::Folder().ChildPath(u"file").empty());
}

}  // namespace
