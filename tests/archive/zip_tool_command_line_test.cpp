// The runner's command lines and results, checked against the recording stand-in for 7-Zip.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>
#include <ostream>
#include <vector>

#include "archive/zip_tool.h"
#include "tests/archive/archive_sandbox.h"

namespace {

enum class Operation { Compress, Extract };

struct CommandLineCase {
    const char* label;
    const char* toolDir;  // "@" is the sandbox
    bool binRelease;
    Operation operation;
    const char* first;   // archive path
    const char* second;  // source or target directory
    QStringList expected;
};

const QStringList COMPRESS_SWITCHES = {"a", "-tzip", "-r", "-y", "-mm=LZMA"};
const QStringList EXTRACT_SWITCHES = {"x", "-tzip", "-r", "-y", "-mm=LZMA"};

QStringList Line(const char* program, const QStringList& switches, const char* archive,
                 const char* last) {
    return QStringList{program} + switches + QStringList{archive, last};
}

// The program comes from PATH (tools/), whatever the tool directory says: that names where
// 7-Zip is shipped on Windows only.
const CommandLineCase COMMAND_LINE_CASES[] = {
    {"compress", "@/tools", false, Operation::Compress, "@/work/out.zip", "@/work/src",
     Line("@/tools/7z", COMPRESS_SWITCHES, "@/work/out.zip", "@/work/src/*")},
    {"binRelease names no folder here", "@/tools", true, Operation::Compress, "@/work/out.zip",
     "@/work/src", Line("@/tools/7z", COMPRESS_SWITCHES, "@/work/out.zip", "@/work/src/*")},
    {"tool dir with trailing separator", "@/tools/", false, Operation::Compress, "@/work/out.zip",
     "@/work/src", Line("@/tools/7z", COMPRESS_SWITCHES, "@/work/out.zip", "@/work/src/*")},
    {"tool dir with dot components", "@/./tools/./", true, Operation::Compress, "@/work/out.zip",
     "@/work/src", Line("@/tools/7z", COMPRESS_SWITCHES, "@/work/out.zip", "@/work/src/*")},
    {"tool dir elsewhere", "@/work", false, Operation::Compress, "@/work/out.zip", "@/work/src",
     Line("@/tools/7z", COMPRESS_SWITCHES, "@/work/out.zip", "@/work/src/*")},
    {"source with trailing separator", "@/tools", false, Operation::Compress, "@/work/out.zip",
     "@/work/src//", Line("@/tools/7z", COMPRESS_SWITCHES, "@/work/out.zip", "@/work/src/*")},
    {"source is the root", "@/tools", false, Operation::Compress, "@/work/out.zip", "/",
     Line("@/tools/7z", COMPRESS_SWITCHES, "@/work/out.zip", "/*")},
    // A backslash is an ordinary character of names here and reaches the child as it is.
    {"compress keeps backslashes in names", "@/tools", false, Operation::Compress,
     "@/work/a\\out.zip", "@/work/src\\",
     Line("@/tools/7z", COMPRESS_SWITCHES, "@/work/a\\out.zip", "@/work/src\\/*")},
    {"extract", "@/tools", false, Operation::Extract, "@/work/in.zip", "@/work/dest",
     Line("@/tools/7z", EXTRACT_SWITCHES, "@/work/in.zip", "-o@/work/dest")},
    {"archive with doubled separator", "@/tools", false, Operation::Extract, "@/work//in.zip",
     "@/work/dest", Line("@/tools/7z", EXTRACT_SWITCHES, "@/work/in.zip", "-o@/work/dest")},
    {"archive and target with dot components", "@/tools", false, Operation::Extract,
     "@/work/./sub/../in.zip", "@/work/./dest/",
     Line("@/tools/7z", EXTRACT_SWITCHES, "@/work/in.zip", "-o@/work/dest")},
    {"extract keeps backslashes in names", "@/tools", false, Operation::Extract, "@/work/a\\in.zip",
     "@/work/cal\\2026\\",
     Line("@/tools/7z", EXTRACT_SWITCHES, "@/work/a\\in.zip", "-o@/work/cal\\2026\\")},
    // The target is resolved once, against the current directory; the archive is only cleaned.
    {"relative target resolved, archive kept relative", "@/tools", false, Operation::Extract,
     "work/in.zip", "work/dest",
     Line("@/tools/7z", EXTRACT_SWITCHES, "work/in.zip", "-o@/work/dest")},
};

// Names the row in failure messages instead of dumping its bytes.
void PrintTo(const CommandLineCase& c, std::ostream* os) { *os << c.label; }

class CommandLine : public ArchiveSandbox, public testing::WithParamInterface<CommandLineCase> {};

TEST_P(CommandLine, ReachesTheChildArgumentByArgument) {
    const CommandLineCase& c = GetParam();
    const CZipTool tool(Expand(c.toolDir), root, c.binRelease, false);
    const QString first = Expand(c.first);
    const QString second = Expand(c.second);

    const bool ok = c.operation == Operation::Compress ? tool.Compress(first, second)
                                                       : tool.Extract(first, second);

    EXPECT_TRUE(ok);
    QStringList expected;
    for (const QString& argument : c.expected) {
        expected << Expand(argument);
    }
    EXPECT_EQ(RecordedCommandLine(), expected);
}

INSTANTIATE_TEST_SUITE_P(Runner, CommandLine, testing::ValuesIn(COMMAND_LINE_CASES),
                         [](const testing::TestParamInfo<CommandLineCase>& param) {
                             std::string name = param.param.label;
                             for (char& ch : name) {
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) {
                                     ch = '_';
                                 }
                             }
                             return name;
                         });

