// px-k31a-read.exe end to end with no device attached (under Wine no WinUSB device can be): the
// real program in a fresh folder, checking stdout byte for byte, the exit code, and every file
// in and around the folder.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <string>
#include <utility>

#include "tests/support/released_removal.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_files.h"
#include "tests/support/time_slack.h"
#include "tests/support/tree_snapshot.h"

namespace {

using pxtest::WriteFile;

const int RUN_TIMEOUT_MS = pxtest::WithSlackMs(60000);

struct NoDeviceCase {
    const char* name;
    QString folder;
    bool staleFiles;  // the names the job would replace already stand in the folder
};

NoDeviceCase InEmptyFolder(const char* name, QString folder) {
    return {name, std::move(folder), false};
}
NoDeviceCase AmongStaleFiles(const char* name, QString folder) {
    return {name, std::move(folder), true};
}

TEST(NoDeviceTest, SaysDeviceNotFoundAndLeavesEveryFileAlone) {
    const NoDeviceCase cases[] = {
        InEmptyFolder("plain folder", QStringLiteral("measurement")),
        AmongStaleFiles("folder with the job's names", QStringLiteral("measurement")),
        AmongStaleFiles("folder named in Cyrillic and CJK",
                        QString::fromUtf8(u8"\u0414\u0430\u043d\u043d\u044b\u0435_\u6570\u636e")),
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pxtest::TempDir around;
        ASSERT_TRUE(around.Made()) << around.Error();
        const QString folder = around.QChild(c.folder);
        ASSERT_TRUE(QDir().mkpath(folder));
        WriteFile(around.QChild(QStringLiteral("beside.txt")), "beside");
        if (c.staleFiles) {
            for (const char* name : {"PX-K31A.zip", "PX-K31A.s2p", "config.ini"})
                WriteFile(QDir(folder).filePath(QString::fromLatin1(name)), "stale");
        }
        const pxtest::TreeSnapshot before = pxtest::SnapshotTree(around.QPath().toStdString());

        QProcess tool;
        tool.setWorkingDirectory(folder);
        tool.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        tool.start(QString::fromUtf8(PX_READ_BINARY), {}, QIODevice::ReadOnly);
        ASSERT_TRUE(tool.waitForFinished(RUN_TIMEOUT_MS)) << "px-k31a-read did not finish";

        EXPECT_EQ(tool.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(tool.exitCode(), 1);
        // stdout is in text mode, as for every Windows console program: the "\n" that the tool
        // prints reaches the stream as CR LF.
        EXPECT_EQ(tool.readAllStandardOutput().toStdString(), "Error: Device not found.\r\n");
        const pxtest::TreeSnapshot after = pxtest::SnapshotTree(around.QPath().toStdString());
        EXPECT_EQ(pxtest::DescribeDifferences(before, after), "");
        EXPECT_TRUE(pxtest::RemoveOnceReleased(around));
    }
}

}  // namespace
