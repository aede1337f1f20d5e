// The whole run on Windows, end to end: px-k31a-read.exe, built with one device on the fake USB
// host behind SetupAPI, CreateFileW and WinUSB (fake_device_tool.cpp), in a fresh folder with
// the real 7-Zip for Windows as 7z.exe beside the user's files, where the tool looks for it.
// Each row checks stdout byte for byte, the exit code and every file in and around the folder.

#include <gtest/gtest.h>
#include <windows.h>

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QThread>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/released_removal.h"
#include "tests/support/stored_zip.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_files.h"
#include "tests/support/time_slack.h"
#include "tests/support/tree_snapshot.h"
#include "tests/support/wait_until.h"

namespace {

using pxtest::SUCCESS_LINE;
using pxtest::WriteFile;

// stdout is in text mode, as for every Windows console program: "\n" reaches it as CR LF.
const std::string UNPACK_FAILED = "Error: Could not unpack PX-K31A.zip with 7-Zip.\r\n";
const std::string NO_ENTRY =
    "Error: PX-K31A.zip from the device holds no DoredIrivAdODU8520dE.s2p.\r\n";
const std::string NOT_REGULAR =
    "Error: DoredIrivAdODU8520dE.s2p in PX-K31A.zip is not a regular file.\r\n";
const std::string AMBIGUOUS =
    "Error: PX-K31A.zip from the device holds more than one DoredIrivAdODU8520dE.s2p.\r\n";
const std::string TOO_LARGE =
    "Error: PX-K31A.zip from the device would unpack to more than 64 MiB.\r\n";
const std::string UNPLUGGED = "Error: The device was unplugged.\r\n";
const std::string STOPPED_ANSWERING = "Error: The device stopped answering.\r\n";
const std::string FOLDER_BUSY = "Error: Another px-k31a-read run is using the current folder.\r\n";
const std::string INTERRUPTED = "Error: The run was interrupted (signal 2).\r\n";

const int RUN_TIMEOUT_MS = pxtest::WithSlackMs(60000);
constexpr int REACH_TIMEOUT_MS = 30000;
const QString FOLDER = QStringLiteral("measurement");

// Our own synthetic level correction, as the device's archive carries it.
const std::string S2P_DATA =
    "! level correction\r\n# MHZ S DB R 50\r\n"
    "100 -0.12 0 -40.1 0 -40.2 0 -0.13 0\r\n"
    "200 -0.15 0 -39.8 0 -39.9 0 -0.16 0\r\n";
const std::string USERS_CONFIG = "[user]\r\nmine=1\r\n";
// The names the job removes before it starts, with stale contents.
const std::vector<std::pair<std::string, std::string>> STALE_FILES = {
    {"PX-K31A.zip", "stale zip"},
    {"DoredIrivAdODU8520dE.s2p", "stale unpacked"},
    {"PX-K31A.s2p", "stale result"},
};

pxtest::ZipEntry ZipFile(std::string name, std::string data) {
    return {std::move(name), std::move(data)};
}
pxtest::ZipEntry ZipFolder(std::string name) {
    return {std::move(name), "", pxtest::ZipEntry::Kind::Folder};
}
pxtest::ZipEntry ZipFileWithWrongCrc(std::string name, std::string data) {
    return {std::move(name), std::move(data), pxtest::ZipEntry::Kind::File, 0644, true};
}
pxtest::ZipEntry S2pEntry() { return ZipFile("DoredIrivAdODU8520dE.s2p", S2P_DATA); }

constexpr std::uint32_t MIB = 1 << 20;

// Listed as 100 bytes with a data descriptor, its data `bytes` zeros: an unpacker reads the
// stream to its end.
pxtest::ZipEntry Lying(std::string name, std::uint32_t bytes) {
    pxtest::ZipEntry entry = ZipFile(std::move(name), "");
    entry.zeroBytes = bytes;
    entry.listedSize = 100;
    entry.dataDescriptor = true;
    return entry;
}

// `first` and `count` - 1 more names for its data and local header, named by `name`.
std::string Shared(std::vector<pxtest::ZipEntry> entries, const pxtest::ZipEntry& first, int count,
                   const std::string& name) {
    const int of = static_cast<int>(entries.size());
    entries.push_back(first);
    for (int i = 1; i < count; ++i) {
        pxtest::ZipEntry again = first;
        again.name = name.empty() ? first.name : name + std::to_string(i);
        again.dataOf = of;
        entries.push_back(again);
    }
    return pxtest::StoredZip(entries);
}

// The archive of a healthy device: the S-parameter file and the archive's own config.ini,
// which must never replace the user's.
std::string GoodArchive() {
    return pxtest::StoredZip({S2pEntry(), ZipFile("config.ini", "[archive]\r\nits=1\r\n")});
}

// What the device does when the archive's data is asked for (fake_device_tool.cpp).
enum class AtArchive { Answers, Unplugged, NoAnswer, Holds };

const char* SwitchOf(AtArchive at) {
    switch (at) {
        case AtArchive::Unplugged:
            return "unplug";
        case AtArchive::NoAnswer:
            return "no-answer";
        case AtArchive::Holds:
            return "hold";
        case AtArchive::Answers:
            break;
    }
    return "";
}

// A run of the tool in its folder, started and left running.
class ToolProcess {
  public:
    ToolProcess(const QString& folder, const QString& archive, AtArchive at, const QString& holdDir,
                bool sharesOurConsole = false) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("PX_FAKE_ARCHIVE", archive);
        env.insert("PX_FAKE_AT_ARCHIVE", QString::fromLatin1(SwitchOf(at)));
        env.insert("PX_FAKE_HOLD_DIR", holdDir);
        process.setProcessEnvironment(env);
        process.setWorkingDirectory(folder);
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        // Qt gives a child a console of its own when ours has no window, and under Wine no
        // console has one: the run must be on ours to get its control events.
        if (sharesOurConsole)
            process.setCreateProcessArgumentsModifier(
                [](QProcess::CreateProcessArguments* args) { args->flags &= ~CREATE_NO_WINDOW; });
        process.start(QString::fromUtf8(PX_FAKE_DEVICE_TOOL), {}, QIODevice::ReadOnly);
    }
    ~ToolProcess() {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(RUN_TIMEOUT_MS);
        }
    }
    ToolProcess(const ToolProcess&) = delete;
    ToolProcess& operator=(const ToolProcess&) = delete;

    // Stdout and the exit code; exit code -1 when it did not end by itself in time.
    std::pair<std::string, int> Finish() {
        if (!process.waitForFinished(RUN_TIMEOUT_MS) ||
            process.exitStatus() != QProcess::NormalExit) {
            process.kill();
            process.waitForFinished(RUN_TIMEOUT_MS);
            return {process.readAllStandardOutput().toStdString(), -1};
        }
        return {process.readAllStandardOutput().toStdString(), process.exitCode()};
    }

    QProcess process;
};

