#pragma once
// The private folder in which one run unpacks the device's archive, so that nothing the
// archive holds reaches the user's folder unless the run takes it out by name.

#include <QString>

class StagingFolder {
  public:
    StagingFolder() = default;
    // Removes the folder and everything in it, never through a link.
    ~StagingFolder();
    StagingFolder(const StagingFolder&) = delete;
    StagingFolder& operator=(const StagingFolder&) = delete;

    // Creates ".px-k31a-read.XXXXXX" in currentDir, which must be the process's current
    // directory; only this user may enter it. False when no such folder could be made.
    bool Create(const QString& currentDir);
    // The folder's absolute path; empty before a successful Create.
    const QString& Path() const { return path; }

    // Removes the staging folders that earlier runs in the current directory left behind
    // when they were killed: real folders named like ours only, never through links.
    static void RemoveLeftovers();

  private:
    QString path;
};
