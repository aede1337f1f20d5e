// px-k31a-read end to end: the real binary in a fresh folder against a px-k31a-sim process,
// checking stdout byte for byte, the exit code, and every file in and around the folder.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/e2e/tree_snapshot.h"
#include "tests/support/sim_process.h"

namespace {

const std::string SUCCESS_LINE = "PX-K31A.s2p in current folder";
const std::string NOT_FOUND_LINE = "Error: Device not found.\n";
const std::string SAVE_FAILED_5 = "Error: Could not save PX-K31A.zip from the device (status 5).\n";
const std::string UNPACK_FAILED = "Error: Could not unpack PX-K31A.zip with 7-Zip.\n";
constexpr int RUN_TIMEOUT_MS = 60000;

// The four names the job removes before it starts, with stale contents.
const std::map<std::string, std::string> STALE_FILES = {
    {"PX-K31A.zip", "stale zip"},
    {"DoredIrivAdODU8520dE.s2p", "stale unpacked"},
    {"PX-K31A.s2p", "stale result"},
    {"config.ini", "stale config"},
};

std::string ReadFile(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {};
    return file.readAll().toStdString();
}

void WriteFile(const QString& path, const std::string& contents) {
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    file.write(contents.data(), static_cast<qint64>(contents.size()));
}

struct ToolRun {
    std::string out;
    int exitCode = -1;
};

ToolRun RunTool(const QString& folder, const std::string& usbipServers, bool without7z,
                const QString& emptyBinDir) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove("USBIP_SERVERS");
    if (!usbipServers.empty()) env.insert("USBIP_SERVERS", QString::fromStdString(usbipServers));
    if (without7z) env.insert("PATH", emptyBinDir);
    QProcess tool;
    tool.setProcessEnvironment(env);
    tool.setWorkingDirectory(folder);
    tool.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    tool.start(PX_READ_BINARY, {}, QIODevice::ReadOnly);
    ToolRun run;
    if (!tool.waitForFinished(RUN_TIMEOUT_MS) || tool.exitStatus() != QProcess::NormalExit) {
        tool.kill();
        tool.waitForFinished();
        return run;
    }
    run.out = tool.readAllStandardOutput().toStdString();
    run.exitCode = tool.exitCode();
    return run;
}

struct RunCase {
    const char* name;
    bool withDevice;
    // Simulator arguments; "{sample}", "{config-only}" and "{garbage}" name archives made below.
    std::vector<std::string> simArgs;
    std::string folderName;
    bool staleFiles;  // the four names the job removes already stand in the folder
    bool without7z;   // PATH holds no 7z
    std::string expectedOut;
    int expectedExit;
    bool producesResult;  // PX-K31A.s2p with the sample's bytes is the one new file
};

void PrintTo(const RunCase& c, std::ostream* os) { *os << c.name; }

class RunEndToEnd : public ::testing::TestWithParam<RunCase> {
  protected:
    void SetUp() override {
        ASSERT_TRUE(data.isValid());
        ASSERT_TRUE(around.isValid());
        sampleS2p = ReadFile(PX_SAMPLE_S2P);
        ASSERT_FALSE(sampleS2p.empty());
        WriteFile(data.filePath("config.ini"), "[only]\nconfig=1\n");
        ASSERT_EQ(
            QProcess::execute("7z", {"a", "-tzip", "-bd", "-y", data.filePath("config-only.zip"),
                                     data.filePath("config.ini")}),
            0);
        WriteFile(data.filePath("garbage.zip"), std::string(4096, '\x5a'));
        QDir(data.path()).mkdir("empty-bin");
    }

    std::string Substitute(const std::string& arg) const {
        if (arg == "{sample}") return PX_SAMPLE_ZIP;
        if (arg == "{config-only}") return data.filePath("config-only.zip").toStdString();
        if (arg == "{garbage}") return data.filePath("garbage.zip").toStdString();
        return arg;
    }

    QTemporaryDir data;    // archives for the simulator, outside the watched tree
    QTemporaryDir around;  // the watched tree: the run's folder and its neighbours
    std::string sampleS2p;
};

