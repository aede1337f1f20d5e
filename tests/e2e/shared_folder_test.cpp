// px-k31a-read in a folder that other users may write to: a folder name in any encoding, and a
// second user who swaps names for links while runs go on. Each checks the files in and around
// the folder byte for byte.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <cstdio>
#include <string>

#include "tests/support/sim_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_files.h"
#include "tests/support/time_slack.h"
#include "tests/support/tool_launcher.h"
#include "tests/support/tree_snapshot.h"

namespace {

using pxtest::ReadFile;
using pxtest::SUCCESS_LINE;

const int RUN_TIMEOUT_MS = pxtest::WithSlackMs(60000);
constexpr int RUNS = 3;
constexpr int VICTIM_FILES = 400;
// The unprivileged user of Debian's base system.
constexpr const char* OTHER_USER = "65534";

using ToolRun = pxtest::ToolResult;

// Runs the tool through a shell script that first enters the folder, so that a folder name can
// be given as the script's own bytes instead of through a QString.
ToolRun RunIn(const QString& parent, const std::string& enterScript, const std::string& servers) {
    pxtest::ToolOptions options;
    options.folder = parent;
    options.usbipServers = servers;
    options.shellBefore = enterScript + " &&";
    options.forwardStderr = true;
    return pxtest::RunTool(PX_READ_BINARY, options, RUN_TIMEOUT_MS);
}

// Not valid UTF-8 ("\377\376", and a Latin-1 "e acute"): a name that a decode into text and an
// encode back would change.
TEST(SharedFolder, FolderNameThatIsNotUtf8Works) {
    pxtest::TempDir around;
    ASSERT_TRUE(around.Made()) << around.Error();
    pxtest::SimProcess sim(PX_SIM_BINARY, {"--region0", PX_SAMPLE_ZIP});
    ASSERT_TRUE(sim.Ready()) << sim.Error();
    const std::string name = "meas\377\376-\351";
    ASSERT_EQ(::mkdir((around.QPath().toStdString() + "/" + name).c_str(), 0755), 0);
    const std::string replaced = "meas\xef\xbf\xbd\xef\xbf\xbd-\xef\xbf\xbd";

    const ToolRun run =
        RunIn(around.QPath(), "cd \"$(printf 'meas\\377\\376-\\351')\"", sim.UsbipServers());

    EXPECT_EQ(run.out, SUCCESS_LINE);
    EXPECT_EQ(run.exitCode, 0);
    const pxtest::TreeSnapshot expected = {
        {name, "dir"},
        {name + "/PX-K31A.s2p", pxtest::FileEntry(ReadFile(PX_SAMPLE_S2P))},
    };
    EXPECT_EQ(
        pxtest::DescribeDifferences(expected, pxtest::SnapshotTree(around.QPath().toStdString())),
        "");
    EXPECT_FALSE(QFileInfo::exists(around.QPath() + "/" + QString::fromStdString(replaced)));
}

// Whatever the user's umask: the run's private folder still works, the result gets the mode that
// a new file gets under that umask (the group's and others' write bits too, where the umask
// leaves them), and nothing is left behind.
TEST(SharedFolder, AnyUmaskWorksAndLeavesNothingBehind) {
    pxtest::SimProcess sim(PX_SIM_BINARY, {"--region0", PX_SAMPLE_ZIP});
    ASSERT_TRUE(sim.Ready()) << sim.Error();
    for (const mode_t umask : {0000, 0002, 0022, 0222, 0277, 0777}) {
        SCOPED_TRACE(umask);
        pxtest::TempDir around;
        ASSERT_TRUE(around.Made()) << around.Error();
        ASSERT_TRUE(QDir(around.QPath()).mkdir("measurement"));
        char script[64];
        std::snprintf(script, sizeof script, "cd measurement && umask %04o", umask);

        const ToolRun run = RunIn(around.QPath(), script, sim.UsbipServers());

        EXPECT_EQ(run.out, SUCCESS_LINE);
        EXPECT_EQ(run.exitCode, 0);
        const std::string resultFile = around.Child("measurement/PX-K31A.s2p").string();
        struct stat info {};
        ASSERT_EQ(::stat(resultFile.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0666 & ~umask);
        // Under umask 0777 only root could read it as it is; its owner gives themselves the right.
        ASSERT_EQ(::chmod(resultFile.c_str(), (info.st_mode & 07777) | S_IRUSR), 0);
        const pxtest::TreeSnapshot expected = {
            {"measurement", "dir"},
            {"measurement/PX-K31A.s2p", pxtest::FileEntry(ReadFile(PX_SAMPLE_S2P))},
        };
        EXPECT_EQ(pxtest::DescribeDifferences(expected,
                                              pxtest::SnapshotTree(around.QPath().toStdString())),
                  "");
    }
}

// A second user of a shared folder (writable by all and not sticky, as a group's project folder
// is: the kernel's protection of links in sticky folders does not apply), who swaps names in a
// tight loop while the runs go on. Needs root to be that second user; elsewhere it says so and
// skips.
class SharedFolderRace : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a second user (setpriv)";
        if (SetprivPath().isEmpty()) GTEST_SKIP() << "setpriv is not installed";
        ASSERT_TRUE(around.Made()) << around.Error();
        // The second user must reach the shared folder; the victim's files stay the owner's.
        ASSERT_EQ(::chmod(around.Path().c_str(), 0755), 0);
        ASSERT_TRUE(QDir(around.QPath()).mkdir("shared"));
        ASSERT_EQ(::chmod(Shared().toUtf8().constData(), 0777), 0);
        ASSERT_TRUE(QDir(around.QPath()).mkdir("precious"));
        for (int i = 0; i < VICTIM_FILES; ++i) {
            QFile file(around.QPath() + "/precious/file" + QString::number(i));
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write("the victim's file " + QByteArray::number(i) + "\n");
        }
        sampleS2p = ReadFile(PX_SAMPLE_S2P);
        // A copy the second user may run: the build folder may lie where they cannot reach it.
        ASSERT_TRUE(QFile::copy(PX_NAME_SWAPPER, Swapper()));
        ASSERT_EQ(::chmod(Swapper().toUtf8().constData(), 0755), 0);
    }

