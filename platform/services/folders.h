#pragma once
// Folders held open by handle, for a run in a folder that other users may write to. Every name
// below a held folder is looked up from the handle, one name at a time and never through a
// link, so swapping a name for a link (or another folder) cannot send the run elsewhere. All
// of the run's folder work lives here: the private child, its own leftovers, the removal of a
// tree, the move of the result, the one-run-per-folder lock.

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
    // It needs no right to list the folder: a drop folder that its user may write to but not
    // read is held too.
    static Folder Current();
    // The folder at `path` as the system resolves it (links too: the caller names it); not
    // open when it cannot be opened.
    static Folder Open(const std::string& path);

    bool IsOpen() const;

    // A path that reaches this folder through its handle, for calls that take path strings (Qt,
    // a child's working folder): "/proc/self/fd/N" on Linux, which no name of the file system
    // can redirect and which holds no byte of the folder's own name; on Windows the folder's
    // full path, which another user who may change the folder above could rename.
    std::string Path() const;

    // True when Path() still reaches this very folder, not through a link: on Linux whenever
    // /proc is mounted; on Windows the path is looked up again and compared with the handle's
    // file (volume and file index).
    bool PathStillLeadsHere() const;

    // True while the folder still has a name in the file system, whatever it is now: false once
    // it was removed, though its handle stays open (and the system still opens "." there). Asked
    // of the handle, never by path: a folder deeper than a path may be long has no path to ask.
    bool StillHasName() const;

    // A path that reaches the entry `name` (one name) in this folder through this folder's
    // handle, as the face's file calls take paths (UTF-16), for a file that the run makes or
    // reads by such a call: Path() and the name. Empty when this folder is not open or `name` is
    // not one plain name.
    std::u16string ChildPath(const std::u16string& name) const;

    // The folder `name` (one name) in this folder, never through a link; not open when the name
    // is anything else.
    Folder OpenChild(const std::string& name) const;

    // What stands at `name` (one name) in this folder, the entry itself, never what a link there
    // leads to. None (the last error says why) when nothing does, or when it cannot be seen or
    // `name` is not one plain name; Other for a device, a pipe or a socket.
    enum class EntryKind { None, RegularFile, SubFolder, Link, Other };
    EntryKind KindOf(const std::string& name) const;

    // Creates the folder `name`, which only this user may enter, list or change where the file
    // system keeps modes, and opens it. ERROR_ALREADY_EXISTS when anything stands at the name (a
    // link too), or when the name stood for another folder by the time it was opened. Any other
    // failure after the folder was made removes it again: a failed creation leaves nothing.
    Folder CreatePrivateChild(const std::string& name) const;

    // True when no other user may enter this folder by its mode: false where the file system
    // fixes modes itself (FAT, a share mounted with fixed modes).
    bool IsPrivate() const;

    // True when this folder belongs to this user: with a name of a run's form, the mark of a
    // folder that a run of this user made. With `privateMode` it must also be open to no one else
    // by its mode, as every folder that CreatePrivateChild makes is from the instant it exists,
    // where the file system keeps modes.
    bool IsOwnRunFolder(bool privateMode) const;

    // Removes the file (or link) `name` when it belongs to this user; anything else stays.
    bool RemoveOwnFile(const std::string& name) const;

    // Removes the folder `name` in this folder and everything below it, depth first, one folder
    // at a time: each is opened from its parent's handle, never through a link, and checked to
    // be the folder that was listed, and the way back up is checked to be the folder the walk
    // came from. A folder of this user that the walk cannot list or change is given the owner's
    // rights first. After the first entry that cannot be removed, nothing more is removed.
    // ERROR_SUCCESS when `name` is gone; otherwise the first failure's code.
    DWORD RemoveChildTree(const std::string& name) const;
    // The same for `child`, held open for `name` (from OpenChild or CreatePrivateChild), which
    // `name` must still be; the removal starts from it and lets go of it, so a process short of
    // handles can still remove a folder that it holds.
    DWORD RemoveHeldChildTree(const std::string& name, Folder child) const;

    // Moves the regular file `name` into `target` as `targetName`, with the mode that a new file
    // of this user gets. Fails, changing nothing, when `name` is not a regular file or when
    // anything stands at `targetName`.
    bool MoveRegularFileTo(const std::string& name, const Folder& target,
                           const std::string& targetName) const;

  private:
    friend class FolderLock;
#ifdef _WIN32
    explicit Folder(std::wstring fullPath);
    std::wstring path;
    void* handle = nullptr;
#else
    explicit Folder(int openFd) : fd(openFd) {}
    int fd = -1;
#endif
};

// One run per folder and user, held while the object lives and let go however the process ends.
// On Linux it is a lock file named after the folder's device and inode in the user's private
// place for named mutexes, which no other user can take or hold, and which needs no right to
// read the folder; runs of two users in one folder may overlap. Taking it also removes this
// user's lock files there that nobody holds (runs that were killed). On Windows it is a handle on
// the folder that shares only reading.
class FolderLock {
  public:
    // NoRoom: the private place has no room for a lock file; NoPrivatePlace: there is no
    // private place, and the name of the last resort is another user's (Linux only).
    enum class Result { Locked, Busy, NoRoom, NoPrivatePlace, Failed };

    FolderLock() = default;
    ~FolderLock();
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

    // Takes the lock on `folder` without waiting.
    Result Acquire(const Folder& folder);

  private:
    void Release();
#ifdef _WIN32
    void* handle = nullptr;
#else
    int lockFd = -1;
    std::string lockPath;
#endif
};

// What sets this user's entries apart in a folder that several users share: the user id on
// Linux; empty on Windows, where folders are not shared between users that way.
std::string UserTag();

#ifndef _WIN32
// True when the folder at `path`, with every link resolved, is the current folder or lies below
// it; also when it cannot be resolved, as such a folder cannot be told apart from it. Compared by
// the file system's identity of each folder, not by names, which links and undecodable bytes
// can disguise.
bool LeadsIntoCurrentFolder(const std::string& path);
#endif

}  // namespace platform
