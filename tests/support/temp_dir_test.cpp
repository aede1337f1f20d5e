// The tests' fresh folder: only its owner's, named where a test asks, listed whole, and gone
// with everything in it afterwards, what a test left locked too, without a step through a link.

#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/resource.h>

#include "tests/support/child_process.h"
#include "tests/support/ordinary_user.h"
#endif

namespace {

namespace fs = std::filesystem;

bool WriteFile(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
    return static_cast<bool>(out);
}

std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(TempDir, IsAFreshFolderOfItsOwnNamedTheSameForBothKindsOfCaller) {
    fs::path path;
    {
        pxtest::TempDir dir;
        ASSERT_TRUE(dir.Made()) << dir.Error();
        EXPECT_EQ(dir.Error(), "");
        path = dir.Path();
        ASSERT_TRUE(fs::is_directory(path));
        EXPECT_TRUE(dir.Entries().empty());
        const QFileInfo info(dir.QPath());
        EXPECT_EQ(info.path(), QDir::tempPath());
        EXPECT_TRUE(info.fileName().startsWith("px-test-")) << info.fileName().toStdString();
        EXPECT_EQ(info.fileName().size(), 14);
#ifndef _WIN32
        EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_all);
#endif
        // What one kind of caller writes, the other finds under the same name.
        ASSERT_TRUE(WriteFile(dir.Child("written by std"), "std"));
        QFile file(dir.QChild("written by std"));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        EXPECT_EQ(file.readAll(), QByteArray("std"));
        QFile other(dir.QChild("written by Qt"));
        ASSERT_TRUE(other.open(QIODevice::WriteOnly));
        other.write("Qt");
        other.close();
        EXPECT_EQ(ReadFile(dir.Child("written by Qt")), "Qt");
        EXPECT_EQ(dir.QChild(""), dir.QPath());
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(path))) << path;
}

TEST(TempDir, ATemplateNamesTheFolderWhereTheTestWantsIt) {
    pxtest::TempDir parent;
    ASSERT_TRUE(parent.Made()) << parent.Error();
    {
        pxtest::TempDir inner(parent.QChild("inner-XXXXXX"));
        ASSERT_TRUE(inner.Made()) << inner.Error();
        const QFileInfo info(inner.QPath());
        EXPECT_EQ(info.path(), parent.QPath());
        EXPECT_TRUE(info.fileName().startsWith("inner-")) << info.fileName().toStdString();
        EXPECT_EQ(info.fileName().size(), 12);
        EXPECT_EQ(parent.Entries(), std::vector<std::string>{info.fileName().toStdString()});
    }
    EXPECT_TRUE(parent.Entries().empty());

    // Where no folder can be made, it says why and names nothing: no path of it may fall back
    // to the current folder.
    pxtest::TempDir nowhere(parent.QChild("missing/inner-XXXXXX"));
    EXPECT_FALSE(nowhere.Made());
    EXPECT_NE(nowhere.Error(), "");
    EXPECT_TRUE(nowhere.Path().empty());
    EXPECT_TRUE(nowhere.Child("file").empty());
    EXPECT_TRUE(nowhere.QPath().isEmpty());
    EXPECT_TRUE(nowhere.QChild("file").isEmpty());
    EXPECT_TRUE(nowhere.Entries().empty());
    EXPECT_TRUE(nowhere.Remove());
    EXPECT_TRUE(parent.Entries().empty());
}

TEST(TempDir, EntriesAreEverythingBelowItRelativeAndSorted) {
    pxtest::TempDir dir;
    ASSERT_TRUE(dir.Made()) << dir.Error();
    ASSERT_TRUE(fs::create_directories(dir.Child("b/inner")));
    ASSERT_TRUE(WriteFile(dir.Child("b/inner/file"), "x"));
    ASSERT_TRUE(WriteFile(dir.Child("a.txt"), ""));
    ASSERT_TRUE(
        fs::create_directory(dir.Child(fs::u8path(u8"\u0414\u0430\u043d\u043d\u044b\u0435"))));
    std::vector<std::string> expected = {"a.txt", "b", "b/inner", "b/inner/file",
                                         u8"\u0414\u0430\u043d\u043d\u044b\u0435"};
#ifndef _WIN32
    // A link is an entry of its own; what it leads to is not listed again through it.
    fs::create_directory_symlink("b", dir.Child("link"));
    expected.insert(expected.begin() + 4, "link");
#endif
    EXPECT_EQ(dir.Entries(), expected);
}

