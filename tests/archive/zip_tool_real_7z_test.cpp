// The happy paths and a few real failures with each installed 7-Zip: the maintained one (7zz)
// and p7zip's (7z), so that both stay proven.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include "archive/zip_tool.h"
#include "tests/archive/archive_sandbox.h"

namespace {

// The parameter is the program name, "7zz" or "7z".
class RealSevenZipTest : public ArchiveSandbox, public ::testing::WithParamInterface<const char*> {
  protected:
    void SetUp() override {
        ArchiveSandbox::SetUp();
        // The test is skipped when the program is absent, but under CI=true it fails, so a missing
        // program never passes as a skip.
        if (RealSevenZip().isEmpty()) {
            const bool ci = qgetenv("CI") == "true";
            if (ci) FAIL() << GetParam() << " is not installed (scripts/install-deps installs it)";
            GTEST_SKIP() << "no " << GetParam() << " on PATH (Debian packages 7zip, p7zip-full)";
        }
        // Outside the current directory, where the runner looks for no program.
        MakeDirs(At("tools/7zip"));
        // The installed program is linked into tools/7zip under its own name, and that folder is
        // handed to SevenZipFrom.
        ASSERT_TRUE(QFile::link(RealSevenZip(), At("tools/7zip/") + GetParam()));
        SevenZipFrom(At("tools/7zip"));
        MakeDirs(At("work/src/nested/deeper"));
        // The sample has a dotfile, a nested folder and a 70000-byte file, so tree comparisons
        // cover hidden files, depth and a file larger than a few bytes.
        WriteFile(At("work/src/DoredIrivAdODU8520dE.s2p"), "! level correction\n1 0 0 0 0\n");
        WriteFile(At("work/src/config.ini"), "[device]\nports=2\n");
        WriteFile(At("work/src/.hidden"), "hidden\n");
        WriteFile(At("work/src/nested/deeper/leaf.bin"), QByteArray(70000, '\x5a'));
        // Every test starts from this archive.
        ASSERT_TRUE(Tool().Compress(At("work/sample.zip"), At("work/src")));
    }

    // work/7zip is never created in these tests.
    CZipTool Tool() const { return CZipTool(At("work/7zip"), At("work"), false, false); }
    QString RealSevenZip() const { return ::RealSevenZip(GetParam()); }
};

TEST_P(RealSevenZipTest, RoundTripIntoNewAndExistingTargets) {
    const auto source = SnapshotTree(At("work/src"));

    // "work/fresh" does not exist yet, so this is the new-target path.
    ASSERT_TRUE(Tool().Extract(At("work/sample.zip"), At("work/fresh")));
    EXPECT_EQ(SnapshotTree(At("work/fresh")), source);

    // An existing target other than the current directory is replaced as a whole.
    MakeDirs(At("work/old"));
    WriteFile(At("work/old/stale.txt"), "stale\n");
    ASSERT_TRUE(Tool().Extract(At("work/sample.zip"), At("work/old")));
    EXPECT_EQ(SnapshotTree(At("work/old")), source);
    EXPECT_FALSE(QFileInfo::exists(At("work/old.BackUp")));
}

// The second Compress writes onto the same archive. Since "out" holds only only.txt, none of the
// first run's entries were kept.
TEST_P(RealSevenZipTest, CompressMakesANewArchiveInsteadOfAdding) {
    MakeDirs(At("work/other"));
    WriteFile(At("work/other/only.txt"), "only this\n");
    ASSERT_TRUE(Tool().Compress(At("work/sample.zip"), At("work/other")));

    ASSERT_TRUE(Tool().Extract(At("work/sample.zip"), At("work/out")));
    EXPECT_EQ(ListInFileSystemOrder(At("work/out")), QStringList{"only.txt"});
}

TEST_P(RealSevenZipTest, CurrentDirectoryIsUnpackedInPlaceAndKeepsItsFiles) {
    MakeDirs(At("work/job"));
    WriteFile(At("work/job/mine.txt"), "the user's file\n");
    ASSERT_TRUE(QDir::setCurrent(At("work/job")));

    // The archive is named through ".." from the current directory, and the target is the current
    // directory itself.
    ASSERT_TRUE(Tool().Extract(QDir::currentPath() + "/../sample.zip", QDir::currentPath()));

    EXPECT_EQ(QDir::currentPath(), At("work/job"));
    // These relative reads go through the current directory, which must still be work/job.
    EXPECT_EQ(ReadFile("mine.txt"), "the user's file\n");
    EXPECT_EQ(ReadFile("DoredIrivAdODU8520dE.s2p"),
              ReadFile(At("work/src/DoredIrivAdODU8520dE.s2p")));
    EXPECT_TRUE(QFileInfo::exists("nested/deeper/leaf.bin"));
    EXPECT_FALSE(QFileInfo::exists(At("work/job.BackUp")));
}

// The folder passed as the tool folder, work/src, holds no program, so the run relies on the
// program's own folder given to SevenZipFrom.
TEST_P(RealSevenZipTest, ProgramOnPathWhenToolDirHasNone) {
    SevenZipFrom(QFileInfo(RealSevenZip()).absolutePath());
    const CZipTool tool(At("work/src"), At("work"), true, true);
    ASSERT_TRUE(tool.Extract(At("work/sample.zip"), At("work/out")));
    EXPECT_EQ(SnapshotTree(At("work/out")), SnapshotTree(At("work/src")));
}

TEST_P(RealSevenZipTest, BadArchivesFailAndPutTheTargetBack) {
    // The three inputs are unreadable bytes, a password-protected archive and a path that is never
    // created.
    WriteFile(At("work/corrupt.zip"), QByteArray("PK\x03\x04", 4) + QByteArray(300, '\x01'));
    // A password-protected archive makes 7-Zip ask on its input; it must fail, not wait.
    QProcess encrypt;
    encrypt.setWorkingDirectory(At("work/src"));
    // 7-Zip is run directly here; "-p" sets the password on the archive it adds config.ini to.
    encrypt.start(RealSevenZip(), {"a", "-tzip", "-pSECRET", At("work/locked.zip"), "config.ini"});
    ASSERT_TRUE(encrypt.waitForFinished(-1));
    ASSERT_EQ(encrypt.exitCode(), 0);

    MakeDirs(At("work/target"));
    WriteFile(At("work/target/keep.txt"), "kept\n");
    const auto before = SnapshotTree(At("work/target"));
    // Each bad input must fail and leave the target exactly as it was, with no .BackUp left over.
    for (const char* archive : {"work/corrupt.zip", "work/locked.zip", "work/absent.zip"}) {
        SCOPED_TRACE(archive);
        EXPECT_FALSE(Tool().Extract(At(archive), At("work/target")));
        EXPECT_EQ(SnapshotTree(At("work/target")), before);
        EXPECT_FALSE(QFileInfo::exists(At("work/target.BackUp")));
    }
}

// The test names say which 7-Zip ran, not the program's file name.
INSTANTIATE_TEST_SUITE_P(Programs, RealSevenZipTest, ::testing::Values("7zz", "7z"),
                         [](const ::testing::TestParamInfo<const char*>& param) {
                             return std::string(param.param) == "7zz" ? "Maintained" : "P7zip";
                         });

}  // namespace