using Runner = ArchiveSandbox;

TEST_F(Runner, ResultFollowsTheChildsExit) {
    struct Case {
        const char* exit;
        bool expected;
    };
    const Case cases[] = {
        {"0", true}, {"1", false}, {"2", false}, {"255", false}, {"abort", false}};
    const CZipTool tool(At("tools"), root, false, false);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.exit);
        SetChildExit(c.exit);
        EXPECT_EQ(tool.Compress(At("work/out.zip"), At("work")), c.expected);
        EXPECT_EQ(tool.Extract(At("work/out.zip"), At("work/dest")), c.expected);
    }
}

TEST_F(Runner, CompressDeletesAnOldArchiveFileButNoDirectory) {
    const CZipTool tool(At("tools"), root, false, false);
    WriteFile(At("work/old.zip"), "an archive from before");
    MakeDirs(At("work/folder.zip/inside"));

    EXPECT_TRUE(tool.Compress(At("work/old.zip"), At("work")));
    EXPECT_TRUE(tool.Compress(At("work/folder.zip"), At("work")));

    EXPECT_FALSE(QFileInfo::exists(At("work/old.zip")));
    EXPECT_TRUE(QFileInfo(At("work/folder.zip/inside")).isDir());
}

// Only absolute PATH entries are searched: a relative one (or an empty one, which a shell
// reads as ".") would run a 7z from whatever folder the caller stands in, and the tool
// directory is never searched here.
TEST_F(Runner, ProgramComesOnlyFromAbsolutePathEntries) {
    MakeDirs(At("work/bin"));
    ASSERT_TRUE(QFile::link(QStringLiteral(PX_FAKE7Z_PATH), At("work/bin/7z")));
    ASSERT_TRUE(QFile::link(QStringLiteral(PX_FAKE7Z_PATH), At("work/7z")));
    // An entry outside the current directory that leads back into it.
    ASSERT_TRUE(QFile::link(At("work"), At("nopath/into-work")));
    ASSERT_TRUE(QDir::setCurrent(At("work")));

    struct Case {
        const char* path;
        const char* program;  // empty: nothing may run
    };
    const Case cases[] = {
        {"@/tools", "@/tools/7z"},
        {"@/nopath:@/tools", "@/tools/7z"},
        {"@/nopath/../tools/", "@/tools/7z"},
        {"bin:@/tools", "@/tools/7z"},
        // Absolute entries that reach the current directory or below it: anybody who may write
        // the folder could have put the program there.
        {"@/work/bin:@/tools", "@/tools/7z"},
        {"@/work:@/nopath", ""},
        {"@/nopath/into-work:@/nopath/into-work/bin", ""},
        {"/proc/self/cwd:/proc/self/cwd/bin", ""},
        {".:@/nopath", ""},
        {":@/nopath", ""},
        {"bin", ""},
        {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        SevenZipFrom(Expand(c.path));
        QFile::remove(At("tools/argv.txt"));
        const CZipTool tool(At("work"), root, false, false);
        const bool expected = *c.program != '\0';

        EXPECT_EQ(tool.Compress(At("work/out.zip"), At("work/src")), expected);

        const QStringList line = RecordedCommandLine();
        EXPECT_EQ(line.value(0), expected ? Expand(c.program) : QString());
    }
}

// The maintained 7-Zip ("7zz") before p7zip's "7z" in each folder, and PATH's order first.
TEST_F(Runner, TakesTheMaintainedSevenZipFirstInEachFolder) {
    // Below tools/, which leads out of the current directory.
    MakeDirs(At("tools/both"));
    MakeDirs(At("tools/only7zz"));
    ASSERT_TRUE(QFile::link(QStringLiteral(PX_FAKE7Z_PATH), At("tools/both/7z")));
    ASSERT_TRUE(QFile::link(QStringLiteral(PX_FAKE7Z_PATH), At("tools/both/7zz")));
    ASSERT_TRUE(QFile::link(QStringLiteral(PX_FAKE7Z_PATH), At("tools/only7zz/7zz")));
    // Copies that may not be run: a program no one can start is no 7-Zip, whatever its name.
    MakeDirs(At("tools/noexec"));
    MakeDirs(At("tools/noexec7zz"));
    const QFileDevice::Permissions readWrite = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
    for (const char* copy : {"tools/noexec/7zz", "tools/noexec/7z", "tools/noexec7zz/7zz"}) {
        ASSERT_TRUE(QFile::copy(QStringLiteral(PX_FAKE7Z_PATH), At(copy)));
        ASSERT_TRUE(QFile::setPermissions(At(copy), readWrite));
    }
    ASSERT_TRUE(QFile::link(QStringLiteral(PX_FAKE7Z_PATH), At("tools/noexec7zz/7z")));
    struct Case {
        const char* path;
        const char* program;
    };
    const Case cases[] = {
        {"@/tools/both", "@/tools/both/7zz"},
        {"@/tools/only7zz", "@/tools/only7zz/7zz"},
        {"@/tools:@/tools/only7zz", "@/tools/7z"},
        {"@/nopath:@/tools/only7zz:@/tools", "@/tools/only7zz/7zz"},
        {"@/tools/noexec:@/tools/both", "@/tools/both/7zz"},
        {"@/tools/noexec7zz:@/tools/both", "@/tools/noexec7zz/7z"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        SevenZipFrom(Expand(c.path));
        QFile::remove(At("tools/argv.txt"));
        EXPECT_TRUE(
            CZipTool(At("work"), root, false, false).Compress(At("work/out.zip"), At("work/src")));
        EXPECT_EQ(RecordedCommandLine().value(0), Expand(c.program));
    }
}

TEST_F(Runner, MissingProgramFailsWithoutRunningAnything) {
    SevenZipFrom(At("nopath"));
    const CZipTool tool(At("tools"), root, false, false);
    EXPECT_FALSE(tool.Compress(At("work/out.zip"), At("work")));
    EXPECT_FALSE(tool.Extract(At("work/out.zip"), At("work/dest")));
    EXPECT_TRUE(RecordedCommandLine().isEmpty());
    EXPECT_FALSE(QFileInfo::exists(At("work/dest")));
}

// A child that writes more than a pipe holds, or that reads its input to the end, still
// finishes: its output is drained and its input is closed. The ctest time limit turns a hang
// into a failure.
TEST_F(Runner, ChattyChildOrChildReadingInputStillFinishes) {
    const CZipTool tool(At("tools"), root, false, false);
    SetChild("PX_FAKE7Z_CHATTER", QStringLiteral("4194304"));
    EXPECT_TRUE(tool.Compress(At("work/out.zip"), At("work")));
    SetChild("PX_FAKE7Z_READ_STDIN", QStringLiteral("1"));
    EXPECT_TRUE(tool.Extract(At("work/out.zip"), At("work/dest")));
}

// What --verbose shows of a child: the program, how it ended, and its last few lines, however
// much it wrote and however it drew its progress.
TEST_F(Runner, TellsTheObserverHowEachChildEnded) {
    struct Case {
        const char* label;
        const char* exit;
        const char* chatter;  // bytes of 'x' without a line end, before the text
        const char* say;
        bool ended;
        int exitCode;
        QStringList lastLines;
    };
    const Case cases[] = {
        {"two lines",
         "0",
         "",
         "Everything is Ok\nFiles: 2\n",
         true,
         0,
         {"Everything is Ok", "Files: 2"}},
        {"only the last five",
         "2",
         "",
         "1\n2\n3\n4\n5\n6\n7\n",
         true,
         2,
         {"3", "4", "5", "6", "7"}},
        {"progress redrawn, blanks dropped",
         "0",
         "",
         " 10%\r 99%\b\b\bERROR: Data Error\n\n  \n",
         true,
         0,
         {"10%", "99%", "ERROR: Data Error"}},
        {"silent", "1", "", "", true, 1, {}},
        {"ended by a signal", "abort", "", "going\n", false, -1, {"going"}},
    };
    CZipTool tool(At("tools"), root, false, false);
    std::vector<SevenZipRun> runs;
    tool.SetRunObserver([&](const SevenZipRun& run) { runs.push_back(run); });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        SetChildExit(c.exit);
        SetChild("PX_FAKE7Z_CHATTER", c.chatter);
        SetChild("PX_FAKE7Z_SAY", c.say);
        runs.clear();
        tool.Compress(At("work/out.zip"), At("work"));
        tool.Extract(At("work/out.zip"), At("work/dest"));
        ASSERT_EQ(runs.size(), 2u);
        for (const SevenZipRun& run : runs) {
            EXPECT_EQ(run.program, At("tools/7z"));
            EXPECT_TRUE(run.started);
            EXPECT_EQ(run.ended, c.ended);
            EXPECT_EQ(run.exitCode, c.exitCode);
            EXPECT_EQ(run.lastLines, c.lastLines);
        }
        EXPECT_EQ(runs[0].arguments.value(0), "a");
        EXPECT_EQ(QStringList(runs[1].program) + runs[1].arguments, RecordedCommandLine());
    }
}

// A child that writes megabytes is remembered by its end only.
TEST_F(Runner, KeepsOnlyTheEndOfAFloodOfOutput) {
    CZipTool tool(At("tools"), root, false, false);
    SevenZipRun last;
    tool.SetRunObserver([&](const SevenZipRun& run) { last = run; });
    SetChild("PX_FAKE7Z_CHATTER", QStringLiteral("4194304"));
    SetChild("PX_FAKE7Z_SAY", QStringLiteral("\nthe end\n"));
    EXPECT_TRUE(tool.Compress(At("work/out.zip"), At("work")));
    ASSERT_EQ(last.lastLines.size(), 2);
    EXPECT_LE(last.lastLines[0].size(), 4096);
    EXPECT_EQ(last.lastLines[1], "the end");
}

TEST_F(Runner, TellsTheObserverThatNoProgramWasFound) {
    SevenZipFrom(At("nopath"));
    CZipTool tool(At("tools"), root, false, false);
    std::vector<SevenZipRun> runs;
    tool.SetRunObserver([&](const SevenZipRun& run) { runs.push_back(run); });
    EXPECT_FALSE(tool.Extract(At("work/out.zip"), At("work/dest")));
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_TRUE(runs[0].program.isEmpty());
    EXPECT_FALSE(runs[0].started);
    EXPECT_FALSE(runs[0].ended);
}

}  // namespace

