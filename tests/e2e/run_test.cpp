// px-k31a-read end to end: the real binary in a fresh folder against a px-k31a-sim process,
// checking stdout byte for byte, the exit code, and every file in and around the folder.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/mount_namespace.h"
#include "tests/support/sim_process.h"
#include "tests/support/stored_zip.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_files.h"
#include "tests/support/tool_launcher.h"
#include "tests/support/tree_snapshot.h"

namespace {

using pxtest::ReadFile;
using pxtest::SUCCESS_LINE;
using pxtest::WriteFile;

const std::string NOT_FOUND_LINE = "Error: Device not found.\n";
const std::string NO_ARCHIVE = "Error: The device holds no archive.\n";
const std::string STOPPED_ANSWERING = "Error: The device stopped answering.\n";
const std::string UNPLUGGED = "Error: The device was unplugged.\n";
const std::string UNPACK_FAILED = "Error: Could not unpack PX-K31A.zip with 7-Zip.\n";
const std::string NOT_REGULAR =
    "Error: DoredIrivAdODU8520dE.s2p in PX-K31A.zip is not a regular file.\n";

// The names the job removes before it starts, with stale contents.
const std::map<std::string, std::string> STALE_FILES = {
    {"PX-K31A.zip", "stale zip"},
    {"DoredIrivAdODU8520dE.s2p", "stale unpacked"},
    {"PX-K31A.s2p", "stale result"},
};
// Stands beside the stale files; it is the user's and must survive every run.
const std::string USERS_CONFIG = "the user's own config.ini\n";
// The archive entry that stands for the sample's S-parameter file.
const std::string SAMPLE_S2P_DATA = "{sample-s2p}";
// A 7z that only leaves a mark beside the folder it runs in; no run may ever start it.
const std::string PLANTED_7Z = "#!/bin/sh\ntouch ../planted-7z-was-run\nexit 0\n";

// The file system under the run's folder, for the rows that need one of their own. Those run
// the tool in a user and mount namespace of its own (unshare -rm): no root needed, no mount
// left behind, and what the run sees is not what the rest of the machine sees.
enum class FolderMount {
    None,
    ReadOnly,    // the folder, bind-mounted read-only onto itself (chmod does not stop root)
    SmallTmpfs,  // an empty 64 KiB tmpfs over the folder; what the run leaves in it is listed
};

// Arguments after the script: the folder, the tool, the file that receives the listing.
const char* const MOUNT_SCRIPTS[] = {
    "",
    R"(mount --bind "$1" "$1" && mount -o remount,bind,ro "$1" && cd "$1" || exit 125
"$2"; status=$?; find . -mindepth 1 > "$3"; exit $status)",
    R"(mount -t tmpfs -o size=64k px-k31a-test "$1" && cd "$1" || exit 125
"$2"; status=$?; find . -mindepth 1 > "$3"; exit $status)",
};

// How a row's run is started: its folder, its servers (none: no USBIP_SERVERS), its PATH and
// the file system under the folder.
pxtest::ToolOptions RowOptions(const QString& folder, const std::string& usbipServers,
                               bool without7z, const QString& emptyBinDir, bool relativePathFirst,
                               FolderMount mount, const QString& listing, QString pathFirst) {
    pxtest::ToolOptions options;
    options.folder = folder;
    options.usbipServers = usbipServers;
    options.forwardStderr = true;
    if (without7z) options.path = emptyBinDir;
    // An empty entry and "." both mean the current folder to a shell.
    if (relativePathFirst) pathFirst += QString(pathFirst.isEmpty() ? "" : ":") + ".::bin";
    options.pathFirst = pathFirst;
    if (mount != FolderMount::None) {
        options.through = {"unshare",
                           "-rm",
                           "/bin/sh",
                           "-c",
                           MOUNT_SCRIPTS[static_cast<int>(mount)],
                           "sh",
                           folder.toStdString()};
        options.arguments = QStringList{listing};
    }
    return options;
}

// A file, folder or link that a row puts into the watched tree before the run; each must survive
// the run unchanged.
struct PlantedEntry {
    enum class Kind { File, Executable, Link, PrivateFolder };
    std::string path;      // below the watched tree
    std::string contents;  // a file's bytes, or a link's target
    Kind kind = Kind::File;
};