// What a test may leave below `root`: folders that nobody may enter, list or change, read-only
// files, and (where links can be made) links to a folder and a file outside, which must stay as
// they are. Then the folder goes; "" when all of it went and nothing outside changed.
std::string LeaveLockedTreeAndRemoveIt(const pxtest::TempDir& root) {
    const fs::path outside = root.Child("outside");
    std::error_code error;
    fs::create_directories(outside / "locked", error);
    if (error || !WriteFile(outside / "kept", "kept")) return "no folder outside";
    fs::permissions(outside / "locked", fs::perms::none, error);
    if (error) return "no mode for the folder outside";
    const fs::perms outsideMode = fs::status(outside / "locked").permissions();
    fs::path made;
    {
        pxtest::TempDir dir(root.QChild("locked-XXXXXX"));
        if (!dir.Made()) return "not made: " + dir.Error();
        made = dir.Path();
        for (const char* folder : {"locked/inner", "read-only/inner"})
            fs::create_directories(dir.Child(folder), error);
        if (error || !WriteFile(dir.Child("locked/inner/file"), "a") ||
            !WriteFile(dir.Child("read-only/file"), "b") ||
            !WriteFile(dir.Child("read-only-file"), "c"))
            return "no tree";
#ifndef _WIN32
        // Not valid UTF-8: a name that no text can spell.
        if (!WriteFile(dir.Child("meas\377\376-\351"), "d")) return "no file of that name";
        fs::create_directory_symlink(outside, dir.Child("link-to-folder"), error);
        fs::create_symlink(outside / "kept", dir.Child("read-only/link-to-file"), error);
        if (error) return "no links";
#endif
        for (const auto& [entry, mode] : std::vector<std::pair<const char*, fs::perms>>{
                 {"locked/inner/file", fs::perms::none},
                 {"locked/inner", fs::perms::none},
                 {"locked", fs::perms::none},
                 {"read-only/file", fs::perms::none},
                 {"read-only-file", fs::perms::owner_read},
                 {"read-only/inner", fs::perms::owner_read | fs::perms::owner_exec},
                 {"read-only", fs::perms::owner_read | fs::perms::owner_exec}}) {
            fs::permissions(dir.Child(entry), mode, error);
            if (error) return std::string("no mode for ") + entry;
        }
    }
    if (fs::exists(fs::symlink_status(made))) return "left behind: " + made.string();
    if (ReadFile(outside / "kept") != "kept") return "the file behind the link changed";
    if (fs::status(outside / "locked").permissions() != outsideMode)
        return "the folder behind the link got another mode";
    return "";
}

TEST(TempDir, RemovesWhatATestLeftLockedAndNothingBehindALink) {
    pxtest::TempDir root;
    ASSERT_TRUE(root.Made()) << root.Error();
#ifdef _WIN32
    EXPECT_EQ(LeaveLockedTreeAndRemoveIt(root), "");
#else
    // Root passes every permission check: an ordinary user makes the tree and removes it.
    ASSERT_TRUE(pxtest::GiveToOrdinaryUser(root.Path().string()));
    EXPECT_EQ(pxtest::AsOrdinaryUser([&] { return LeaveLockedTreeAndRemoveIt(root); }), "");
#endif
}

TEST(TempDir, RemoveSaysWhetherAnythingIsLeft) {
    pxtest::TempDir dir;
    ASSERT_TRUE(dir.Made()) << dir.Error();
    ASSERT_TRUE(WriteFile(dir.Child("held"), "held"));
#ifdef _WIN32
    // Held open without the sharing of its removal, as a program that works in it holds a file.
    const HANDLE held = CreateFileW(dir.Child("held").c_str(), GENERIC_READ, FILE_SHARE_READ,
                                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE) << GetLastError();
    EXPECT_FALSE(dir.Remove());
    EXPECT_TRUE(fs::exists(dir.Child("held")));
    CloseHandle(held);
#endif
    EXPECT_TRUE(dir.Remove());
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir.Path())));
    EXPECT_TRUE(dir.Remove());
}

#ifndef _WIN32
// A tree deeper than the files that may be open at once goes whole.
TEST(TempDir, RemovesATreeDeeperThanTheDescriptorLimit) {
    constexpr int DEPTH = 200;
    constexpr rlim_t FEW = 32;
    pxtest::TempDir root;
    ASSERT_TRUE(root.Made()) << root.Error();
    const pxtest::ChildResult result = pxtest::RunInChild([&] {
        const rlimit few{FEW, FEW};
        if (::setrlimit(RLIMIT_NOFILE, &few) != 0) return 2;
        fs::path made;
        {
            pxtest::TempDir dir(root.QChild("deep-XXXXXX"));
            if (!dir.Made()) return 3;
            made = dir.Path();
            fs::path deep = made;
            for (int i = 0; i < DEPTH; ++i) deep /= "d";
            std::error_code error;
            fs::create_directories(deep, error);
            if (error || !WriteFile(deep / "file", "deep")) return 4;
        }
        return fs::exists(fs::symlink_status(made)) ? 5 : 0;
    });
    EXPECT_TRUE(result.exited) << result.Describe();
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_TRUE(root.Entries().empty());
}
#endif

}  // namespace