// A fresh folder among the user's files, with 7-Zip for Windows in it as 7z.exe; the archive and
// the device's hold marks live outside the watched tree.
class WindowsRun : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(around.Made()) << around.Error();
        ASSERT_TRUE(data.Made()) << data.Error();
        ASSERT_TRUE(QFileInfo(QString::fromUtf8(PX_SEVEN_ZIP_FOR_WINDOWS)).isFile())
            << PX_SEVEN_ZIP_FOR_WINDOWS << " is missing: run scripts/install-deps windows";
    }

    void TearDown() override {
        EXPECT_TRUE(pxtest::RemoveOnceReleased(around))
            << "left behind: " << around.QPath().toStdString();
    }

    // The user's folder `name` with their own files, a config.ini among them, and 7z.exe.
    void MakeFolder(const QString& name, bool with7z, bool staleFiles) {
        folder = around.QChild(name);
        WriteFile(folder + "/notes.txt", "the user's own file\r\n");
        WriteFile(folder + "/config.ini", USERS_CONFIG);
        WriteFile(folder + "/sub/data.bin", std::string("\0\1\2", 3));
        WriteFile(around.QChild("neighbour.txt"), "next to the folder\r\n");
        if (staleFiles) {
            for (const auto& [stale, contents] : STALE_FILES)
                WriteFile(folder + "/" + QString::fromStdString(stale), contents);
        }
        if (with7z) {
            ASSERT_TRUE(
                QFile::copy(QString::fromUtf8(PX_SEVEN_ZIP_FOR_WINDOWS), folder + "/7z.exe"));
        }
    }

    QString Archive(const std::string& bytes) {
        const QString path = data.QChild("archive.zip");
        WriteFile(path, bytes);
        return path;
    }

    pxtest::TreeSnapshot Snapshot() const {
        return pxtest::SnapshotTree(around.QPath().toStdString());
    }

    // What the folder holds after a run that cleared the stale names and produced `result`.
    pxtest::TreeSnapshot After(pxtest::TreeSnapshot before, const QString& name,
                               bool produced) const {
        const std::string prefix = name.toStdString() + "/";
        for (const auto& stale : STALE_FILES) before.erase(prefix + stale.first);
        if (produced) before[prefix + "PX-K31A.s2p"] = pxtest::FileEntry(S2P_DATA);
        return before;
    }

    // Waits (bounded) until the device holds the run in the middle of the archive's read.
    bool WaitUntilHeld() const {
        return pxtest::WaitUntil(
            std::chrono::milliseconds(REACH_TIMEOUT_MS),
            [this] { return QFileInfo::exists(data.QChild("reached")); },
            std::chrono::milliseconds(10));
    }
    void Release() { WriteFile(data.QChild("release"), ""); }

    pxtest::TempDir around;  // the watched tree: the run's folder and its neighbour
    pxtest::TempDir data;    // the device's archive and hold marks
    QString folder;
};

