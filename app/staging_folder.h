#pragma once
// The private folder in which one run saves and unpacks the device's archive, so that nothing the
// archive holds reaches the user's folder unless the run takes it out by name. It is reached only
// through its handle, never through its name in the user's folder, which another user of a
// shared folder could swap for a link.

#include <QString>
#include <string>

#include "platform/folders.h"

class StagingFolder {
  public:
    StagingFolder() = default;
    // Removes the folder and everything in it, never through a link.
    ~StagingFolder();
    StagingFolder(const StagingFolder&) = delete;
    StagingFolder& operator=(const StagingFolder&) = delete;

    // Creates ".px-k31a-read.XXXXXX" in `parent`, which must outlive this object; only this user
    // may enter it, and a mark inside says that a run made it. False when it could not be made.
    bool Create(const platform::Folder& parent);
    // A path that reaches the folder through its handle; empty before a successful Create.
    QString Path() const;
    const platform::Folder& Handle() const { return folder; }

    // Removes the staging folders that earlier runs of this user left in `parent` when they were
    // killed: folders named like ours, this user's, private and marked by a run, never through
    // a link. Anything else of that name stays.
    static void RemoveLeftovers(const platform::Folder& parent);

  private:
    const platform::Folder* parent = nullptr;
    std::string name;
    platform::Folder folder;
};