PlantedEntry Planted(std::string path, std::string contents) {
    return {std::move(path), std::move(contents), PlantedEntry::Kind::File};
}
PlantedEntry PlantedExecutable(std::string path, std::string contents) {
    return {std::move(path), std::move(contents), PlantedEntry::Kind::Executable};
}
PlantedEntry PlantedLink(std::string path, std::string target) {
    return {std::move(path), std::move(target), PlantedEntry::Kind::Link};
}
// A folder that only its owner may enter, as a run's staging folder is.
PlantedEntry PlantedPrivateFolder(std::string path) {
    return {std::move(path), "", PlantedEntry::Kind::PrivateFolder};
}

// The entries of an archive that a row's device serves.
pxtest::ZipEntry ZipFile(std::string name, std::string data) {
    return {std::move(name), std::move(data)};
}
pxtest::ZipEntry ZipExecutable(std::string name, std::string data) {
    return {std::move(name), std::move(data), pxtest::ZipEntry::Kind::File, 0755};
}
pxtest::ZipEntry ZipFileWithMode(std::string name, std::string data, unsigned mode) {
    return {std::move(name), std::move(data), pxtest::ZipEntry::Kind::File, mode};
}
pxtest::ZipEntry ZipFileWithWrongCrc(std::string name, std::string data) {
    return {std::move(name), std::move(data), pxtest::ZipEntry::Kind::File, 0644, true};
}
pxtest::ZipEntry ZipFolder(std::string name) {
    return {std::move(name), "", pxtest::ZipEntry::Kind::Folder};
}
pxtest::ZipEntry ZipLink(std::string name, std::string target) {
    return {std::move(name), std::move(target), pxtest::ZipEntry::Kind::Link};
}
// The S-parameter file under the name the job takes out, with the sample's bytes.
pxtest::ZipEntry SampleEntry() { return ZipFile("DoredIrivAdODU8520dE.s2p", SAMPLE_S2P_DATA); }

// The one px-k31a-sim process of a row.
struct Simulated {
    // Its arguments; "{sample}", "{config-only}", "{garbage}" and "{archive}" name archives that
    // the fixture makes.
    std::vector<std::string> simArgs;
    std::vector<pxtest::ZipEntry> archive;  // served as "{archive}"
};

std::optional<Simulated> NoSimulator() { return std::nullopt; }
std::optional<Simulated> Simulator(std::vector<std::string> simArgs) {
    return Simulated{std::move(simArgs), {}};
}
// One device whose region 0 holds an archive made for the row.
std::optional<Simulated> ServingArchive(std::vector<pxtest::ZipEntry> entries) {
    return Simulated{{"--region0", "{archive}"}, std::move(entries)};
}

struct RunCase {
    const char* name;
    std::optional<Simulated> simulator;
    std::string expectedOut;
    int expectedExit;
    bool producesResult;  // PX-K31A.s2p with the sample's bytes is the one new file
    std::string folderName = "measurement";
    bool staleFiles = false;  // the names the job removes already stand in the folder
    bool without7z = false;   // PATH holds no 7z
    std::vector<PlantedEntry> planted = {};
    bool relativePathFirst = false;  // PATH starts with "." and an empty entry
    // Absolute PATH entries put first; "{folder}" and "{around}" stand for the run's folder and
    // the watched tree.
    std::string pathFirst = {};
    int runs = 1;  // runs one after the other, each with the same outcome
    FolderMount mount = FolderMount::None;

    // What a row sets up beyond a plain folder, each named so that the row reads as such.
    RunCase WithStaleFiles() const {
        RunCase c = *this;
        c.staleFiles = true;
        return c;
    }
    RunCase InFolder(std::string folder) const {
        RunCase c = *this;
        c.folderName = std::move(folder);
        return c;
    }
    RunCase WithNo7zOnPath() const {
        RunCase c = *this;
        c.without7z = true;
        return c;
    }
    RunCase WithRelativePathFirst() const {
        RunCase c = *this;
        c.relativePathFirst = true;
        return c;
    }
    RunCase WithPathFirst(std::string entries) const {
        RunCase c = *this;
        c.pathFirst = std::move(entries);
        return c;
    }
    RunCase Planting(std::vector<PlantedEntry> entries) const {
        RunCase c = *this;
        c.planted = std::move(entries);
        return c;
    }
    RunCase RunTwice() const {
        RunCase c = *this;
        c.runs = 2;
        return c;
    }
    RunCase OnMount(FolderMount folderMount) const {
        RunCase c = *this;
        c.mount = folderMount;
        return c;
    }
};

