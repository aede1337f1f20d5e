// px-k31a-read end to end against devices that stop answering: every run ends by itself with
// one "Error: " line, and a healthy device next to it is served meanwhile.

#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <algorithm>
#include <memory>
#include <string>

#include "tests/e2e/tree_snapshot.h"
#include "tests/support/sim_process.h"

namespace {

const std::string SUCCESS_LINE = "PX-K31A.s2p in current folder";
// Generous: the machine is shared and slow. The runs' own limits are a few seconds.
constexpr int RUN_CEILING_MS = 30000;

std::string ReadFile(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {};
    return file.readAll().toStdString();
}

// A run of the tool in `folder` (made here) against the simulator `sim`.
std::unique_ptr<QProcess> StartTool(const QTemporaryDir& around, const char* folder,
                                    const pxtest::SimProcess& sim) {
    QDir(around.path()).mkdir(folder);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("USBIP_SERVERS", QString::fromStdString(sim.UsbipServers()));
    auto tool = std::make_unique<QProcess>();
    tool->setProcessEnvironment(env);
    tool->setWorkingDirectory(around.filePath(folder));
    tool->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    tool->start(PX_READ_BINARY, {}, QIODevice::ReadOnly);
    return tool;
}

// Wherever the device stops, the stored file's header cannot be read.
const std::string SAVE_FAILED_5 = "Error: Could not save PX-K31A.zip from the device (status 5).\n";

struct StuckCase {
    const char* name;
    int noOutAnswerAt;  // the bulk OUT transfer at which the device stops answering
};

void PrintTo(const StuckCase& c, std::ostream* os) { *os << c.name; }

class StuckDevice : public ::testing::TestWithParam<StuckCase> {};

TEST_P(StuckDevice, RunEndsWithAnErrorWhileAHealthyDeviceIsServed) {
    const StuckCase& c = GetParam();
    QTemporaryDir around;
    ASSERT_TRUE(around.isValid());
    pxtest::SimProcess stuck(PX_SIM_BINARY, {"--region0", PX_SAMPLE_ZIP, "--no-out-answer",
                                             std::to_string(c.noOutAnswerAt)});
    ASSERT_TRUE(stuck.Ready()) << stuck.Error();
    pxtest::SimProcess healthy(PX_SIM_BINARY, {"--region0", PX_SAMPLE_ZIP});
    ASSERT_TRUE(healthy.Ready()) << healthy.Error();

    QElapsedTimer clock;
    clock.start();
    std::unique_ptr<QProcess> stuckRun = StartTool(around, "stuck", stuck);
    std::unique_ptr<QProcess> healthyRun = StartTool(around, "healthy", healthy);

    const bool healthyEnded = healthyRun->waitForFinished(RUN_CEILING_MS);
    if (!healthyEnded) healthyRun->kill();
    const bool stuckEnded =
        stuckRun->waitForFinished(static_cast<int>(std::max<qint64>(0, RUN_CEILING_MS - clock.elapsed())));
    if (!stuckEnded) stuckRun->kill();
    stuckRun->waitForFinished();
    healthyRun->waitForFinished();
    ASSERT_TRUE(stuckEnded) << "the run against the stuck device did not end by itself";
    ASSERT_TRUE(healthyEnded) << "the run against the healthy device did not end";

    EXPECT_EQ(stuckRun->readAllStandardOutput().toStdString(), SAVE_FAILED_5);
    EXPECT_EQ(stuckRun->exitCode(), 1);
    EXPECT_EQ(healthyRun->readAllStandardOutput().toStdString(), SUCCESS_LINE);
    EXPECT_EQ(healthyRun->exitCode(), 0);
    const pxtest::TreeSnapshot expected = {
        {"healthy", "dir"},
        {"healthy/PX-K31A.s2p", pxtest::FileEntry(ReadFile(PX_SAMPLE_S2P))},
        {"stuck", "dir"},
    };
    EXPECT_EQ(
        pxtest::DescribeDifferences(expected, pxtest::SnapshotTree(around.path().toStdString())),
        "");
}

// 1: the version request, 2: the status request, 3: the header's memory read.
INSTANTIATE_TEST_SUITE_P(
    AtWrite, StuckDevice,
    ::testing::Values(StuckCase{"Version", 1}, StuckCase{"Status", 2}, StuckCase{"Header", 3}),
    [](const ::testing::TestParamInfo<StuckCase>& param) { return std::string(param.param.name); });

}  // namespace
