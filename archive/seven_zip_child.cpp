#include "archive/seven_zip_child.h"

#include <QDeadlineTimer>

#include "archive/seven_zip_process.h"

namespace {

// Short enough that an interrupt ends the child at once as far as a person can tell.
constexpr int SLICE_MS = 50;
// Far beyond what a 1 MiB archive needs; only a hostile archive (a zip bomb) reaches it.
constexpr int TIME_LIMIT_MS = 10 * 60 * 1000;
constexpr int REAP_MS = 5000;

bool Cancelled(const CancelCheck& cancelled) { return cancelled && cancelled(); }

}  // namespace

bool RunSevenZip(const QString& program, const QStringList& arguments,
                 const CancelCheck& cancelled) {
    if (program.isEmpty() || Cancelled(cancelled)) {
        return false;
    }
    SevenZipProcess child;
    // One pipe for both streams: each readAll below drains everything the child wrote.
    child.setProcessChannelMode(QProcess::MergedChannels);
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
    child.closeWriteChannel();
    // waitForFinished drains the pipe into QProcess's own buffer; readAll empties it.
    while (child.state() != QProcess::NotRunning) {
        if (deadline.hasExpired() || Cancelled(cancelled)) {
            child.kill();
            child.waitForFinished(REAP_MS);
            return false;
        }
        child.waitForFinished(SLICE_MS);
        child.readAll();
    }
    child.readAll();
    return !Cancelled(cancelled) && child.exitStatus() == QProcess::NormalExit &&
           child.exitCode() == 0;
}
