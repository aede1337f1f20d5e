#pragma once
// Runs the 7-Zip program once and waits for it without a time limit.

#include <QString>
#include <QStringList>

// True when the child started, exited normally (no signal) and returned exit code 0.
// Its standard input is closed at once, so a question it asks (a password, say) ends it
// instead of waiting forever. Its output is read as it comes and discarded, so a chatty
// child never stalls on a full pipe and nothing piles up in memory.
bool RunSevenZip(const QString& program, const QStringList& arguments);