// A run that leaves the sample's PX-K31A.s2p, prints the success line and exits with 0.
RunCase Succeeds(const char* name, std::optional<Simulated> simulator) {
    return {name, std::move(simulator), SUCCESS_LINE, 0, true};
}

// A run that prints `line`, exits with 1 and adds no file.
RunCase FailsWith(const char* name, std::optional<Simulated> simulator, std::string line) {
    return {name, std::move(simulator), std::move(line), 1, false};
}

// Larger than the small tmpfs, as an archive is larger than what is left on a full disk.
const std::vector<pxtest::ZipEntry> LARGER_THAN_THE_SMALL_TMPFS = {
    SampleEntry(), ZipFile("filler.bin", std::string(200000, 'F'))};

void PrintTo(const RunCase& c, std::ostream* os) { *os << c.name; }

class RunEndToEnd : public ::testing::TestWithParam<RunCase> {
  protected:
    void SetUp() override {
        ASSERT_TRUE(data.Made()) << data.Error();
        ASSERT_TRUE(around.Made()) << around.Error();
        sampleS2p = ReadFile(PX_SAMPLE_S2P);
        ASSERT_FALSE(sampleS2p.empty());
        WriteFile(data.QChild("config.ini"), "[only]\nconfig=1\n");
        ASSERT_EQ(
            QProcess::execute("7z", {"a", "-tzip", "-bd", "-y", data.QChild("config-only.zip"),
                                     data.QChild("config.ini")}),
            0);
        WriteFile(data.QChild("garbage.zip"), std::string(4096, '\x5a'));
        QDir(data.QPath()).mkdir("empty-bin");
    }

    std::string Substitute(const std::string& arg) const {
        if (arg == "{sample}") return PX_SAMPLE_ZIP;
        if (arg == "{config-only}") return data.QChild("config-only.zip").toStdString();
        if (arg == "{garbage}") return data.QChild("garbage.zip").toStdString();
        if (arg == "{archive}") return data.QChild("archive.zip").toStdString();
        return arg;
    }

    void MakeArchive(std::vector<pxtest::ZipEntry> entries) {
        for (pxtest::ZipEntry& e : entries)
            if (e.data == SAMPLE_S2P_DATA) e.data = sampleS2p;
        WriteFile(data.QChild("archive.zip"), pxtest::StoredZip(entries));
    }

