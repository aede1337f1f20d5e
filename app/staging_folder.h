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
    // Removes the folder and everything in it, if Remove has not.
    ~StagingFolder();
    StagingFolder(const StagingFolder&) = delete;
    StagingFolder& operator=(const StagingFolder&) = delete;

    // Creates ".px-k31a-read.XXXXXX" in `parent`, which must outlive this object; only this user
    // may enter it where the file system keeps modes, and a mark inside says that a run made it.
    // ERROR_SUCCESS, or why it could not be made; a folder that could not be made whole is
    // removed again at once.
    DWORD Create(const platform::Folder& parent);
    // A path that reaches the folder through its handle; empty before a successful Create.
    QString Path() const;
    const platform::Folder& Handle() const { return folder; }

    // Removes the folder and everything in it, never through a link. ERROR_SUCCESS when it is
    // gone (or was never made).
    DWORD Remove();

    // Removes the staging folders that earlier runs of this user left in `parent` when they were
    // killed, all but this one's own: folders named like ours, this user's, marked by a run and
    // private where this one is (the file system keeps modes), never through a link. Anything
    // else of that name stays. Nothing when `parent` cannot be listed (a drop folder).
    void RemoveLeftoversBesideIt(const platform::Folder& parent) const;

  private:
    const platform::Folder* parent = nullptr;
    std::string name;
    platform::Folder folder;
};