    QString Swapper() const { return around.QPath() + "/name-swapper"; }

    static QString SetprivPath() {
        for (const char* candidate : {"/usr/bin/setpriv", "/bin/setpriv"})
            if (QFileInfo(candidate).isExecutable()) return candidate;
        return {};
    }

    QString Shared() const { return around.QPath() + "/shared"; }

    // Starts the second user's loop in the shared folder; it ends when "stop" appears there or
    // after a minute.
    void StartSecondUser(const QStringList& arguments) {
        secondUser.setWorkingDirectory(Shared());
        secondUser.setProcessChannelMode(QProcess::ForwardedChannels);
        secondUser.start(SetprivPath(), QStringList{"--reuid", OTHER_USER, "--regid", OTHER_USER,
                                                    "--clear-groups", Swapper()} +
                                            arguments);
        ASSERT_TRUE(secondUser.waitForStarted(RUN_TIMEOUT_MS));
    }

    void StopSecondUser() {
        QFile stop(Shared() + "/stop");
        ASSERT_TRUE(stop.open(QIODevice::WriteOnly));
        stop.close();
        if (!secondUser.waitForFinished(RUN_TIMEOUT_MS)) {
            secondUser.kill();
            secondUser.waitForFinished();
        }
        QFile::remove(Shared() + "/stop");
    }

    // The runs, one after the other, while the second user's loop goes on; each must succeed.
    void RunWhileSwapping() {
        pxtest::SimProcess sim(PX_SIM_BINARY, {"--region0", PX_SAMPLE_ZIP});
        ASSERT_TRUE(sim.Ready()) << sim.Error();
        for (int i = 0; i < RUNS; ++i) {
            SCOPED_TRACE("run " + std::to_string(i + 1));
            QFile::remove(Shared() + "/PX-K31A.s2p");
            const ToolRun run = RunIn(Shared(), "true", sim.UsbipServers());
            EXPECT_EQ(run.out, SUCCESS_LINE);
            EXPECT_EQ(run.exitCode, 0);
            EXPECT_EQ(ReadFile(Shared() + "/PX-K31A.s2p"), sampleS2p);
        }
    }

    // The victim's folder as the setup made it.
    void ExpectPreciousUnchanged() const {
        pxtest::TreeSnapshot expected;
        for (int i = 0; i < VICTIM_FILES; ++i)
            expected["file" + std::to_string(i)] =
                pxtest::FileEntry("the victim's file " + std::to_string(i) + "\n");
        EXPECT_EQ(pxtest::DescribeDifferences(
                      expected, pxtest::SnapshotTree((around.QPath() + "/precious").toStdString())),
                  "");
    }

    pxtest::TempDir around;
    QProcess secondUser;
    std::string sampleS2p;
};

// Another user's files under the names the job clears before it starts are theirs: they stay,
// and the run says that the result's name is taken instead of replacing it.
TEST_F(SharedFolderRace, AnotherUsersFilesUnderTheJobsNamesStay) {
    pxtest::TreeSnapshot expected;
    for (const char* name : {"PX-K31A.zip", "DoredIrivAdODU8520dE.s2p", "PX-K31A.s2p"}) {
        const QString path = Shared() + "/" + name;
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("the other user's ");
        file.write(name);
        file.close();
        ASSERT_EQ(::chown(path.toUtf8().constData(), 65534, 65534), 0);
        expected[name] = pxtest::FileEntry(std::string("the other user's ") + name);
    }
    pxtest::SimProcess sim(PX_SIM_BINARY, {"--region0", PX_SAMPLE_ZIP});
    ASSERT_TRUE(sim.Ready()) << sim.Error();

    const ToolRun run = RunIn(Shared(), "true", sim.UsbipServers());

    EXPECT_EQ(run.out, "Error: Could not rename DoredIrivAdODU8520dE.s2p to PX-K31A.s2p.\n");
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(pxtest::DescribeDifferences(expected, pxtest::SnapshotTree(Shared().toStdString())),
              "");
    ExpectPreciousUnchanged();
}

// The second user's own folder of a staging folder's name, swapped again and again for a link to
// the victim's folder: the sweep of leftovers never removes it, nor anything behind the link.
TEST_F(SharedFolderRace, SwappedLookalikeNeverLeadsTheSweepOut) {
    StartSecondUser({"exchange", ".px-k31a-read.AbCd12", "../precious"});
    RunWhileSwapping();
    StopSecondUser();
    ExpectPreciousUnchanged();
    // The second user's folder is theirs, under whichever of the two names it ended.
    const pxtest::TreeSnapshot theirs = pxtest::SnapshotTree(Shared().toStdString());
    const bool kept =
        theirs.count(".px-k31a-read.AbCd12/x") + theirs.count(".px-k31a-read.AbCd12.parked/x") == 1;
    EXPECT_TRUE(kept) << "the second user's folder was removed";
}

// A link to a victim's file planted at the archive's old name, again and again: the archive is
// written where no other user can put a name, so nothing is written through the link.
TEST_F(SharedFolderRace, LinkAtTheArchivesNameWritesNothingThrough) {
    StartSecondUser({"link", "PX-K31A.zip", "../precious/file7"});
    RunWhileSwapping();
    StopSecondUser();
    ExpectPreciousUnchanged();
}

}  // namespace
