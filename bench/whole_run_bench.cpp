// The whole run of px-k31a-read (region 0 at its maximum size, from a px-k31a-sim process),
// all measured in the same process:
// - on loopback against its floor: a bare unpack of the same archive by the program the run uses
//   (7zz where it is installed, else 7z) plus a minimal process start;
// - with the simulator paced to a USB 2.0 wire against the wire time of the archive plus that
//   floor: at most 1.20, the share a user waits for beyond the wire, the unpacking and starting
//   a program at all;
// - in a folder that holds 10,000 other files against an empty folder: at most 1.10 (the run
//   must not list the user's folder).
// Each figure is the fastest of 100 single runs, interleaved at random with the others'.

#include <benchmark/benchmark.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/ratio_reporter.h"
#include "bench/usb2_wire.h"
#include "tests/support/sim_process.h"
#include "tests/support/temp_dir.h"
#include "wire/device_protocol.h"

namespace {

constexpr qint64 ARCHIVE_SIZE = wire::device::REGIONS[0].maxDataSize;
constexpr int OTHER_FILES = 10000;
constexpr qint64 OTHER_FILE_SIZE = 1000;

bool WriteFile(const QString& path, const QByteArray& contents) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
           file.write(contents) == contents.size();
}

bool Run(const QString& program, const QStringList& arguments, const QString& folder,
         const QProcessEnvironment& env) {
    QProcess process;
    process.setProcessEnvironment(env);
    process.setWorkingDirectory(folder);
    process.start(program, arguments, QIODevice::ReadOnly);
    return process.waitForFinished(120000) && process.exitStatus() == QProcess::NormalExit &&
           process.exitCode() == 0;
}

// A stored (uncompressed) zip of exactly `size` bytes holding the S-parameter file the run
// looks for: the entry is sized so that the archive's constant overhead makes up the rest.
bool MakeArchive(const QString& dir, qint64 size, QString* archive) {
    const QString entry = dir + "/DoredIrivAdODU8520dE.s2p";
    *archive = dir + "/region0.zip";
    QByteArray line("1000000000 -0.1234 12.345 -0.2345 23.456 -0.2345 23.456 -0.3456 34.567\n");
    qint64 entrySize = size;
    for (int pass = 0; pass < 2; ++pass) {
        QByteArray contents;
        while (contents.size() < entrySize) contents += line;
        contents.truncate(static_cast<int>(entrySize));
        QFile::remove(*archive);
        if (!WriteFile(entry, contents) ||
            !Run("7z", {"a", "-tzip", "-mx0", "-bd", "-y", *archive, entry}, dir,
                 QProcessEnvironment::systemEnvironment()))
            return false;
        entrySize -= QFileInfo(*archive).size() - size;
    }
    return QFileInfo(*archive).size() == size;
}

// The program that a run takes from PATH: the maintained 7-Zip first.
QString SevenZipOfTheRun() {
    for (const char* name : {"7zz", "7z"}) {
        const QString found = QStandardPaths::findExecutable(name);
        if (!found.isEmpty()) return found;
    }
    return {};
}

struct Setup {
    pxtest::TempDir base;
    QString sevenZip = SevenZipOfTheRun();
    QString archive;
    QString emptyFolder;
    QString busyFolder;
    QString extractFolder;
    QString pacedFolder;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    QProcessEnvironment pacedEnv = QProcessEnvironment::systemEnvironment();
    std::unique_ptr<pxtest::SimProcess> sim;
    std::unique_ptr<pxtest::SimProcess> pacedSim;
    std::string error;

    Setup() {
        if (!base.Made()) {
            error = "no temporary folder: " + base.Error();
            return;
        }
        if (!MakeArchive(base.QPath(), ARCHIVE_SIZE, &archive)) {
            error = "could not make the archive";
            return;
        }
        QDir root(base.QPath());
        for (const char* name : {"empty", "busy", "extract", "paced"}) root.mkdir(name);
        emptyFolder = root.filePath("empty");
        pacedFolder = root.filePath("paced");
        busyFolder = root.filePath("busy");
        extractFolder = root.filePath("extract");
        const QByteArray other(static_cast<int>(OTHER_FILE_SIZE), 'x');
        for (int i = 0; i < OTHER_FILES; ++i)
            if (!WriteFile(busyFolder + QString("/other-%1.dat").arg(i), other)) {
                error = "could not fill the busy folder";
                return;
            }
        sim = std::make_unique<pxtest::SimProcess>(
            PX_SIM_BINARY, std::vector<std::string>{"--region0", archive.toStdString()});
        if (!sim->Ready()) {
            error = sim->Error();
            return;
        }
        env.insert("USBIP_SERVERS", QString::fromStdString(sim->UsbipServers()));
        pacedSim = std::make_unique<pxtest::SimProcess>(
            PX_SIM_BINARY, std::vector<std::string>{"--region0", archive.toStdString(),
                                                    "--rate-limit", pxbench::Usb2RateLimit()});
        if (!pacedSim->Ready()) {
            error = pacedSim->Error();
            return;
        }
        pacedEnv.insert("USBIP_SERVERS", QString::fromStdString(pacedSim->UsbipServers()));
    }
};