struct RunCase {
    const char* name;
    std::string archive;
    AtArchive at;
    std::string expectedOut;
    int expectedExit;
    QString folderName = FOLDER;
    bool with7z = true;

    RunCase InFolder(const char* utf8Name) const {
        RunCase c = *this;
        c.folderName = QString::fromUtf8(utf8Name);
        return c;
    }
    RunCase Without7z() const {
        RunCase c = *this;
        c.with7z = false;
        return c;
    }
};

// The device's file as PX-K31A.s2p, the success line, exit code 0.
RunCase Succeeds(const char* name, std::string archive) {
    return {name, std::move(archive), AtArchive::Answers, SUCCESS_LINE, 0};
}
// One error line, exit code 1, no file added.
RunCase FailsWith(const char* name, std::string archive, std::string line,
                  AtArchive at = AtArchive::Answers) {
    return {name, std::move(archive), at, std::move(line), 1};
}

void PrintTo(const RunCase& c, std::ostream* os) { *os << c.name; }

class WindowsRunRow : public WindowsRun, public ::testing::WithParamInterface<RunCase> {};

// Every row starts among stale files of the job's names: a run that found its device removes
// them, and leaves the user's files, config.ini and 7z.exe among them, as they were.
TEST_P(WindowsRunRow, LeavesExactlyWhatItReports) {
    const RunCase& c = GetParam();
    MakeFolder(c.folderName, c.with7z, true);
    const pxtest::TreeSnapshot before = Snapshot();

    ToolProcess run(folder, Archive(c.archive), c.at, data.QPath());
    const auto [out, exitCode] = run.Finish();
    EXPECT_EQ(out, c.expectedOut);
    EXPECT_EQ(exitCode, c.expectedExit);
    EXPECT_EQ(
        pxtest::DescribeDifferences(After(before, c.folderName, c.expectedExit == 0), Snapshot()),
        "");
}

