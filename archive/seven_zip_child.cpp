#include "archive/seven_zip_child.h"

#include <QDeadlineTimer>

#include "archive/seven_zip_process.h"

namespace {

// Short enough that an interrupt ends the child at once as far as a person can tell.
constexpr int SLICE_MS = 50;
// Far beyond what a 1 MiB archive needs; only a hostile archive (a zip bomb) reaches it.
constexpr int TIME_LIMIT_MS = 10 * 60 * 1000;
constexpr int REAP_MS = 5000;

// Enough for the last lines of any 7-Zip message, and a bound on what a chatty child costs.
constexpr int TAIL_BYTES = 4096;

bool Cancelled(const CancelCheck& cancelled) { return cancelled && cancelled(); }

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

bool RunSevenZip(const QString& program, const QStringList& arguments, const CancelCheck& cancelled,
                 SevenZipRun* run, const SevenZipSetting& setting) {
    SevenZipRun ignored;
    SevenZipRun& report = run ? *run : ignored;
    report = SevenZipRun{};
    report.program = program;
    report.arguments = arguments;
    if (program.isEmpty() || Cancelled(cancelled)) {
        return false;
    }
    SevenZipProcess child;
    // One pipe for both streams: each readAll below drains everything the child wrote.
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.LimitFileSize(setting.fileSizeLimit);
    if (!setting.workingFolder.isEmpty()) {
        child.setWorkingDirectory(setting.workingFolder);
        // A working folder is the caller's private one: what 7-Zip makes there stays the
        // caller's alone until it takes something out, and a umask that takes the owner's bits
        // (0222, say) does not leave 7-Zip unable to write into the folders it has just made.
        child.MakeOutputPrivate();
    }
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
    const auto take = [&](const QByteArray& chunk) {
        tail.Add(chunk);
        if (setting.output && !chunk.isEmpty()) setting.output(chunk);
    };
    // waitForFinished drains the pipe into QProcess's own buffer; readAll empties it.
    while (child.state() != QProcess::NotRunning) {
        if (deadline.hasExpired() || Cancelled(cancelled)) {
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
    return !Cancelled(cancelled) && report.ended && child.exitCode() == 0;
}