namespace {

using RunnerCancel = ArchiveSandbox;

// A cancel request ends the running child at once (the stand-in would otherwise sleep past the
// test's time limit); the unpack fails and puts the target back. Asked before the start, it
// runs nothing.
TEST_F(RunnerCancel, EndsTheChildAndPutsTheTargetBack) {
    MakeDirs(At("work/dest"));
    WriteFile(At("work/dest/keep.txt"), "kept\n");
    const auto before = SnapshotTree(At("work/dest"));
    const QString pidFile = At("tools/pid.txt");
    SetChild("PX_FAKE7Z_PID", pidFile);
    SetChild("PX_FAKE7Z_SLEEP_MS", QStringLiteral("600000"));
    CZipTool tool(At("tools"), root, false, false);
    tool.SetCancelCheck([&] { return QFileInfo::exists(pidFile); });

    EXPECT_FALSE(tool.Extract(At("work/in.zip"), At("work/dest")));

    const qint64 pid = ReadFile(pidFile).trimmed().toLongLong();
    ASSERT_GT(pid, 0);
    EXPECT_FALSE(QFileInfo::exists(QStringLiteral("/proc/%1").arg(pid))) << "child left running";
    EXPECT_EQ(SnapshotTree(At("work/dest")), before);
    EXPECT_FALSE(QFileInfo::exists(At("work/dest.BackUp")));

    QFile::remove(At("tools/argv.txt"));
    EXPECT_FALSE(tool.Compress(At("work/out.zip"), At("work/dest")));
    EXPECT_TRUE(RecordedCommandLine().isEmpty());
}

}  // namespace

