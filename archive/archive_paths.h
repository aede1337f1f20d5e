#pragma once
// Path helpers shared by the runner and the tree removal.

#include <QString>

// "\" is a separator in every path the tool forms, as on the platform it was designed
// for; then QDir::cleanPath: runs of separators collapsed, "." and ".." resolved, no
// trailing separator.
QString CleanArchivePath(const QString& path);

// Turns "\" into "/" and does nothing else, for paths that are to be used as given.
QString WithForwardSlashes(const QString& path);

// True when the directory at dirPath is the process's current directory or one of its
// ancestors, after resolving symbolic links on both sides.
bool HoldsCurrentDirectory(const QString& dirPath);
