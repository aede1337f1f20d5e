#pragma once
// Path helpers shared by the runner and the tree removal.

#include <QString>
#include <string>

// The platform's own separators as "/", then QDir::cleanPath: runs of separators collapsed,
// "." and ".." resolved, no trailing separator. "\" is a separator on Windows only; elsewhere
// it is an ordinary character of a name.
QString CleanArchivePath(const QString& path);

// The platform's own separators as "/" and nothing else, for paths used as given.
QString WithForwardSlashes(const QString& path);

// For Extract, one of the runner's general operations, which the run does not call (see
// zip_tool.h): the two below.

// The absolute path of the entry that the file system reaches through path: links and ".."
// resolved as the system resolves them, from the left, as far as the entries exist; what
// lies below the first missing entry is cleaned by text. Relative paths start at the current
// directory. Empty for an empty path or when the current directory is gone.
QString ResolvedPath(const QString& path);

// True when the directory at dirPath is the process's current directory or one of its
// ancestors, after resolving symbolic links on both sides.
bool HoldsCurrentDirectory(const QString& dirPath);

// The bytes that name `path` to the system: the local encoding on Linux, where names are bytes;
// UTF-8 on Windows, whose folder calls take it.
std::string NativePath(const QString& path);