INSTANTIATE_TEST_SUITE_P(
    Rows, WindowsRunRow,
    ::testing::Values(
        Succeeds("OneDevice", GoodArchive()),
        // The wide path through CreateFileW, the mapping and 7-Zip's -o switch.
        Succeeds("FolderNamedInCyrillicAndCjk", GoodArchive())
            .InFolder(u8"\u0418\u0437\u043c\u0435\u0440\u0435\u043d\u0438\u0435_\u6e2c\u5b9a"),
        Succeeds("FolderNameWithSpaces", GoodArchive()).InFolder("my measurement data"),
        FailsWith("No7zExeInTheFolder", GoodArchive(), UNPACK_FAILED).Without7z(),
        FailsWith("ArchiveWithoutTheEntry",
                  pxtest::StoredZip({ZipFile("config.ini", "[archive]\r\n")}), NO_ENTRY),
        FailsWith("DamagedArchive", std::string(4096, '\x5a'), UNPACK_FAILED),
        // The first entry is unpacked, the second fails its checksum: nothing of it stays.
        FailsWith("ArchiveBrokenPartWay",
                  pxtest::StoredZip({ZipFile("large.bin", std::string(200000, 'L')),
                                     ZipFileWithWrongCrc("DoredIrivAdODU8520dE.s2p", "broken")}),
                  UNPACK_FAILED),
        FailsWith("FolderAsTheEntry",
                  pxtest::StoredZip({ZipFolder("DoredIrivAdODU8520dE.s2p"),
                                     ZipFile("DoredIrivAdODU8520dE.s2p/inner.txt", "inside")}),
                  NOT_REGULAR),
        // The run unpacks only the file it keeps, and no more than 64 MiB of it: Windows has no
        // file-size limit, so the file is watched while 7-Zip writes it.
        Succeeds("DataDescriptorsSharingOneStream",
                 Shared({S2pEntry()}, Lying("f0", 63 * MIB), 10, "f")),
        FailsWith("CopiesOfTheKeptName",
                  Shared({}, Lying("DoredIrivAdODU8520dE.s2p", 63 * MIB), 200, ""), AMBIGUOUS),
        FailsWith("KeptNameOnlyInASubfolder",
                  pxtest::StoredZip({Lying("sub/DoredIrivAdODU8520dE.s2p", 150 * MIB)}), NO_ENTRY),
        FailsWith("KeptFileRunsPastTheBound",
                  pxtest::StoredZip({Lying("DoredIrivAdODU8520dE.s2p", 150 * MIB)}), UNPACK_FAILED),
        FailsWith("ListedSizesPastTheBound",
                  Shared(
                      {S2pEntry()},
                      [] {
                          pxtest::ZipEntry medium = ZipFile("m0", "");
                          medium.zeroBytes = 4 * MIB;
                          return medium;
                      }(),
                      20, "m"),
                  TOO_LARGE),
        FailsWith("UnpluggedDuringTheRead", GoodArchive(), UNPLUGGED, AtArchive::Unplugged),
        FailsWith("StopsAnsweringDuringTheRead", GoodArchive(), STOPPED_ANSWERING,
                  AtArchive::NoAnswer)),
    [](const ::testing::TestParamInfo<RunCase>& param) { return std::string(param.param.name); });

// A second run in the folder while the first holds it: the busy line at once, and the first
// run finishes as if alone.
TEST_F(WindowsRun, SecondRunInTheHeldFolderSaysBusy) {
    MakeFolder(FOLDER, true, true);
    const QString archive = Archive(GoodArchive());
    const pxtest::TreeSnapshot before = Snapshot();

    ToolProcess first(folder, archive, AtArchive::Holds, data.QPath());
    ASSERT_TRUE(WaitUntilHeld()) << "the first run never read the archive";
    {
        ToolProcess second(folder, archive, AtArchive::Answers, data.QPath());
        const auto [out, exitCode] = second.Finish();
        EXPECT_EQ(out, FOLDER_BUSY);
        EXPECT_EQ(exitCode, 1);
    }
    Release();
    const auto [out, exitCode] = first.Finish();
    EXPECT_EQ(out, SUCCESS_LINE);
    EXPECT_EQ(exitCode, 0);
    EXPECT_EQ(pxtest::DescribeDifferences(After(before, FOLDER, true), Snapshot()), "");
}

