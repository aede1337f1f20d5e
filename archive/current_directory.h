#pragma once
// Where a folder lies relative to the process's current directory, decided by the file system's
// own identity of each folder (not by names, which links and undecodable bytes can disguise).

#include <QString>

// True when the folder at path, with every link resolved, is the current directory or lies
// below it; also when it cannot be resolved, as such a folder cannot be told apart from it.
bool LeadsIntoCurrentDirectory(const QString& path);
