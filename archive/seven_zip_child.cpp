#include "archive/seven_zip_child.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <string>
#include <vector>

#ifdef Q_OS_WIN
#include "archive/seven_zip_process.h"
#else
#include "platform/services/child_process.h"
#endif

namespace {

// Short enough that an interrupt ends the child at once as far as a person can tell.
constexpr int SLICE_MS = 50;
// Far beyond what a 1 MiB archive needs; only a hostile archive (a zip bomb) reaches it.
constexpr int TIME_LIMIT_MS = 10 * 60 * 1000;

// Enough for the last lines of any 7-Zip message, and a bound on what a chatty child costs.
constexpr int TAIL_BYTES = 4096;

bool Cancelled(const CancelCheck& cancelled) { return cancelled && cancelled(); }

// The report of a run that is about to start: what runs, and nothing of a run before it.
SevenZipRun& FreshReport(SevenZipRun* report, const QString& program,
                         const QStringList& arguments) {
    *report = SevenZipRun{};
    report->program = program;
    report->arguments = arguments;
    return *report;
}

// The end of the child's output, bounded.
class OutputTail {
  public:
    void Add(const QByteArray& chunk) {
        bytes += chunk;
        if (bytes.size() > TAIL_BYTES) bytes.remove(0, bytes.size() - TAIL_BYTES);
    }
    // 7-Zip ends lines with "\n" and redraws progress with "\r" or backspaces.
    QStringList LastLines(int count) const {
        QStringList lines;
        for (const QByteArray& line :
             QByteArray(bytes).replace('\r', '\n').replace('\b', '\n').split('\n')) {
            const QString text = QString::fromLocal8Bit(line).trimmed();
            if (!text.isEmpty()) lines << text;
        }
        return lines.mid(lines.size() > count ? lines.size() - count : 0);
    }

  private:
    QByteArray bytes;
};

}  // namespace

#ifdef Q_OS_WIN

namespace {

constexpr int REAP_MS = 5000;

// Windows has no file-size limit for a process: the one file the child may write is watched in
// each slice of the wait, and the child ended once it grows past the bound. A slice lets it write
// at most what the disk takes in 50 ms beyond the bound.
bool Outgrown(const SevenZipSetting& setting) {
    if (setting.fileSizeLimit == 0 || setting.watchedFile.isEmpty()) return false;
    const QFileInfo file(QDir(setting.workingFolder).filePath(setting.watchedFile));
    return file.exists() && static_cast<std::uint64_t>(file.size()) > setting.fileSizeLimit;
}

}  // namespace

bool RunSevenZip(const QString& program, const QStringList& arguments, const CancelCheck& cancelled,
                 SevenZipRun* run, const SevenZipSetting& setting) {
    SevenZipRun unread;
    SevenZipRun& report = FreshReport(run ? run : &unread, program, arguments);
    if (program.isEmpty() || Cancelled(cancelled)) {
        return false;
    }
    SevenZipProcess child;
    // One pipe for both streams: each readAll below drains everything the child wrote.
    child.setProcessChannelMode(QProcess::MergedChannels);
    if (!setting.workingFolder.isEmpty()) child.setWorkingDirectory(setting.workingFolder);
    child.start(program, arguments, QIODevice::ReadWrite);
    const QDeadlineTimer deadline(TIME_LIMIT_MS);
    bool started = false;
    while (!started && !deadline.hasExpired() && !Cancelled(cancelled) &&
           child.state() != QProcess::NotRunning) {
        started = child.waitForStarted(SLICE_MS);
    }
    if (!started) {
        child.kill();
        child.waitForFinished(REAP_MS);
        return false;
    }
    report.started = true;
    child.closeWriteChannel();
    OutputTail tail;
    const auto take = [&](const QByteArray& chunk) { tail.Add(chunk); };
    // waitForFinished drains the pipe into QProcess's own buffer; readAll empties it.
    while (child.state() != QProcess::NotRunning) {
        if (deadline.hasExpired() || Cancelled(cancelled) || Outgrown(setting)) {
            child.kill();
            child.waitForFinished(REAP_MS);
            take(child.readAll());
            report.lastLines = tail.LastLines(SevenZipRun::KEPT_LINES);
            return false;
        }
        child.waitForFinished(SLICE_MS);
        take(child.readAll());
    }
    take(child.readAll());
    report.lastLines = tail.LastLines(SevenZipRun::KEPT_LINES);
    report.ended = child.exitStatus() == QProcess::NormalExit;
    report.exitCode = report.ended ? child.exitCode() : -1;
    return !Cancelled(cancelled) && !Outgrown(setting) && report.ended && child.exitCode() == 0;
}

#else

bool RunSevenZip(const QString& program, const QStringList& arguments, const CancelCheck& cancelled,
                 SevenZipRun* run, const SevenZipSetting& setting) {
    SevenZipRun unread;
    SevenZipRun& report = FreshReport(run ? run : &unread, program, arguments);
    if (program.isEmpty() || Cancelled(cancelled)) {
        return false;
    }
    std::vector<std::string> words;
    for (const QString& argument : arguments)
        words.push_back(QFile::encodeName(argument).toStdString());
    platform::ChildSetting childSetting;
    childSetting.workingFolder = QFile::encodeName(setting.workingFolder).toStdString();
    // A working folder is the caller's private one: what 7-Zip makes there stays the caller's
    // alone until it takes something out, and a umask that takes the owner's bits (0222, say)
    // does not leave 7-Zip unable to write into the folders it has just made.
    childSetting.privateOutput = !setting.workingFolder.isEmpty();
    childSetting.fileSizeLimit = setting.fileSizeLimit;
    platform::ChildProcess child;
    if (!child.Start(QFile::encodeName(program).toStdString(), words, childSetting)) {
        return false;
    }
    report.started = true;
    OutputTail tail;
    std::string chunk;
    const auto take = [&] {
        tail.Add(QByteArray::fromStdString(chunk));
        chunk.clear();
    };
    const QDeadlineTimer deadline(TIME_LIMIT_MS);
    while (!child.Wait(SLICE_MS, &chunk)) {
        take();
        if (deadline.hasExpired() || Cancelled(cancelled)) {
            child.Kill();
            report.lastLines = tail.LastLines(SevenZipRun::KEPT_LINES);
            return false;
        }
    }
    take();
    report.lastLines = tail.LastLines(SevenZipRun::KEPT_LINES);
    report.ended = child.ExitedNormally();
    report.exitCode = child.ExitCode();
    return !Cancelled(cancelled) && report.ended && report.exitCode == 0;
}

#endif
