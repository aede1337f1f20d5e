#pragma once
// The private folder in which one run saves and unpacks the device's archive, so that nothing the
// archive holds reaches the user's folder unless the run takes it out by name. It is reached only
// through its handle, never through its name in the user's folder, which another user of a
// shared folder could swap for a link.
//
// Its name is one of a few fixed names of this user's (".px-k31a-read.<uid>.<n>", n from 0 to 7;
// without the user id on Windows), so a folder that a killed run left is recognisable by what it
// had from the instant it existed, its name and its owner (and its private mode where the file
// system keeps modes), and later runs find such folders by probing those names, never by listing
// the user's folder. One run per user and folder (the folder lock) makes every other folder of
// those names and this user's a leftover.

#include <QString>
#include <string>

#include "platform/services/folders.h"

class StagingFolder {
  public:
    // How many names a staging folder may have in one folder.
    static constexpr int NAME_COUNT = 8;

    StagingFolder() = default;
    // Removes the folder and everything in it, if Remove has not.
    ~StagingFolder();
    StagingFolder(const StagingFolder&) = delete;
    StagingFolder& operator=(const StagingFolder&) = delete;

    // Name number `index` of this user's staging folders.
    static std::string NameOf(int index);

    // Creates the folder in `parent`, which must outlive this object, under the first free name;
    // only this user may enter it where the file system keeps modes. ERROR_SUCCESS, or why it
    // could not be made: ERROR_ALREADY_EXISTS when entries that are not this user's leftovers
    // take every name. A folder that could not be made whole is removed again at once.
    DWORD Create(const platform::Folder& parent);
    // A path that reaches the folder through its handle; empty before a successful Create.
    QString Path() const;
    const platform::Folder& Handle() const { return folder; }

    // Removes the folder and everything in it, never through a link; its name stays until the
    // folder itself goes. ERROR_SUCCESS when it is gone (or was never made).
    DWORD Remove();

    // Removes the staging folders that earlier runs of this user left in `parent` when they were
    // killed, all but this one's own: folders at the other names, this user's, and private where
    // this one is (the file system keeps modes), never through a link. Anything else at those
    // names stays.
    void RemoveLeftoversBesideIt(const platform::Folder& parent) const;

  private:
    const platform::Folder* parent = nullptr;
    std::string name;
    platform::Folder folder;
};