    void Plant(const std::vector<PlantedEntry>& planted) {
        for (const PlantedEntry& entry : planted) {
            const QString path = around.QChild(QString::fromStdString(entry.path));
            if (entry.kind == PlantedEntry::Kind::PrivateFolder) {
                QDir().mkpath(path);
                QFile::setPermissions(
                    path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
                continue;
            }
            if (entry.kind == PlantedEntry::Kind::Link) {
                QDir().mkpath(QFileInfo(path).path());
                std::filesystem::create_symlink(entry.contents, path.toStdString());
                continue;
            }
            WriteFile(path, entry.contents);
            if (entry.kind == PlantedEntry::Kind::Executable)
                QFile::setPermissions(path, QFile::permissions(path) | QFileDevice::ExeOwner);
        }
    }

    pxtest::TempDir data;    // archives for the simulator, outside the watched tree
    pxtest::TempDir around;  // the watched tree: the run's folder and its neighbours
    std::string sampleS2p;
};

TEST_P(RunEndToEnd, LeavesExactlyWhatItReports) {
    const RunCase& c = GetParam();
    if (c.mount != FolderMount::None && !pxtest::WhyNoMountNamespace().empty())
        GTEST_SKIP() << pxtest::WhyNoMountNamespace();
    const QString folder = around.QChild(QString::fromStdString(c.folderName));
    WriteFile(folder + "/notes.txt", "the user's own file\n");
    WriteFile(folder + "/sub/data.bin", std::string("\0\1\2", 3));
    WriteFile(around.QChild("neighbour.txt"), "next to the folder\n");
    // Names that the job's archive step could reach beside the folder.
    WriteFile(folder + ".zip", "an unrelated archive beside the folder\n");
    WriteFile(folder + ".BackUp/keep.txt", "a user's backup folder\n");
    if (c.staleFiles) {
        for (const auto& [name, contents] : STALE_FILES)
            WriteFile(folder + "/" + QString::fromStdString(name), contents);
        WriteFile(folder + "/config.ini", USERS_CONFIG);
    }
    Plant(c.planted);
    if (c.simulator && !c.simulator->archive.empty()) MakeArchive(c.simulator->archive);

    std::optional<pxtest::SimProcess> sim;
    if (c.simulator) {
        std::vector<std::string> args;
        for (const std::string& a : c.simulator->simArgs) args.push_back(Substitute(a));
        sim.emplace(PX_SIM_BINARY, args);
        ASSERT_TRUE(sim->Ready()) << sim->Error();
    }

    pxtest::TreeSnapshot expected = pxtest::SnapshotTree(around.QPath().toStdString());
    for (int i = 0; i < c.runs; ++i) {
        SCOPED_TRACE("run " + std::to_string(i + 1));
        const QString listing = data.QChild("listing.txt");
        QString pathFirst = QString::fromStdString(c.pathFirst);
        pathFirst.replace("{folder}", folder).replace("{around}", around.QPath());
        const pxtest::ToolResult run = pxtest::RunTool(
            PX_READ_BINARY,
            RowOptions(folder, sim ? sim->UsbipServers() : std::string(), c.without7z,
                       data.QChild("empty-bin"), c.relativePathFirst, c.mount, listing, pathFirst));
        EXPECT_EQ(run.out, c.expectedOut);
        EXPECT_EQ(run.exitCode, c.expectedExit);
        // The small tmpfs starts empty and vanishes with the run: it must be empty again.
        if (c.mount == FolderMount::SmallTmpfs) {
            EXPECT_EQ(ReadFile(listing), "");
        }
    }
    const pxtest::TreeSnapshot actual = pxtest::SnapshotTree(around.QPath().toStdString());

    const std::string prefix = c.folderName + "/";
    // Stale files go whenever exactly one device was counted, as the job clears them first
    // (where it may); the user's config.ini stays.
    if (c.staleFiles && c.expectedOut != NOT_FOUND_LINE && c.mount != FolderMount::ReadOnly)
        for (const auto& entry : STALE_FILES) expected.erase(prefix + entry.first);
    if (c.producesResult) expected[prefix + "PX-K31A.s2p"] = pxtest::FileEntry(sampleS2p);
    EXPECT_EQ(pxtest::DescribeDifferences(expected, actual), "");
    // The result is a new file of the user's, whatever mode the archive gave the entry.
    if (c.producesResult) {
        struct stat info {};
        ASSERT_EQ(::stat((folder + "/PX-K31A.s2p").toUtf8().constData(), &info), 0);
        const mode_t mask = ::umask(0);
        ::umask(mask);
        EXPECT_EQ(info.st_mode & 07777, 0666 & ~mask);
    }
}

const std::string NON_LATIN_FOLDER = "Messung \xce\xa9 \xe6\xb8\xac\xe5\xae\x9a \xc3\xbc";

INSTANTIATE_TEST_SUITE_P(
    Cases, RunEndToEnd,
    ::testing::Values(
        FailsWith("NoDevice", NoSimulator(), NOT_FOUND_LINE).WithStaleFiles(),
        FailsWith("TwoDevices", Simulator({"--devices", "2", "--region0", "{sample}"}),
                  NOT_FOUND_LINE)
            .WithStaleFiles(),
        Succeeds("OneDevice", Simulator({"--region0", "{sample}"})),
        FailsWith("StaleResultAndArchiveWithoutEntry", Simulator({"--region0", "{config-only}"}),
                  "Error: PX-K31A.zip from the device holds no DoredIrivAdODU8520dE.s2p.\n")
            .WithStaleFiles(),
        FailsWith("EmptyRegion", Simulator({}), NO_ARCHIVE).WithStaleFiles(),
        FailsWith("HeaderWithoutMagic", Simulator({"--region0", "{sample}", "--bad-header-magic"}),
                  NO_ARCHIVE)
            .WithStaleFiles(),
        FailsWith("OldProtocol", Simulator({"--region0", "{sample}", "--protocol-version", "3"}),
                  "Error: The device's protocol is too old (version 3; 4 or newer needed).\n"),
        FailsWith("VersionAnswerFailsItsCheck",
                  Simulator({"--region0", "{sample}", "--wrong-version-echo"}),
                  "Error: The device did not report its protocol version (status 13).\n"),
        // 4: the OUT transfer that asks for the archive's data, after the header was read.
        FailsWith("SLOW_StopsAnsweringMidArchive",
                  Simulator({"--region0", "{sample}", "--no-out-answer", "4"}), STOPPED_ANSWERING)
            .WithStaleFiles(),
        FailsWith("SevenZipMissing", Simulator({"--region0", "{sample}"}), UNPACK_FAILED)
            .WithNo7zOnPath(),
        FailsWith("CorruptArchive", Simulator({"--region0", "{garbage}"}), UNPACK_FAILED),
        // IN data: 64 bytes of version answer, 64 of status answer, 24 of header, then the
        // archive: unplugged in the handshake, in the header, in the archive.
        FailsWith("UnplugInHandshake", Simulator({"--region0", "{sample}", "--unplug-after", "10"}),
                  UNPLUGGED)
            .WithStaleFiles(),
        FailsWith("UnplugInHeader", Simulator({"--region0", "{sample}", "--unplug-after", "140"}),
                  UNPLUGGED)
            .WithStaleFiles(),
        FailsWith("UnplugMidTransfer",
                  Simulator({"--region0", "{sample}", "--unplug-after", "1000"}), UNPLUGGED)
            .WithStaleFiles(),
        // Nothing can be removed or written: the stale files stay, and no file is added.
        FailsWith("ReadOnlyFolder", ServingArchive(LARGER_THAN_THE_SMALL_TMPFS),
                  "Error: No permission to write in this folder.\n")
            .WithStaleFiles()
            .OnMount(FolderMount::ReadOnly),
        FailsWith("DiskFull", ServingArchive(LARGER_THAN_THE_SMALL_TMPFS),
                  "Error: The disk is full.\n")
            .OnMount(FolderMount::SmallTmpfs),
        Succeeds("FolderNamedInManyScripts", Simulator({"--region0", "{sample}"}))
            .InFolder(NON_LATIN_FOLDER),
        // A 7z in the folder, found through relative PATH entries or as the tool directory's
        // program, is the user's (or an attacker's) file and is never run.
        Succeeds("SevenZipPlantedInFolderNeverRuns", ServingArchive({SampleEntry()}))
            .WithStaleFiles()
            .Planting({PlantedExecutable("measurement/7z", PLANTED_7Z)})
            .WithRelativePathFirst(),
        // The archive brings its own 7z: it stays in the staging folder, and the next run
        // does not find it either.
        Succeeds("SevenZipFromArchiveNeverRuns",
                 ServingArchive({SampleEntry(), ZipExecutable("7z", PLANTED_7Z)}))
            .WithStaleFiles()
            .WithRelativePathFirst()
            .RunTwice(),
        Succeeds("EntryThroughFolderLinkStaysInside",
                 ServingArchive({SampleEntry(),
                                 ZipFile("lnkdir/precious.txt", "overwritten by the archive\n")}))
            .WithStaleFiles()
            .Planting({Planted("outside/precious.txt", "the user's precious file\n"),
                       PlantedLink("measurement/lnkdir", "../outside")}),
        Succeeds("EntriesNamedLikeUsersFilesLeaveThemAlone",
                 ServingArchive({ZipFile("notes.txt", "replaced by the archive\n"),
                                 ZipFile("config.ini", "the archive's config\n"),
                                 ZipFile("sub/data.bin", "replaced too"), SampleEntry()}))
            .WithStaleFiles(),
        FailsWith("FolderAsTheFileIsRefused",
                  ServingArchive({ZipFolder("DoredIrivAdODU8520dE.s2p"),
                                  ZipFile("DoredIrivAdODU8520dE.s2p/inner.txt", "inside")}),
                  NOT_REGULAR)
            .WithStaleFiles(),
        FailsWith("LinkToTheZipAsTheFileIsRefused",
                  ServingArchive({ZipLink("DoredIrivAdODU8520dE.s2p", "PX-K31A.zip")}), NOT_REGULAR)
            .WithStaleFiles(),
        FailsWith("LinkToConfigAsTheFileIsRefused",
                  ServingArchive({ZipFile("config.ini", "the archive's config\n"),
                                  ZipLink("DoredIrivAdODU8520dE.s2p", "config.ini")}),
                  NOT_REGULAR)
            .WithStaleFiles(),
        // A leftover folder named like the result is not the job's to remove: a clear error,
        // and the folder stays.
        FailsWith("FolderNamedLikeTheResultStays", ServingArchive({SampleEntry()}),
                  "Error: Could not rename DoredIrivAdODU8520dE.s2p to PX-K31A.s2p.\n")
            .Planting({Planted("measurement/PX-K31A.s2p/mine.txt", "a folder of the user's\n")}),
        // The first entry is unpacked, the second fails its checksum: nothing of it stays.
        FailsWith("FailedUnpackLeavesNothing",
                  ServingArchive({ZipFile("large.bin", std::string(200000, 'L')),
                                  ZipFileWithWrongCrc("DoredIrivAdODU8520dE.s2p", "broken")}),
                  UNPACK_FAILED)
            .WithStaleFiles(),
        // A shared folder, as a careless or hostile second user leaves it. Folders named like a
        // staging folder that no run of this user made are not the run's to remove.
        Succeeds("LookalikeStagingFoldersStay", ServingArchive({SampleEntry()}))
            .WithStaleFiles()
            .Planting({Planted("measurement/.px-k31a-read.backup/mine.txt", "the user's backup\n"),
                       PlantedPrivateFolder("measurement/.px-k31a-read.Ab12Cd"),
                       Planted("measurement/.px-k31a-read.Ab12Cd/data.txt", "not a run's\n"),
                       PlantedLink("measurement/.px-k31a-read.LnK123", "../outside"),
                       Planted("outside/victim.txt", "behind a link\n")}),
        // 7-Zip reads "*", "?" and "[" in names as patterns: no folder name may reach it.
        Succeeds("FolderNameWithWildcards", ServingArchive({SampleEntry()}))
            .InFolder("ab*?[x]")
            .WithStaleFiles()
            .Planting({Planted("abEVIL/PX-K31A.zip",
                               pxtest::StoredZip({ZipFile("DoredIrivAdODU8520dE.s2p", "evil")})),
                       Planted("ab*?[x]EVIL/PX-K31A.zip",
                               pxtest::StoredZip({ZipFile("evil.txt", "evil")}))}),
        Succeeds("FolderNameLikeASwitch", ServingArchive({SampleEntry()}))
            .InFolder("-ofoo @list")
            .WithStaleFiles(),
        // Absolute PATH entries that lead into the folder: the folder itself, the process's
        // own view of it, and a link beside it.
        Succeeds("SevenZipPlantedInFolderThroughAbsolutePathNeverRuns",
                 ServingArchive({SampleEntry()}))
            .Planting({PlantedExecutable("measurement/7z", PLANTED_7Z),
                       PlantedExecutable("measurement/bin/7z", PLANTED_7Z),
                       PlantedLink("into-measurement", "measurement")})
            .WithPathFirst("{folder}:{folder}/bin:/proc/self/cwd:{around}/into-measurement"),
        // The archive's mode for the entry is not the user's wish: the result is readable.
        Succeeds("ResultGetsTheModeOfANewFile",
                 ServingArchive({ZipFileWithMode("DoredIrivAdODU8520dE.s2p", SAMPLE_S2P_DATA, 0)})),
        Succeeds("ResultFromAnExecutableEntryIsNotExecutable",
                 ServingArchive({ZipFileWithMode("DoredIrivAdODU8520dE.s2p", SAMPLE_S2P_DATA,
                                                 04777)})),
        // A backslash is an ordinary character of names here: the folder "cal\\2026" is one
        // folder, and the folder cal/2026 beside it is not touched.
        Succeeds("FolderNameWithBackslash", ServingArchive({SampleEntry()}))
            .InFolder("cal\\2026")
            .WithStaleFiles()
            .Planting({Planted("cal/2026/PX-K31A.zip", "a user's archive in another folder\n"),
                       Planted("cal/2026/notes.txt", "another folder's notes\n")})),
    [](const ::testing::TestParamInfo<RunCase>& param) { return std::string(param.param.name); });

// Two users fetch at the same time from one device into their own folders.
TEST(RunEndToEndConcurrent, TwoRunsAtOnceEachGetTheirFile) {
    pxtest::TempDir around;
    ASSERT_TRUE(around.Made()) << around.Error();
    pxtest::SimProcess sim(PX_SIM_BINARY, {"--region0", PX_SAMPLE_ZIP, "--shared"});
    ASSERT_TRUE(sim.Ready()) << sim.Error();
    const std::string sampleS2p = ReadFile(PX_SAMPLE_S2P);

    std::vector<std::unique_ptr<pxtest::ToolProcess>> tools;
    for (const char* name : {"first", "second"}) {
        QDir(around.QPath()).mkdir(name);
        pxtest::ToolOptions options;
        options.folder = around.QChild(name);
        options.usbipServers = sim.UsbipServers();
        tools.push_back(std::make_unique<pxtest::ToolProcess>(PX_READ_BINARY, options));
    }
    for (auto& tool : tools) {
        const pxtest::ToolResult run = tool->Finish();
        EXPECT_EQ(run.out, SUCCESS_LINE);
        EXPECT_EQ(run.exitCode, 0);
    }
    const pxtest::TreeSnapshot expected = {
        {"first", "dir"},
        {"first/PX-K31A.s2p", pxtest::FileEntry(sampleS2p)},
        {"second", "dir"},
        {"second/PX-K31A.s2p", pxtest::FileEntry(sampleS2p)},
    };
    EXPECT_EQ(
        pxtest::DescribeDifferences(expected, pxtest::SnapshotTree(around.QPath().toStdString())),
        "");
}

// The folder is removed under the running tool, so it has no path to save into. Without one the
// archive's path would fall back to the root folder.
TEST(RunEndToEndGoneFolder, RefusesTheJobAndWritesNothingElsewhere) {
    // The root folder is the machine's, not this test's: whatever stands there before the run
    // must stand there unchanged after it.
    const QFileInfo rootZip("/PX-K31A.zip");
    const bool rootZipBefore = rootZip.exists();
    const QDateTime rootZipChangedBefore = rootZip.lastModified();
    pxtest::TempDir around;
    ASSERT_TRUE(around.Made()) << around.Error();
    pxtest::SimProcess sim(PX_SIM_BINARY, {"--region0", PX_SAMPLE_ZIP});
    ASSERT_TRUE(sim.Ready()) << sim.Error();
    ASSERT_TRUE(QDir(around.QPath()).mkdir("gone"));

    pxtest::ToolOptions options;
    options.folder = around.QChild("gone");
    options.usbipServers = sim.UsbipServers();
    options.shellBefore = "rmdir \"$PWD\" &&";
    options.forwardStderr = true;
    const pxtest::ToolResult run = pxtest::RunTool(PX_READ_BINARY, options);
    ASSERT_TRUE(run.ended);

    const QFileInfo rootZipAfter("/PX-K31A.zip");
    const bool wroteToRoot = rootZipAfter.exists() != rootZipBefore ||
                             (rootZipBefore && rootZipAfter.lastModified() != rootZipChangedBefore);
    if (wroteToRoot && !rootZipBefore) QFile::remove("/PX-K31A.zip");
    EXPECT_EQ(run.out, "Error: The current folder no longer exists.\n");
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_FALSE(wroteToRoot);
    EXPECT_EQ(pxtest::DescribeDifferences({}, pxtest::SnapshotTree(around.QPath().toStdString())),
              "");
}

}  // namespace

namespace {

// With no 7-Zip at all, the unpack line stays as it is and stderr says which programs were
// looked for and which packages bring them, --verbose or not.
TEST(RunEndToEndNoSevenZip, SaysWhatWasLookedFor) {
    pxtest::TempDir around;
    ASSERT_TRUE(around.Made()) << around.Error();
    ASSERT_TRUE(QDir(around.QPath()).mkdir("bin"));
    pxtest::SimProcess sim(PX_SIM_BINARY, {"--region0", PX_SAMPLE_ZIP});
    ASSERT_TRUE(sim.Ready()) << sim.Error();
    pxtest::ToolOptions options;
    options.folder = around.QPath();
    options.usbipServers = sim.UsbipServers();
    options.path = around.QChild("bin");
    const pxtest::ToolResult run = pxtest::RunTool(PX_READ_BINARY, options);
    EXPECT_EQ(run.out, "Error: Could not unpack PX-K31A.zip with 7-Zip.\n");
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.err,
              "px-k31a-read: 7-Zip: neither 7zz nor 7z in the absolute folders of PATH (Debian: "
              "apt install 7zip, or p7zip-full)\n");
}

}  // namespace
