// px-k31a-read end to end while a run holds its folder: a second run in the same folder, and
// (below) interrupts. Each checks stdout byte for byte, the exit code and every file in and
// around the folder.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <string>

#include "tests/e2e/slow_seven_zip.h"
#include "tests/e2e/tree_snapshot.h"
#include "tests/support/sim_process.h"

namespace {

const std::string SUCCESS_LINE = "PX-K31A.s2p in current folder";
const std::string FOLDER_BUSY = "Error: Another px-k31a-read run is using the current folder.\n";
constexpr int RUN_TIMEOUT_MS = 60000;
constexpr int START_TIMEOUT_MS = 30000;

std::string ReadFile(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {};
    return file.readAll().toStdString();
}

void WriteFile(const QString& path, const std::string& contents) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    file.write(contents.data(), static_cast<qint64>(contents.size()));
}

// A run of the tool in its folder, started and left running.
class ToolProcess {
  public:
    ToolProcess(const QString& folder, const std::string& usbipServers, const QString& path) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("USBIP_SERVERS", QString::fromStdString(usbipServers));
        if (!path.isEmpty()) env.insert("PATH", path);
        process.setProcessEnvironment(env);
        process.setWorkingDirectory(folder);
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.start(PX_READ_BINARY, {}, QIODevice::ReadOnly);
    }
    ~ToolProcess() {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(RUN_TIMEOUT_MS);
        }
    }

    // Stdout and the exit code; exit code -1 when it did not end by itself in time.
    std::pair<std::string, int> Finish() {
        if (!process.waitForFinished(RUN_TIMEOUT_MS) ||
            process.exitStatus() != QProcess::NormalExit)
            return {process.readAllStandardOutput().toStdString(), -1};
        return {process.readAllStandardOutput().toStdString(), process.exitCode()};
    }
    qint64 Pid() const { return process.processId(); }
    QProcess process;
};

class FolderGuard : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(around.isValid());
        ASSERT_TRUE(slow.Error().isEmpty()) << slow.Error().toStdString();
        folder = around.filePath("measurement");
        ASSERT_TRUE(QDir().mkpath(folder + "/sub"));
        WriteFile(folder + "/notes.txt", "the user's own file\n");
        WriteFile(folder + "/config.ini", "the user's config\n");
        WriteFile(around.filePath("neighbour.txt"), "next to the folder\n");
        sampleS2p = ReadFile(PX_SAMPLE_S2P);
        ASSERT_FALSE(sampleS2p.empty());
    }

    pxtest::TreeSnapshot Snapshot() const {
        return pxtest::SnapshotTree(around.path().toStdString());
    }

    QTemporaryDir around;  // the watched tree: the run's folder and a neighbour
    QString folder;
    std::string sampleS2p;
    pxtest::SlowSevenZip slow;
};

// The second run meets the first one's lock at once: one line, exit code 1, and nothing in
// or around the folder changes; the first run then finishes as if alone.
TEST_F(FolderGuard, SecondRunInTheSameFolderFailsAtOnceAndTouchesNothing) {
    pxtest::SimProcess sim(PX_SIM_BINARY, {"--region0", PX_SAMPLE_ZIP, "--shared"});
    ASSERT_TRUE(sim.Ready()) << sim.Error();
    pxtest::TreeSnapshot expected = Snapshot();

    ToolProcess first(folder, sim.UsbipServers(), slow.PathValue());
    ASSERT_NE(slow.WaitUntilStarted(START_TIMEOUT_MS), 0) << "the first run never unpacked";
    const pxtest::TreeSnapshot whileFirstRuns = Snapshot();

    ToolProcess second(folder, sim.UsbipServers(), QString());
    const auto [secondOut, secondExit] = second.Finish();
    EXPECT_EQ(secondOut, FOLDER_BUSY);
    EXPECT_EQ(secondExit, 1);
    EXPECT_EQ(pxtest::DescribeDifferences(whileFirstRuns, Snapshot()), "");

    slow.Release();
    const auto [firstOut, firstExit] = first.Finish();
    EXPECT_EQ(firstOut, SUCCESS_LINE);
    EXPECT_EQ(firstExit, 0);
    expected["measurement/PX-K31A.s2p"] = pxtest::FileEntry(sampleS2p);
    EXPECT_EQ(pxtest::DescribeDifferences(expected, Snapshot()), "");
}

// Runs in different folders do not see each other's lock.
TEST_F(FolderGuard, RunInAnotherFolderIsNotHeldUp) {
    pxtest::SimProcess sim(PX_SIM_BINARY, {"--region0", PX_SAMPLE_ZIP, "--shared"});
    ASSERT_TRUE(sim.Ready()) << sim.Error();
    const QString other = around.filePath("other");
    ASSERT_TRUE(QDir().mkpath(other));

    ToolProcess first(folder, sim.UsbipServers(), slow.PathValue());
    ASSERT_NE(slow.WaitUntilStarted(START_TIMEOUT_MS), 0) << "the first run never unpacked";
    ToolProcess second(other, sim.UsbipServers(), QString());
    const auto [secondOut, secondExit] = second.Finish();
    slow.Release();
    const auto [firstOut, firstExit] = first.Finish();

    EXPECT_EQ(secondOut, SUCCESS_LINE);
    EXPECT_EQ(secondExit, 0);
    EXPECT_EQ(firstOut, SUCCESS_LINE);
    EXPECT_EQ(firstExit, 0);
    EXPECT_EQ(ReadFile(other + "/PX-K31A.s2p"), sampleS2p);
    EXPECT_EQ(ReadFile(folder + "/PX-K31A.s2p"), sampleS2p);
}

}  // namespace
