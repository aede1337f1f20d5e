/*
 * Writes a shell script named 7z into a bin folder of its own temporary directory, with the state
 * folder and the real 7z from PATH filled in, and PathValue puts that folder ahead of the
 * inherited PATH so a launched child finds the script first. When run, the script makes its -o
 * output folder with a partial file, publishes its pid through a renamed file, polls for a release
 * file, then execs the real 7z with the same arguments. A test calls WaitUntilStarted, then
 * Release, and GoneWithin watches /proc until that pid has ended.
 */
#include "tests/e2e/slow_seven_zip.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QThread>

#include "tests/support/wait_until.h"

namespace pxtest {
namespace {

// Both waits poll at this interval.
constexpr int POLL_MS = 10;

// The pid goes into a temporary name and is renamed, so a reader of "started" never sees it half
// written; the loop gives up after 300 sleeps of 0.1 s, about 30 s, and exec keeps the same pid
// for the real 7z.
const char SCRIPT[] = R"(#!/bin/sh
for a in "$@"; do case "$a" in -o*) out="${a#-o}";; esac; done
mkdir -p "$out" && echo partial > "$out/partial.bin"
echo $$ > "@STATE@/started.tmp" && mv "@STATE@/started.tmp" "@STATE@/started"
n=0
while [ ! -e "@STATE@/release" ] && [ $n -lt 300 ]; do sleep 0.1; n=$((n+1)); done
exec "@REAL@" "$@"
)";

}  // namespace

SlowSevenZip::SlowSevenZip() {
    const QString real = QStandardPaths::findExecutable(QStringLiteral("7z"));
    // On this early return Error() is non-empty and no script exists.
    if (!dir.Made() || real.isEmpty()) {
        error = QStringLiteral("no temporary folder or no 7z on PATH");
        return;
    }
    QDir(dir.QPath()).mkdir(QStringLiteral("bin"));
    QString script = QString::fromLatin1(SCRIPT);
    // Both placeholders occur several times, and replace() substitutes every occurrence.
    script.replace(QStringLiteral("@STATE@"), dir.QPath()).replace(QStringLiteral("@REAL@"), real);
    QFile file(dir.QChild(QStringLiteral("bin/7z")));
    // Owner read, write and execute is needed for the shell to run the file.
    if (!file.open(QIODevice::WriteOnly) || file.write(script.toUtf8()) < 0 ||
        !file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                             QFileDevice::ExeOwner)) {
        error = QStringLiteral("cannot write the stand-in");
    }
}

QString SlowSevenZip::PathValue() const {
    return dir.QChild(QStringLiteral("bin")) + QLatin1Char(':') +
           QProcessEnvironment::systemEnvironment().value(QStringLiteral("PATH"));
}

qint64 SlowSevenZip::WaitUntilStarted(int timeoutMs) const {
    QFile started(dir.QChild(QStringLiteral("started")));
    // Returns 0 on time-out or if the file cannot be opened.
    if (!WaitUntil(
            std::chrono::milliseconds(timeoutMs), [&] { return started.exists(); },
            std::chrono::milliseconds(POLL_MS)) ||
        !started.open(QIODevice::ReadOnly))
        return 0;
    return started.readAll().trimmed().toLongLong();
}

void SlowSevenZip::Release() const {
    QFile release(dir.QChild(QStringLiteral("release")));
    // Opening for writing creates an empty file; the script only tests whether it exists.
    release.open(QIODevice::WriteOnly);
}

bool SlowSevenZip::GoneWithin(qint64 pid, int timeoutMs) {
    const QString status = QStringLiteral("/proc/%1/stat").arg(pid);
    return WaitUntil(
        std::chrono::milliseconds(timeoutMs),
        [&] {
            // A zombie has ended too; only its parent has not collected it yet.
            QFile stat(status);
            // No stat file means no process with that pid is left.
            if (!stat.open(QIODevice::ReadOnly)) return true;
            const QByteArray line = stat.readAll();
            const int close = line.lastIndexOf(')');
            // The state letter sits two characters after the last ')'; for "1234 (7z) Z 1", close
            // is 8 and mid(10, 1) is "Z".
            return close >= 0 && line.mid(close + 2, 1) == "Z";
        },
        std::chrono::milliseconds(POLL_MS));
}

}  // namespace pxtest
