#pragma once
// The descriptor work behind Folder (folders.h): one name at a time below a held folder, never
// through a link. Internal to the platform layer.

#include <fcntl.h>
#include <sys/stat.h>

#include <string>

#include "platform/base/linux/unique_fd.h"
#include "platform/windows_types.h"

namespace platform {

// A folder opened for listing, and only ever as itself: a link at the name is refused.
constexpr int WALK_FOLDER_FLAGS = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// One name, so that no separator or ".." can lead a lookup out of the folder.
bool IsPlainName(const std::string& name);

inline bool SameEntry(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

enum class Emptiness { Empty, NotEmpty, Unknown };
// Unknown (the last error says why) when the folder cannot be listed.
Emptiness FolderIsEmpty(int folder);

// Removes the empty folder `name` in `parent` when it is this user's and, with `expected`, still
// that folder; a name that now stands for anything else is left alone.
void RemoveEmptyOwnFolder(int parent, const std::string& name, const struct stat* expected);

// Removes the folder `name` in `parent`, which `seen` describes, with everything below it (see
// Folder::RemoveChildTree), starting from `held` when it is that folder opened for listing.
// ERROR_SUCCESS when it is gone.
DWORD RemoveFolderTree(int parent, const std::string& name, const struct stat& seen, UniqueFd held);

}  // namespace platform