TEST_P(RunEndToEnd, LeavesExactlyWhatItReports) {
    const RunCase& c = GetParam();
    const QString folder = around.filePath(QString::fromStdString(c.folderName));
    WriteFile(folder + "/notes.txt", "the user's own file\n");
    WriteFile(folder + "/sub/data.bin", std::string("\0\1\2", 3));
    WriteFile(around.filePath("neighbour.txt"), "next to the folder\n");
    // Names that the job's archive step could reach beside the folder.
    WriteFile(folder + ".zip", "an unrelated archive beside the folder\n");
    WriteFile(folder + ".BackUp/keep.txt", "a user's backup folder\n");
    if (c.staleFiles)
        for (const auto& [name, contents] : STALE_FILES)
            WriteFile(folder + "/" + QString::fromStdString(name), contents);

    std::optional<pxtest::SimProcess> sim;
    if (c.withDevice) {
        std::vector<std::string> args;
        for (const std::string& a : c.simArgs) args.push_back(Substitute(a));
        sim.emplace(PX_SIM_BINARY, args);
        ASSERT_TRUE(sim->Ready()) << sim->Error();
    }

    pxtest::TreeSnapshot expected = pxtest::SnapshotTree(around.path().toStdString());
    const ToolRun run = RunTool(folder, sim ? sim->UsbipServers() : std::string(), c.without7z,
                                data.filePath("empty-bin"));
    const pxtest::TreeSnapshot actual = pxtest::SnapshotTree(around.path().toStdString());

    EXPECT_EQ(run.out, c.expectedOut);
    EXPECT_EQ(run.exitCode, c.expectedExit);
    const std::string prefix = c.folderName + "/";
    // Stale files go whenever exactly one device was counted, as the job clears them first.
    if (c.staleFiles && c.expectedOut != NOT_FOUND_LINE)
        for (const auto& entry : STALE_FILES) expected.erase(prefix + entry.first);
    if (c.producesResult) expected[prefix + "PX-K31A.s2p"] = pxtest::FileEntry(sampleS2p);
    EXPECT_EQ(pxtest::DescribeDifferences(expected, actual), "");
}

const std::string NON_LATIN_FOLDER = "Messung \xce\xa9 \xe6\xb8\xac\xe5\xae\x9a \xc3\xbc";

INSTANTIATE_TEST_SUITE_P(
    Cases, RunEndToEnd,
    ::testing::Values(
        RunCase{"NoDevice", false, {}, "measurement", true, false, NOT_FOUND_LINE, 1, false},
        RunCase{"TwoDevices",
                true,
                {"--devices", "2", "--region0", "{sample}"},
                "measurement",
                true,
                false,
                NOT_FOUND_LINE,
                1,
                false},
        RunCase{"OneDevice",
                true,
                {"--region0", "{sample}"},
                "measurement",
                false,
                false,
                SUCCESS_LINE,
                0,
                true},
        RunCase{"StaleResultAndArchiveWithoutEntry",
                true,
                {"--region0", "{config-only}"},
                "measurement",
                true,
                false,
                "Error: PX-K31A.zip from the device holds no DoredIrivAdODU8520dE.s2p.\n",
                1,
                false},
        RunCase{"EmptyRegion", true, {}, "measurement", true, false, SAVE_FAILED_5, 1, false},
        RunCase{"OldProtocol",
                true,
                {"--region0", "{sample}", "--protocol-version", "3"},
                "measurement",
                false,
                false,
                SAVE_FAILED_5,
                1,
                false},
        RunCase{"SevenZipMissing",
                true,
                {"--region0", "{sample}"},
                "measurement",
                false,
                true,
                UNPACK_FAILED,
                1,
                false},
        RunCase{"CorruptArchive",
                true,
                {"--region0", "{garbage}"},
                "measurement",
                false,
                false,
                UNPACK_FAILED,
                1,
                false},
        RunCase{"UnplugMidTransfer",
                true,
                {"--region0", "{sample}", "--unplug-after", "1000"},
                "measurement",
                true,
                false,
                "Error: Could not save PX-K31A.zip from the device (status 1167).\n",
                1,
                false},
        RunCase{"FolderNamedInManyScripts",
                true,
                {"--region0", "{sample}"},
                NON_LATIN_FOLDER,
                false,
                false,
                SUCCESS_LINE,
                0,
                true}),
    [](const ::testing::TestParamInfo<RunCase>& param) { return std::string(param.param.name); });