// Ctrl-C reaches every program on a console. The test puts itself on a console of its own,
// shares it with the run and keeps the event from ending itself.
class ConsoleOfOurOwn {
  public:
    ConsoleOfOurOwn() {
        // Under Wine a program started without a terminal has a console without a window that
        // takes no control events; a new one does.
        FreeConsole();
        ready = AllocConsole() != 0 && SetConsoleCtrlHandler(Note, TRUE) != 0;
    }
    ~ConsoleOfOurOwn() {
        SetConsoleCtrlHandler(Note, FALSE);
        FreeConsole();
    }
    ConsoleOfOurOwn(const ConsoleOfOurOwn&) = delete;
    ConsoleOfOurOwn& operator=(const ConsoleOfOurOwn&) = delete;

    bool ready = false;

  private:
    static BOOL WINAPI Note(DWORD) { return TRUE; }
};

// The event comes while the archive comes from the device (the device then answers: the run
// notices the event at its next step); the run ends through its own cleanup, and the next run
// in the folder succeeds as if it were the first.
TEST_F(WindowsRun, CtrlCDuringTheReadEndsTheRunCleanly) {
    MakeFolder(FOLDER, true, true);
    const QString archive = Archive(GoodArchive());
    const pxtest::TreeSnapshot before = Snapshot();
    ConsoleOfOurOwn console;
    ASSERT_TRUE(console.ready) << "no console: " << GetLastError();

    {
        ToolProcess run(folder, archive, AtArchive::Holds, data.QPath(), true);
        ASSERT_TRUE(WaitUntilHeld()) << "the run never read the archive";
        ASSERT_TRUE(GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) << GetLastError();
        const auto [out, exitCode] = run.Finish();
        EXPECT_EQ(out, INTERRUPTED);
        EXPECT_EQ(exitCode, 128 + 2);
        EXPECT_EQ(pxtest::DescribeDifferences(After(before, FOLDER, false), Snapshot()), "");
    }

    ToolProcess next(folder, archive, AtArchive::Answers, data.QPath());
    const auto [out, exitCode] = next.Finish();
    EXPECT_EQ(out, SUCCESS_LINE);
    EXPECT_EQ(exitCode, 0);
    EXPECT_EQ(pxtest::DescribeDifferences(After(before, FOLDER, true), Snapshot()), "");
}

// --list under Wine names the fake device by its serial number: Windows's instance id of a device
// with one is the serial number itself. Nothing is written in the folder.
TEST(WindowsList, NamesTheDeviceBySerialNumber) {
    pxtest::TempDir folder;
    ASSERT_TRUE(folder.Made()) << folder.Error();
    QProcess list;
    list.setWorkingDirectory(folder.QPath());
    list.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    list.start(QString::fromUtf8(PX_FAKE_DEVICE_TOOL), {QStringLiteral("--list")},
               QIODevice::ReadOnly);
    ASSERT_TRUE(list.waitForFinished(RUN_TIMEOUT_MS));
    EXPECT_EQ(list.readAllStandardOutput().toStdString(),
              "\\\\?\\usb#vid_1d7c&pid_02b4#fake-tool#{5e0d2a71-8b3c-4f19-a6d2-0c93e17b4a58}"
              "\tserial number fake-tool\r\n");
    EXPECT_EQ(list.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(list.exitCode(), 0);
    EXPECT_TRUE(folder.Entries().empty());
}

}  // namespace
