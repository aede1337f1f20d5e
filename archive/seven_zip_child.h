#pragma once
// Runs the 7-Zip program once and waits for it, in bounded slices.

#include <QString>
#include <QStringList>
#include <functional>

// Asked between slices of the wait; true ends the child at once and the run fails.
using CancelCheck = std::function<bool()>;

// How one child ended, for a caller that tells the user.
struct SevenZipRun {
    static constexpr int KEPT_LINES = 5;

    QString program;  // empty: no 7-Zip program was found
    QStringList arguments;
    bool started = false;
    bool ended = false;     // exited by itself (no signal, not killed by us)
    int exitCode = -1;      // when ended
    QStringList lastLines;  // the last KEPT_LINES non-empty lines of its output
};

// True when the child started, exited normally (no signal) and returned exit code 0 within
// the time limit, and no cancel was asked for. Its standard input is closed at once, so a
// question it asks (a password, say) ends it instead of waiting forever. Its output is read
// as it comes and discarded, so a chatty child never stalls on a full pipe and nothing piles
// up in memory (only its last lines are kept, in *run when given). A child that is cancelled
// or runs out of time is killed and collected. The child runs in workingFolder when one is
// given, and what it makes there is private (umask 077); else in the tool's current directory.
bool RunSevenZip(const QString& program, const QStringList& arguments, const CancelCheck& cancelled,
                 SevenZipRun* run = nullptr, const QString& workingFolder = QString());
