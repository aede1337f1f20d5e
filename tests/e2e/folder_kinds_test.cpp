// px-k31a-read as an ordinary user in the folders users really share: a group's setgid folder,
// a folder that a reader holds locked, a drop folder its user may not list, umask 0777, few
// descriptors, an archive with a folder nobody may enter. Root passes every permission and
// owner check, so under root each run is made as Debian's unprivileged user (setpriv). Each
// checks stdout byte for byte, the exit code and every file in and around the folder.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/ordinary_user.h"
#include "tests/support/sim_process.h"
#include "tests/support/stored_zip.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_files.h"
#include "tests/support/time_slack.h"
#include "tests/support/tool_launcher.h"
#include "tests/support/tree_snapshot.h"

namespace {

using pxtest::ReadFile;
using pxtest::SUCCESS_LINE;
using pxtest::WriteFile;

const int RUN_TIMEOUT_MS = pxtest::WithSlackMs(60000);

// How a run is started, beyond its folder.
struct RunSettings {
    std::vector<gid_t> groups;    // the ordinary user's supplementary groups
    int umask = -1;               // the run's umask, when set
    int descriptorLimit = 0;      // its RLIMIT_NOFILE, soft and hard, when set
    int softDescriptorLimit = 0;  // its soft RLIMIT_NOFILE alone, when set
    std::string pathFirst;        // a folder put first on PATH
    QStringList arguments;        // the tool's arguments
};

// The runs' world: a simulator that any user may reach, a folder around the run's folder, the
// ordinary user's own folder for its named mutex and lock files, and a copy of the tool that
// user may run (the build folder may lie where another user cannot reach it).
class FolderKinds : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(sim.Ready()) << sim.Error();
        ASSERT_TRUE(sim.OpenToAllUsers());
        servers = sim.UsbipServers();
        ASSERT_TRUE(around.Made()) << around.Error();
        ASSERT_EQ(::chmod(Around().c_str(), 0755), 0);
        ASSERT_TRUE(runtimeAround.Made()) << runtimeAround.Error();
        ASSERT_EQ(::chmod(runtimeAround.Path().c_str(), 0755), 0);
        ASSERT_EQ(::mkdir(Runtime().c_str(), 0700), 0);
        ASSERT_TRUE(pxtest::GiveToOrdinaryUser(Runtime()));
        ASSERT_TRUE(QFile::copy(PX_READ_BINARY, QString::fromStdString(Tool())));
        ASSERT_EQ(::chmod(Tool().c_str(), 0755), 0);
        sample = ReadFile(PX_SAMPLE_S2P);
        ASSERT_FALSE(sample.empty());
    }

    std::string Around() const { return around.QPath().toStdString(); }
    std::string Runtime() const { return runtimeAround.QPath().toStdString() + "/runtime"; }
    std::string Folder() const { return Around() + "/measurement"; }
    std::string Tool() const { return runtimeAround.QPath().toStdString() + "/px-k31a-read"; }

    // The run's folder with `mode`, owned by the ordinary user (`theirs`) or by whoever runs the
    // tests, in group `group` when given.
    void MakeFolder(mode_t mode, bool theirs, gid_t group = 0) {
        ASSERT_EQ(::mkdir(Folder().c_str(), 0700), 0);
        if (theirs) {
            ASSERT_TRUE(pxtest::GiveToOrdinaryUser(Folder()));
        }
        if (group != 0 && pxtest::IsRoot()) {
            ASSERT_EQ(::lchown(Folder().c_str(), -1, group), 0);
        }
        ASSERT_EQ(::chmod(Folder().c_str(), mode), 0);
    }

    // The tool as the ordinary user, in the run's folder.
    pxtest::ToolResult Run(const RunSettings& settings = {}) {
        std::string error;
        pxtest::ToolOptions options;
        options.through = pxtest::OrdinaryUserCommand(settings.groups, &error);
        EXPECT_EQ(error, "");
        if (settings.umask >= 0)
            options.shellBefore +=
                "umask " + QString::number(settings.umask, 8).toStdString() + " &&";
        if (settings.descriptorLimit > 0)
            options.shellBefore += " ulimit -n " + std::to_string(settings.descriptorLimit) + " &&";
        if (settings.softDescriptorLimit > 0)
            options.shellBefore +=
                " ulimit -Sn " + std::to_string(settings.softDescriptorLimit) + " &&";
        options.folder = QString::fromStdString(Folder());
        options.usbipServers = servers;
        options.environment = {{"XDG_RUNTIME_DIR", QString::fromStdString(Runtime())}};
        options.pathFirst = QString::fromStdString(settings.pathFirst);
        options.arguments = settings.arguments;
        options.forwardStderr = true;
        return pxtest::RunTool(Tool(), options, RUN_TIMEOUT_MS);
    }

    // The run printed its success line and left the result alone in the folder.
    void ExpectSucceeded(const pxtest::ToolResult& result) const {
        EXPECT_EQ(result.out, SUCCESS_LINE);
        EXPECT_EQ(result.exitCode, 0);
        ExpectOnlyTheResult();
    }

    // The folder holds the result and nothing else; around it, nothing changed.
    void ExpectOnlyTheResult() const {
        const pxtest::TreeSnapshot expected = {
            {"measurement", "dir"},
            {"measurement/PX-K31A.s2p", pxtest::FileEntry(sample)},
        };
        EXPECT_EQ(pxtest::DescribeDifferences(expected, pxtest::SnapshotTree(Around())), "");
    }

    pxtest::SimProcess sim{PX_SIM_BINARY, {"--region0", PX_SAMPLE_ZIP}};
    std::string servers;  // USBIP_SERVERS of the runs: the simulator above, unless a test says
    pxtest::TempDir around;
    // The ordinary user's runtime folder, apart: its named mutex stays there after the runs.
    pxtest::TempDir runtimeAround;
    std::string sample;
};

