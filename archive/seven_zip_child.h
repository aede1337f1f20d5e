#pragma once
// Runs the 7-Zip program once and waits for it, in bounded slices.

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <cstdint>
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

// Where and how a child runs, beyond its command line.
struct SevenZipSetting {
    // The child's folder, where what it makes is private (umask 077); empty: the tool's current
    // directory.
    QString workingFolder;
    // The largest file the child may write, in bytes (where the system has such a limit); a
    // child that tries to write more is ended. 0: no limit of ours.
    std::uint64_t fileSizeLimit = 0;
    // The one file the child may write beyond tiny ones, relative to its folder: where the system
    // has no file-size limit for a process (Windows), it is watched in each slice of the wait and
    // the child ended once it is larger than fileSizeLimit. Empty: none.
    QString watchedFile;
};

// True when the child started, exited normally (no signal) and returned exit code 0 within
// the time limit, and no cancel was asked for. Its standard input is empty, so a question it
// asks (a password, say) ends it instead of waiting forever. Its output is read as it comes and
// discarded, so a chatty child never stalls on a full pipe and nothing piles up in memory (only
// its last lines are kept, in *run when given). A child that is cancelled, runs out of time or
// (see watchedFile) outgrows its bound is killed and collected.
bool RunSevenZip(const QString& program, const QStringList& arguments, const CancelCheck& cancelled,
                 SevenZipRun* run = nullptr, const SevenZipSetting& setting = {});