namespace {

// The run's unpack in its private folder: 7-Zip runs there and sees the three fixed names as
// they are, or nothing runs when a name could mean more to 7-Zip than one entry of that folder.
TEST_F(Runner, ExtractOneInWorkingFolderPassesOnlyPlainNames) {
    MakeDirs(At("work/staging"));
    struct Case {
        const char* archive;
        const char* entry;
        const char* target;
        bool runs;
    };
    const Case cases[] = {
        {"PX-K31A.zip", "kept.s2p", "unpacked", true},
        {"-ao.zip", "kept.s2p", "unpacked", false},
        {"@list", "kept.s2p", "unpacked", false},
        {"a*.zip", "kept.s2p", "unpacked", false},
        {"a?.zip", "kept.s2p", "unpacked", false},
        {"[a].zip", "kept.s2p", "unpacked", false},
        {"../PX-K31A.zip", "kept.s2p", "unpacked", false},
        {"PX-K31A.zip", "kept.s2p", "sub/dir", false},
        {"PX-K31A.zip", "kept.s2p", "..", false},
        {"PX-K31A.zip", "kept.s2p", "", false},
        {"/abs.zip", "kept.s2p", "unpacked", false},
        {"PX-K31A.zip", "*", "unpacked", false},
        {"PX-K31A.zip", "sub/kept.s2p", "unpacked", false},
        {"PX-K31A.zip", "-r", "unpacked", false},
        {"PX-K31A.zip", "@names", "unpacked", false},
        {"PX-K31A.zip", "", "unpacked", false},
    };
    CZipTool tool(At("tools"), root, false, false);
    EXPECT_FALSE(tool.ExtractOneInWorkingFolder("PX-K31A.zip", "kept.s2p", "unpacked"))
        << "no working folder";
    tool.SetWorkingFolder(At("work/staging"));
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.archive) + " -o" + c.target + " " + c.entry);
        QFile::remove(At("tools/argv.txt"));
        EXPECT_EQ(tool.ExtractOneInWorkingFolder(c.archive, c.entry, c.target), c.runs);
        const QStringList expected = c.runs ? QStringList{At("tools/7z"),
                                                          "x",
                                                          "-tzip",
                                                          "-r-",
                                                          "-y",
                                                          c.archive,
                                                          QStringLiteral("-o") + c.target,
                                                          c.entry,
                                                          QStringLiteral("-x!") + c.entry + "/*"}
                                            : QStringList{};
        EXPECT_EQ(RecordedCommandLine(), expected);
    }
}

}  // namespace
