#include "archive/seven_zip_child.h"

#include <QProcess>

bool RunSevenZip(const QString& program, const QStringList& arguments) {
    if (program.isEmpty()) {
        return false;
    }
    QProcess child;
    // One pipe for both streams: each readAll below drains everything the child wrote.
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(program, arguments, QIODevice::ReadWrite);
    if (!child.waitForStarted(-1)) {
        return false;
    }
    child.closeWriteChannel();
    while (child.waitForReadyRead(-1)) {
        child.readAll();
    }
    // waitForReadyRead gives false when the child has ended, and also when waiting itself
    // broke down; the second must not turn into a busy loop, so the rest is left to
    // waitForFinished, which still drains the pipe into QProcess's own buffer.
    if (child.state() != QProcess::NotRunning && !child.waitForFinished(-1)) {
        return false;
    }
    child.readAll();
    return child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0;
}
