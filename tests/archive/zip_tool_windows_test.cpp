// The 7-Zip runner on Windows, against the recording stand-in copied in as 7z.exe: the program
// path and command lines it starts, how it judges the child, the guarded unpacking, and
// RemoveTree on a real tree.

#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include "archive/zip_tool.h"
#include "tests/support/temp_dir.h"

namespace {

const QStringList COMPRESS_SWITCHES = {"a", "-tzip", "-r", "-y", "-mm=LZMA"};
const QStringList EXTRACT_SWITCHES = {"x", "-tzip", "-r", "-y", "-mm=LZMA"};

void WriteFile(const QString& path, const QByteArray& content) {
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    file.write(content);
}

QByteArray ReadFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

class ZipToolTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(sandbox.Made()) << sandbox.Error();
        for (const char* dir : {"tools", "tools/binRelease"}) {
            ASSERT_TRUE(QDir().mkpath(At(dir)));
            ASSERT_TRUE(QFile::copy(QString::fromUtf8(PX_FAKE7Z_PATH), At(dir) + "/7z.exe"));
        }
        qputenv("PX_FAKE7Z_RECORD", At("record.txt").toUtf8());
    }
    void TearDown() override {
        for (const char* name : {"PX_FAKE7Z_RECORD", "PX_FAKE7Z_EXIT", "PX_FAKE7Z_WRITE",
                                 "PX_FAKE7Z_WRITE_BYTES", "PX_FAKE7Z_SLEEP_MS"})
            qunsetenv(name);
    }

    QString At(const QString& relative) const { return sandbox.QChild(relative); }

    // argv of the stand-in's last run, argv[0] as a cleaned absolute path.
    QStringList Recorded() const {
        QStringList lines = QString::fromUtf8(ReadFile(At("record.txt")))
                                .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        if (!lines.isEmpty()) lines[0] = QDir::cleanPath(QDir::fromNativeSeparators(lines[0]));
        return lines;
    }

    pxtest::TempDir sandbox;
};

TEST_F(ZipToolTest, StartsSevenZipFromTheToolFolderWithFixedArguments) {
    const struct {
        const char* name;
        bool binRelease;
        bool extract;
        QString program;
        QStringList arguments;
    } cases[] = {
        {"compress", false, false, "tools/7z.exe", COMPRESS_SWITCHES},
        {"compress from binRelease", true, false, "tools/binRelease/7z.exe", COMPRESS_SWITCHES},
        {"extract", false, true, "tools/7z.exe", EXTRACT_SWITCHES},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(At("record.txt"));
        const CZipTool tool(At("tools"), At("tools"), c.binRelease, false);
        const QString archive = At("work/a.zip");
        QStringList expected = QStringList{QDir::cleanPath(At(c.program))} + c.arguments;
        if (c.extract) {
            EXPECT_TRUE(tool.Extract(archive, At("work/dest")));
            expected << archive << "-o" + At("work/dest");
        } else {
            ASSERT_TRUE(QDir().mkpath(At("work/src")));
            EXPECT_TRUE(tool.Compress(archive, At("work/src")));
            expected << archive << At("work/src") + "/*";
        }
        EXPECT_EQ(Recorded(), expected);
    }
}

TEST_F(ZipToolTest, OnlyExitCodeZeroIsSuccess) {
    const CZipTool tool(At("tools"), At("tools"), false, false);
    ASSERT_TRUE(QDir().mkpath(At("src")));
    for (const char* code : {"1", "2", "255"}) {
        SCOPED_TRACE(code);
        qputenv("PX_FAKE7Z_EXIT", code);
        EXPECT_FALSE(tool.Compress(At("out.zip"), At("src")));
    }
    qputenv("PX_FAKE7Z_EXIT", "0");
    EXPECT_TRUE(tool.Compress(At("out.zip"), At("src")));
    // No program in the tool folder: a child that cannot start is a failure, not a hang.
    const CZipTool missing(At("nowhere"), At("nowhere"), false, false);
    EXPECT_FALSE(missing.Compress(At("out.zip"), At("src")));
}