// Two users fetch at the same time from one device into their own folders.
TEST(RunEndToEndConcurrent, TwoRunsAtOnceEachGetTheirFile) {
    QTemporaryDir around;
    ASSERT_TRUE(around.isValid());
    pxtest::SimProcess sim(PX_SIM_BINARY, {"--region0", PX_SAMPLE_ZIP, "--shared"});
    ASSERT_TRUE(sim.Ready()) << sim.Error();
    const std::string sampleS2p = ReadFile(PX_SAMPLE_S2P);

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("USBIP_SERVERS", QString::fromStdString(sim.UsbipServers()));
    std::vector<std::unique_ptr<QProcess>> tools;
    for (const char* name : {"first", "second"}) {
        QDir(around.path()).mkdir(name);
        auto tool = std::make_unique<QProcess>();
        tool->setProcessEnvironment(env);
        tool->setWorkingDirectory(around.filePath(name));
        tool->start(PX_READ_BINARY, {}, QIODevice::ReadOnly);
        tools.push_back(std::move(tool));
    }
    for (auto& tool : tools) {
        ASSERT_TRUE(tool->waitForFinished(RUN_TIMEOUT_MS));
        EXPECT_EQ(tool->readAllStandardOutput().toStdString(), SUCCESS_LINE);
        EXPECT_EQ(tool->exitCode(), 0);
    }
    const pxtest::TreeSnapshot expected = {
        {"first", "dir"},
        {"first/PX-K31A.s2p", pxtest::FileEntry(sampleS2p)},
        {"second", "dir"},
        {"second/PX-K31A.s2p", pxtest::FileEntry(sampleS2p)},
    };
    EXPECT_EQ(
        pxtest::DescribeDifferences(expected, pxtest::SnapshotTree(around.path().toStdString())),
        "");
}

// The folder is removed under the running tool, so it has no path to save into. Without one the
// archive's path would fall back to the root folder.
TEST(RunEndToEndGoneFolder, RefusesTheJobAndWritesNothingElsewhere) {
    ASSERT_FALSE(QFileInfo::exists("/PX-K31A.zip")) << "left over from another run";
    QTemporaryDir around;
    ASSERT_TRUE(around.isValid());
    pxtest::SimProcess sim(PX_SIM_BINARY, {"--region0", PX_SAMPLE_ZIP});
    ASSERT_TRUE(sim.Ready()) << sim.Error();
    ASSERT_TRUE(QDir(around.path()).mkdir("gone"));

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("USBIP_SERVERS", QString::fromStdString(sim.UsbipServers()));
    QProcess tool;
    tool.setProcessEnvironment(env);
    tool.setWorkingDirectory(around.filePath("gone"));
    tool.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    tool.start("/bin/sh", {"-c", "rmdir \"$PWD\" && exec \"$0\"", PX_READ_BINARY},
               QIODevice::ReadOnly);
    ASSERT_TRUE(tool.waitForFinished(RUN_TIMEOUT_MS));

    const bool wroteToRoot = QFileInfo::exists("/PX-K31A.zip");
    if (wroteToRoot) QFile::remove("/PX-K31A.zip");
    EXPECT_EQ(tool.readAllStandardOutput().toStdString(),
              "Error: The current folder no longer exists.\n");
    EXPECT_EQ(tool.exitCode(), 1);
    EXPECT_FALSE(wroteToRoot);
    EXPECT_EQ(pxtest::DescribeDifferences({}, pxtest::SnapshotTree(around.path().toStdString())),
              "");
}

}  // namespace