Setup& Shared() {
    static Setup setup;
    return setup;
}

void RunToolIn(benchmark::State& state, const QString& folder, bool paced = false) {
    Setup& setup = Shared();
    if (!setup.error.empty()) {
        state.SkipWithError(setup.error.c_str());
        return;
    }
    for (auto _ : state) {
        if (!Run(PX_READ_BINARY, {}, folder, paced ? setup.pacedEnv : setup.env)) {
            state.SkipWithError("px-k31a-read failed");
            return;
        }
        state.PauseTiming();
        QFile::remove(folder + "/PX-K31A.s2p");
        state.ResumeTiming();
    }
}

void BM_WholeRun(benchmark::State& state) { RunToolIn(state, Shared().emptyFolder); }

void BM_WholeRunBusyFolder(benchmark::State& state) { RunToolIn(state, Shared().busyFolder); }

void BM_WholeRunAtUsb2Rate(benchmark::State& state) {
    RunToolIn(state, Shared().pacedFolder, true);
}

void BM_Bare7zExtract(benchmark::State& state) {
    Setup& setup = Shared();
    if (!setup.error.empty()) {
        state.SkipWithError(setup.error.c_str());
        return;
    }
    for (auto _ : state) {
        if (!Run(setup.sevenZip, {"x", "-tzip", "-y", setup.archive, "-o" + setup.extractFolder},
                 setup.extractFolder, setup.env)) {
            state.SkipWithError("the bare unpack failed");
            return;
        }
        state.PauseTiming();
        QDir(setup.extractFolder).removeRecursively();
        QDir().mkpath(setup.extractFolder);
        state.ResumeTiming();
    }
}

// The least a program costs to start and end: the floor's share that no run can avoid.
void BM_MinimalProcessStart(benchmark::State& state) {
    Setup& setup = Shared();
    if (!setup.error.empty()) {
        state.SkipWithError(setup.error.c_str());
        return;
    }
    for (auto _ : state) {
        if (!Run("/bin/true", {}, setup.extractFolder, setup.env)) {
            state.SkipWithError("/bin/true failed");
            return;
        }
    }
}

BENCHMARK(BM_WholeRun)->Apply(pxbench::CompareSingleRuns);
BENCHMARK(BM_MinimalProcessStart)->Apply(pxbench::CompareSingleRuns);
BENCHMARK(BM_Bare7zExtract)->Apply(pxbench::CompareSingleRuns);
BENCHMARK(BM_WholeRunBusyFolder)->Apply(pxbench::CompareSingleRuns);
BENCHMARK(BM_WholeRunAtUsb2Rate)->Apply(pxbench::CompareSingleRuns);

}  // namespace

int main(int argc, char** argv) {
    pxbench::InitializeInterleaved(argc, argv);
    pxbench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("bare unpack by %s\n", qPrintable(Shared().sevenZip));
    const double unpack = reporter.Time("BM_Bare7zExtract");
    const double start = reporter.Time("BM_MinimalProcessStart");
    const double floor = unpack > 0 && start > 0 ? unpack + start : 0;
    pxbench::RatioReporter::PrintRatio("whole run / (bare unpack + minimal process start)",
                                       reporter.Time("BM_WholeRun"), floor, "reported");
    reporter.PrintTimeRatio("BM_WholeRun", "BM_Bare7zExtract",
                            "whole run / bare unpack (fastest of each)", "target <= 2.00");
    pxbench::RatioReporter::PrintRatio(
        "whole run at 45 MB/s / (wire time + bare unpack + minimal process start)",
        reporter.Time("BM_WholeRunAtUsb2Rate"),
        floor > 0 ? pxbench::Usb2WireMilliseconds(ARCHIVE_SIZE) + floor : 0, "target <= 1.20");
    reporter.PrintTimeRatio("BM_WholeRunBusyFolder", "BM_WholeRun",
                            "whole run in a folder of 10,000 other files / in an empty folder",
                            "target <= 1.10");
    benchmark::Shutdown();
    return 0;
}