// A target that exists is moved aside while 7-Zip runs, then removed (success) or put back.
TEST_F(ZipToolTest, ExtractReplacesTheTargetOnlyWhenSevenZipSucceeds) {
    const CZipTool tool(At("tools"), At("tools"), false, false);
    WriteFile(At("dest/old.txt"), "old");
    qputenv("PX_FAKE7Z_WRITE", "new.txt");

    qputenv("PX_FAKE7Z_EXIT", "2");
    EXPECT_FALSE(tool.Extract(At("in.zip"), At("dest")));
    EXPECT_EQ(ReadFile(At("dest/old.txt")), "old");
    EXPECT_FALSE(QFileInfo::exists(At("dest/new.txt")));
    EXPECT_FALSE(QFileInfo::exists(At("dest.BackUp")));

    qputenv("PX_FAKE7Z_EXIT", "0");
    EXPECT_TRUE(tool.Extract(At("in.zip"), At("dest")));
    EXPECT_FALSE(QFileInfo::exists(At("dest/old.txt")));
    EXPECT_EQ(ReadFile(At("dest/new.txt")), "written by the child\n");
    EXPECT_FALSE(QFileInfo::exists(At("dest.BackUp")));
}

// Windows has no file-size limit for a process: the one file the run's unpack writes is watched,
// and 7-Zip is ended once it outgrows the bound, long before it would end by itself.
TEST_F(ZipToolTest, TheOneFileUnpackedMayNotOutgrowTheBound) {
    ASSERT_TRUE(QDir().mkpath(At("work")));
    CZipTool tool(At("tools"), At("tools"), false, false);
    tool.SetWorkingFolder(At("work"));
    tool.SetFileSizeLimit(4 << 20);
    qputenv("PX_FAKE7Z_WRITE", "kept.s2p");
    qputenv("PX_FAKE7Z_SLEEP_MS", "20000");

    qputenv("PX_FAKE7Z_WRITE_BYTES", "16777216");
    QElapsedTimer clock;
    clock.start();
    EXPECT_FALSE(tool.ExtractOneInWorkingFolder("PX-K31A.zip", "kept.s2p", "unpacked"));
    EXPECT_LT(clock.elapsed(), 10000) << "7-Zip was not ended";

    QDir(At("work/unpacked")).removeRecursively();
    qputenv("PX_FAKE7Z_WRITE_BYTES", "1048576");
    qputenv("PX_FAKE7Z_SLEEP_MS", "0");
    EXPECT_TRUE(tool.ExtractOneInWorkingFolder("PX-K31A.zip", "kept.s2p", "unpacked"));
    EXPECT_EQ(QFileInfo(At("work/unpacked/kept.s2p")).size(), 1 << 20);
}

TEST_F(ZipToolTest, RemoveTreeRemovesExactlyTheTree) {
    const CZipTool tool(At("tools"), At("tools"), false, false);
    WriteFile(At("tree/a.txt"), "a");
    WriteFile(At("tree/sub/b.txt"), "b");
    WriteFile(At("tree/sub/deeper/c.txt"), "c");
    WriteFile(At("tree-sibling/d.txt"), "d");
    WriteFile(At("file.txt"), "f");

    EXPECT_TRUE(tool.RemoveTree(At("tree")));
    EXPECT_FALSE(QFileInfo::exists(At("tree")));
    EXPECT_EQ(ReadFile(At("tree-sibling/d.txt")), "d");
    // Nothing there, or not a folder: false, and the file stays.
    EXPECT_FALSE(tool.RemoveTree(At("tree")));
    EXPECT_FALSE(tool.RemoveTree(At("file.txt")));
    EXPECT_EQ(ReadFile(At("file.txt")), "f");
}

}  // namespace
