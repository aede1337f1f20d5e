#pragma once
// Folders held open by handle, for a run in a folder that other users may write to. Every name
// below a held folder is looked up from the handle, one name at a time and never through a
// link, so swapping a name for a link (or another folder) cannot send the run elsewhere.

#include <string>

#include "platform/last_error.h"

namespace platform {

class Folder {
  public:
    Folder() = default;
    ~Folder();
    Folder(Folder&& other) noexcept;
    Folder& operator=(Folder&& other) noexcept;
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;

    // The process's current folder; not open (the last error says why) when it cannot be opened.
    static Folder Current();

    bool IsOpen() const;

    // A path that reaches this folder through its handle, for calls that take path strings (Qt,
    // a child's working folder): "/proc/self/fd/N" on Linux, which no name of the file system
    // can redirect and which holds no byte of the folder's own name; on Windows the folder's
    // full path, which another user who may change the folder above could rename.
    std::string Path() const;

    // True when Path() still reaches this very folder, not through a link: on Linux whenever
    // /proc is mounted; on Windows the path is looked up again and compared with the handle's
    // file.
    bool PathStillLeadsHere() const;

    // The folder `name` (one name) in this folder, never through a link; not open when the name
    // is anything else.
    Folder OpenChild(const std::string& name) const;

    // Creates the folder `name`, which only this user may enter, list or change, and opens it.
    // ERROR_ALREADY_EXISTS when anything stands at the name, a link too.
    Folder CreatePrivateChild(const std::string& name) const;

    // True when this folder belongs to this user, is open to no one else, and holds the regular
    // file `marker`, also of this user: the marks of a folder that a run of this user made.
    bool IsOwnPrivateFolder(const std::string& marker) const;

    // Creates the empty regular file `name`; fails when anything stands at the name.
    bool CreateNewFile(const std::string& name) const;

    // Removes the file (or link) `name` when it belongs to this user; anything else stays.
    bool RemoveOwnFile(const std::string& name) const;

    // Removes the empty folder `name` when it is still `child`; a name that now stands for
    // anything else is left alone.
    bool RemoveEmptyChild(const std::string& name, const Folder& child) const;

    // Moves the regular file `name` into `target` as `targetName`, with the mode that a new file
    // of this user gets. Fails, changing nothing, when `name` is not a regular file or when
    // anything stands at `targetName`.
    bool MoveRegularFileTo(const std::string& name, const Folder& target,
                           const std::string& targetName) const;

  private:
#ifdef _WIN32
    explicit Folder(std::wstring fullPath);
    std::wstring path;
    void* handle = nullptr;
#else
    explicit Folder(int openFd) : fd(openFd) {}
    int fd = -1;
#endif
};

}  // namespace platform
