#pragma once
// Packs and unpacks zip archives by running the 7-Zip command-line program as a child
// process, and removes directory trees. Every operation reports through its bool alone and
// prints nothing. Paths use "/" ("\" too on Windows); relative paths resolve against the
// process's current directory. On Windows the program is "7z.exe" in the tool directory; on
// other systems it is the system's "7zz" or "7z" (in that order in each folder), taken from the
// absolute entries of PATH only, and from none that leads to the current directory or below it.

#include <QString>
#include <cstdint>
#include <functional>

#include "archive/seven_zip_child.h"
#include "archive/zip_directory.h"

class CZipTool {
  public:
    // On Windows toolDir holds the 7-Zip program, or its subdirectory "binRelease" does when
    // binRelease is set. logDir and noLogSubdir would name a 7-Zip log file, which the tool
    // never writes: the child's output is discarded. They are taken and not kept, so that code
    // written for a 7-Zip runner that logs builds unchanged.
    CZipTool(QString toolDir, QString logDir, bool binRelease, bool noLogSubdir);

    // Asked while a child runs; when it answers true the child is ended and the operation
    // fails as if the child had failed. None by default.
    void SetCancelCheck(CancelCheck check);

    // Runs each 7-Zip child in `folder` (a path the caller vouches for: on Linux one through a
    // held descriptor), where what it makes is private to this user; ExtractOneInWorkingFolder
    // and JudgeInWorkingFolder need one. None by default: the child runs in the process's current
    // directory.
    void SetWorkingFolder(const QString& folder);

    // The largest file that a 7-Zip child may write, in bytes (where the system has such a
    // limit); a child that tries to write more is ended and its operation fails. None by default.
    void SetFileSizeLimit(std::uint64_t bytes);

    // Told how each 7-Zip child ended (or that none could be started), after every Compress
    // and Extract. None by default.
    using RunObserver = std::function<void(const SevenZipRun&)>;
    void SetRunObserver(RunObserver observer);

    // Unpacks the one top-level entry `entryName` of the archive `archiveName` in the working
    // folder into its folder `targetName` (which 7-Zip creates): not recursive, and whatever lies
    // below a folder of that name left out, so 7-Zip writes that entry and nothing else. The
    // names reach 7-Zip as they are, so no name of any folder above them ever does: they must be
    // fixed names that 7-Zip cannot read as a path, a switch, a list file or a wildcard (no "/",
    // "*", "?", "[", "@", no leading "-"), or it fails without starting 7-Zip. Nothing is moved
    // aside and nothing is removed: the working folder is the caller's to clear. True when the
    // child exited normally with code 0.
    bool ExtractOneInWorkingFolder(const QString& archiveName, const QString& entryName,
                                   const QString& targetName) const;

    // What the central directory of the archive `archiveName` in the working folder says of its
    // top-level entry `entryName`, with `maxBytes` as the bound on all its entries' sizes
    // together (see zip_directory.h). Unreadable when the archive cannot be read or is not one
    // the reader understands (the name as for ExtractOneInWorkingFolder).
    KeptEntry JudgeInWorkingFolder(const QString& archiveName, const QString& entryName,
                                   std::uint64_t maxBytes) const;

    // --- The component's general operations (general_operations.cpp) ---
    // Packing and unpacking by path, and tree removal by path. The run calls none of them: it
    // saves and unpacks in a private folder that it holds by handle (ExtractOneInWorkingFolder,
    // JudgeInWorkingFolder) and removes that folder through platform::Folder.

    // Packs everything below sourceDir into a new zip archive at archivePath (an old file of
    // that name is deleted first). True when the child exited normally with code 0.
    bool Compress(const QString& archivePath, const QString& sourceDir) const;

    // Unpacks the zip archive at archivePath into targetDir, which is resolved once (links
    // and "..", as the file system reaches it) for every step below. An existing target is moved
    // aside to "<targetDir>.BackUp" first, unless it is (or holds) the current directory or
    // the backup name is taken; then the target is unpacked into in place. On failure a
    // moved-aside target is put back and a target that did not exist is removed again; a
    // target unpacked into in place stays as the child left it. True when the child exited
    // normally with code 0 and the backup this call made, if any, was removed completely.
    bool Extract(const QString& archivePath, const QString& targetDir) const;

    // Removes dirPath and everything below it, depth first. Symbolic links are removed as
    // links and never followed. After the first entry that cannot be removed, nothing more
    // is removed. True exactly when dirPath itself is gone; a path that is missing, a
    // file or a symbolic link gives false and is left alone.
    bool RemoveTree(const QString& dirPath) const;

  private:
    QString ProgramPath() const;
    bool Run(const QString& program, const QStringList& arguments,
             const QString& watchedFile = {}) const;

    QString toolDir;
    QString workingFolder;
    bool binRelease;
    std::uint64_t fileSizeLimit = 0;
    CancelCheck cancelled;
    RunObserver observer;
};