// A new folder in a setgid folder inherits the bit: the run's private folder must still be made,
// every time, and go again.
TEST_F(FolderKinds, AGroupsSetgidFolderWorksRunAfterRun) {
    MakeFolder(02775, false, pxtest::SHARED_GROUP);
    RunSettings inTheGroup;
    inTheGroup.groups = {pxtest::SHARED_GROUP};
    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE(run);
        const pxtest::ToolResult result = Run(inTheGroup);
        ExpectSucceeded(result);
    }
}

// Anyone who may read the folder may lock it: that stops no run.
TEST_F(FolderKinds, AReadersLockOnTheFolderStopsNoRun) {
    MakeFolder(0755, true);
    const int reader = ::open(Folder().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    ASSERT_EQ(::flock(reader, LOCK_EX | LOCK_NB), 0);
    const pxtest::ToolResult result = Run();
    ::close(reader);
    ExpectSucceeded(result);
}

// A drop folder takes files from users who may not list it; the run needs no listing.
TEST_F(FolderKinds, ADropFolderItsUserMayNotListWorks) {
    if (!pxtest::IsRoot()) {
        GTEST_SKIP() << "a folder that its user may write but not list needs another owner";
    }
    for (const mode_t mode : {0733, 01733}) {
        SCOPED_TRACE(mode);
        MakeFolder(mode, false);
        const pxtest::ToolResult result = Run();
        ExpectSucceeded(result);
        ASSERT_TRUE(QDir(QString::fromStdString(Folder())).removeRecursively());
    }
}

// What a run killed in a drop folder left is found by its name, without a listing, and goes
// with the next run.
TEST_F(FolderKinds, AKilledRunsFolderGoesEvenFromADropFolder) {
    if (!pxtest::IsRoot()) {
        GTEST_SKIP() << "a folder that its user may write but not list needs another owner";
    }
    MakeFolder(0733, false);
    const std::string leftover =
        Folder() + "/.px-k31a-read." + std::to_string(pxtest::OrdinaryUid()) + ".2";
    ASSERT_EQ(::mkdir(leftover.c_str(), 0700), 0);
    pxtest::WriteFile(QString::fromStdString(leftover + "/PX-K31A.zip"), "partial");
    ASSERT_TRUE(pxtest::GiveToOrdinaryUser(leftover + "/PX-K31A.zip"));
    ASSERT_TRUE(pxtest::GiveToOrdinaryUser(leftover));
    ExpectSucceeded(Run());
}

// Entries that are no leftover of the user's runs at all eight names of the run's private
// folder (another user's, or folders of the user's own open to others): one line, exit code 1,
// and every entry stays as it was.
TEST_F(FolderKinds, EntriesAtEveryStagingNameGiveOneLine) {
    MakeFolder(0777, false);
    for (int index = 0; index < 8; ++index) {
        const std::string name = Folder() + "/.px-k31a-read." +
                                 std::to_string(pxtest::OrdinaryUid()) + "." +
                                 std::to_string(index);
        ASSERT_EQ(::mkdir(name.c_str(), 0755), 0);
        if (index % 2 == 1) {
            ASSERT_TRUE(pxtest::GiveToOrdinaryUser(name));
        }
    }
    const pxtest::TreeSnapshot before = pxtest::SnapshotTree(Around());
    const pxtest::ToolResult result = Run();
    EXPECT_EQ(result.out,
              "Error: Other users' entries take every name of a staging folder (.px-k31a-read.*) "
              "in the current folder.\n");
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(pxtest::DescribeDifferences(before, pxtest::SnapshotTree(Around())), "");
}

// A umask that takes even the owner's bits: the run's own files stay usable to the run, and the
// result gets what the umask gives a new file, mode 0000, as any program's new file would. Its
// owner gives themselves the right to read it before anyone but root can read it.
TEST_F(FolderKinds, UmaskThatTakesEveryBitWorks) {
    MakeFolder(0755, true);
    RunSettings settings;
    settings.umask = 0777;
    const pxtest::ToolResult result = Run(settings);
    const std::string resultFile = Folder() + "/PX-K31A.s2p";
    struct stat info {};
    ASSERT_EQ(::stat(resultFile.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0u);
    EXPECT_EQ(info.st_uid, pxtest::OrdinaryUid());
    ASSERT_EQ(::chmod(resultFile.c_str(), 0400), 0);
    ExpectSucceeded(result);
}

// However few descriptors the run may open, it ends with one line and leaves nothing behind,
// before it looks for a device: a run that would find none says the same. A soft limit below
// what a run needs is raised as far as the hard one allows.
TEST_F(FolderKinds, FewDescriptorsGiveOneErrorLineAndLeaveNothing) {
    MakeFolder(0755, true);
    const std::string withDevice = servers;
    for (int limit = 5; limit <= 20; ++limit) {
        for (const std::string& searched : {withDevice, std::string()}) {
            SCOPED_TRACE("ulimit -n " + std::to_string(limit) + ", USBIP_SERVERS=" + searched);
            servers = searched;
            RunSettings settings;
            settings.descriptorLimit = limit;
            const pxtest::ToolResult result = Run(settings);
            EXPECT_EQ(result.out, "Error: Too few files may be open at once (ulimit -n " +
                                      std::to_string(limit) + "); px-k31a-read needs 64.\n");
            EXPECT_EQ(result.exitCode, 1);
            const pxtest::TreeSnapshot expected = {{"measurement", "dir"}};
            EXPECT_EQ(pxtest::DescribeDifferences(expected, pxtest::SnapshotTree(Around())), "");
        }
    }
    servers = withDevice;
    RunSettings softOnly;
    softOnly.softDescriptorLimit = 5;
    const pxtest::ToolResult result = Run(softOnly);
    ExpectSucceeded(result);
}

// 64 files are a margin: a run takes about 20 at its peak, and asks many USB/IP servers within
// that limit too (in waves), the device's among them.
TEST_F(FolderKinds, SixtyFourFilesAreEnoughForManyServers) {
    constexpr int SERVERS = 40;
    std::string many;
    for (int i = 0; i < SERVERS; ++i) {
        // Each name its own server to the run, each leading to the one simulator.
        const std::string link =
            runtimeAround.QPath().toStdString() + "/sim-" + std::to_string(i) + ".sock";
        ASSERT_EQ(::symlink(sim.SocketPath().c_str(), link.c_str()), 0) << link;
        many += (many.empty() ? "unix:" : ",unix:") + link;
    }
    MakeFolder(0755, true);
    servers = many;
    RunSettings listing;
    listing.arguments = QStringList{"--list"};
    const pxtest::ToolResult listed = Run(listing);
    const QStringList lines = QString::fromStdString(listed.out).split('\n', Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), SERVERS) << listed.out;
    RunSettings settings;
    settings.descriptorLimit = 64;
    settings.arguments = QStringList{"--device", lines.last().section('\t', 0, 0)};
    const pxtest::ToolResult result = Run(settings);
    ExpectSucceeded(result);
}

// An archive may bring folders that nobody may enter, list or change (p7zip makes them the
// owner's, 7-Zip keeps what the archive says): the run's cleanup removes them all the same.
TEST_F(FolderKinds, AnArchivesFolderThatNobodyMayEnterGoesWithTheRun) {
    pxtest::ZipEntry locked{"locked", "", pxtest::ZipEntry::Kind::Folder};
    locked.folderMode = 0;
    pxtest::ZipEntry lockedFull{"locked-full", "", pxtest::ZipEntry::Kind::Folder};
    pxtest::ZipEntry inside{"locked-full/file", "data"};
    lockedFull.folderMode = 0;
    const std::string zip = Around() + "/locked.zip";
    // The folders' modes are set after their contents are unpacked.
    ASSERT_NO_FATAL_FAILURE(WriteFile(
        zip,
        pxtest::StoredZip({{"DoredIrivAdODU8520dE.s2p", sample}, inside, locked, lockedFull})));
    ASSERT_EQ(::chmod(zip.c_str(), 0644), 0);
    pxtest::SimProcess lockedSim(PX_SIM_BINARY, {"--region0", zip});
    ASSERT_TRUE(lockedSim.Ready()) << lockedSim.Error();
    ASSERT_TRUE(lockedSim.OpenToAllUsers());
    servers = lockedSim.UsbipServers();
    MakeFolder(0755, true);
    const pxtest::ToolResult result = Run();
    EXPECT_EQ(result.out, SUCCESS_LINE);
    EXPECT_EQ(result.exitCode, 0);
    ASSERT_TRUE(QFile::remove(QString::fromStdString(zip)));
    ExpectOnlyTheResult();
}

// 7-Zip gets standard input, output and error, and no other descriptor of the run's: not its
// device, its folders or its pipes.
TEST_F(FolderKinds, SevenZipInheritsNoDescriptorOfTheRun) {
    MakeFolder(0755, true);
    pxtest::TempDir bin;
    ASSERT_TRUE(bin.Made()) << bin.Error();
    ASSERT_EQ(::chmod(bin.Path().c_str(), 0755), 0);
    const std::string listing = Runtime() + "/descriptors";
    // `ls` opens one folder of its own to list: the fourth descriptor.
    const std::string fake = bin.QPath().toStdString() + "/7z";
    ASSERT_NO_FATAL_FAILURE(
        WriteFile(fake, "#!/bin/sh\nexec ls /proc/self/fd > " + listing + "\n"));
    ASSERT_EQ(::chmod(fake.c_str(), 0755), 0);
    ASSERT_EQ(::symlink("7z", (bin.QPath().toStdString() + "/7zz").c_str()), 0);
    RunSettings settings;
    settings.pathFirst = bin.QPath().toStdString();
    const pxtest::ToolResult result = Run(settings);
    // The stand-in unpacks nothing.
    EXPECT_EQ(result.out,
              "Error: PX-K31A.zip from the device holds no DoredIrivAdODU8520dE.s2p.\n");
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(ReadFile(listing), "0\n1\n2\n3\n");
}

}  // namespace
