// Tree removal by descriptors: each folder is opened from its parent's descriptor without
// following a link, checked to be the folder that was listed, listed once, and emptied through
// its own descriptor, so another user who swaps a name for a link (or another folder) while the
// walk runs cannot lead it elsewhere.

#include "platform/services/linux/folder_walk.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "platform/base/linux/errno_table.h"
#include "platform/base/linux/unique_fd.h"
#include "platform/last_error.h"
#include "platform/seams.h"

namespace platform {
namespace {

// What the owner needs to list a folder and remove its entries.
constexpr mode_t OWNER_ALL = S_IRWXU;

std::string FoldedCase(std::string name) {
    for (char& c : name)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return name;
}

// By name ignoring ASCII case, then by bytes: the walk's order is fixed, whatever order the file
// system lists in.
bool ListedBefore(const std::string& a, const std::string& b) {
    const std::string foldedA = FoldedCase(a);
    const std::string foldedB = FoldedCase(b);
    return foldedA != foldedB ? foldedA < foldedB : a < b;
}

// The names in the folder, taken once, before anything is removed. Read from the folder's own
// descriptor, so that listing needs no descriptor of its own: a run short of descriptors can
// still remove what it made. False (the last error says why) when the folder cannot be listed.
bool ListOnce(int folder, std::vector<std::string>* names) {
    names->clear();
    if (::lseek(folder, 0, SEEK_SET) != 0) {
        SetLastError(WinErrorFromErrno(errno));
        return false;
    }
    alignas(dirent64) char buffer[8192];
    for (;;) {
        const ssize_t read = ::getdents64(folder, buffer, sizeof buffer);
        if (read < 0) {
            SetLastError(WinErrorFromErrno(errno));
            return false;
        }
        if (read == 0) break;
        for (ssize_t offset = 0; offset < read;) {
            const auto* entry = reinterpret_cast<const dirent64*>(buffer + offset);
            const std::string name = entry->d_name;
            if (name != "." && name != "..") names->push_back(name);
            offset += entry->d_reclen;
        }
    }
    std::sort(names->begin(), names->end(), ListedBefore);
    return true;
}

// Windows clears a file's read-only attribute before it deletes it; here the owner's write bit is
// added to what the file has, so that a file left after a failure keeps its other access. Never
// through a link: the walk saw a regular file, and a link now would be refused.
void MakeOwnerWritable(int folder, const std::string& name, const struct stat& info) {
    if ((info.st_mode & S_IWUSR) != 0 || info.st_uid != ::geteuid()) return;
    // A failure shows as the removal's own failure, or not at all where none is needed. (A cast
    // to void does not quiet glibc's warn_unused_result, which a fortified build turns on.)
    [[maybe_unused]] const int changed =
        ::fchmodat(folder, name.c_str(), (info.st_mode & 07777) | S_IWUSR, AT_SYMLINK_NOFOLLOW);
}

// Opens the folder `name` in `parent` when it is still the folder that `seen` describes: one
// swapped for a link or for another folder since it was listed is left alone. A folder of this
// user that it may not list or change (mode 000, 0500) is given the owner's rights first.
UniqueFd OpenSeenFolder(int parent, const std::string& name, const struct stat& seen) {
    BeforeWalkStep(WalkStep::OpenFolder, parent, name);
    UniqueFd opened(::openat(parent, name.c_str(), WALK_FOLDER_FLAGS));
    if (!opened.Valid() && errno == EACCES && seen.st_uid == ::geteuid() &&
        ::fchmodat(parent, name.c_str(), (seen.st_mode & 07777) | OWNER_ALL, AT_SYMLINK_NOFOLLOW) ==
            0)
        opened = UniqueFd(::openat(parent, name.c_str(), WALK_FOLDER_FLAGS));
    if (!opened.Valid()) {
        SetLastError(WinErrorFromErrno(errno));
        return opened;
    }
    struct stat info {};
    if (::fstat(opened.Get(), &info) != 0 || !SameEntry(info, seen)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return UniqueFd();
    }
    if ((info.st_mode & OWNER_ALL) != OWNER_ALL && info.st_uid == ::geteuid())
        static_cast<void>(::fchmod(opened.Get(), (info.st_mode & 07777) | OWNER_ALL));
    return opened;
}

// Removes the empty folder `name` in `parent` when it is still the folder that `seen` describes.
DWORD RemoveSeenEmptyFolder(int parent, const std::string& name, const struct stat& seen) {
    BeforeWalkStep(WalkStep::RemoveFolder, parent, name);
    struct stat info {};
    if (::fstatat(parent, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
        return WinErrorFromErrno(errno);
    if (!S_ISDIR(info.st_mode) || !SameEntry(info, seen)) return ERROR_ACCESS_DENIED;
    if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0) return WinErrorFromErrno(errno);
    return ERROR_SUCCESS;
}

// One folder of the walk: its name in its parent, its identity, its listing, how far the walk
// has come in it, and the first failure below it.
struct Level {
    std::string name;
    struct stat identity;
    std::vector<std::string> names;
    std::size_t next = 0;
    DWORD error = ERROR_SUCCESS;
};

// Visits the next entry of the folder at the top of `stack`, held by `current`: removes a file or
// link, or descends into a folder. After a failure in this folder its entries are only made
// writable.
void VisitNext(UniqueFd* current, std::vector<Level>* stack) {
    Level& level = stack->back();
    const std::string entry = level.names[level.next++];
    struct stat info {};
    if (::fstatat(current->Get(), entry.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        if (level.error == ERROR_SUCCESS) level.error = WinErrorFromErrno(errno);
        return;
    }
    if (!S_ISDIR(info.st_mode)) {
        // Links are removed as links; anything else as the entry it is.
        if (!S_ISLNK(info.st_mode)) MakeOwnerWritable(current->Get(), entry, info);
        if (level.error == ERROR_SUCCESS && ::unlinkat(current->Get(), entry.c_str(), 0) != 0)
            level.error = WinErrorFromErrno(errno);
        return;
    }
    if (level.error != ERROR_SUCCESS) return;
    UniqueFd child = OpenSeenFolder(current->Get(), entry, info);
    Level below{entry, info, {}, 0, ERROR_SUCCESS};
    if (!child.Valid() || !ListOnce(child.Get(), &below.names)) {
        level.error = GetLastError();
        return;
    }
    *current = std::move(child);
    stack->push_back(std::move(below));
}

// Leaves the finished folder at the top of `stack` for its parent, through "..", checked to be
// the folder the walk came down from, and removes it there. False when the way up is not that
// folder: the walk then stops.
bool GoUpAndRemove(UniqueFd* current, std::vector<Level>* stack) {
    const Level done = std::move(stack->back());
    stack->pop_back();
    BeforeWalkStep(WalkStep::GoUp, current->Get(), done.name);
    UniqueFd up(::openat(current->Get(), "..", WALK_FOLDER_FLAGS));
    struct stat info {};
    // A folder moved elsewhere meanwhile has another parent.
    if (!up.Valid() || ::fstat(up.Get(), &info) != 0 || !SameEntry(info, stack->back().identity)) {
        stack->back().error = ERROR_ACCESS_DENIED;
        return false;
    }
    *current = std::move(up);
    const DWORD removed = done.error != ERROR_SUCCESS
                              ? done.error
                              : RemoveSeenEmptyFolder(current->Get(), done.name, done.identity);
    if (removed != ERROR_SUCCESS && stack->back().error == ERROR_SUCCESS)
        stack->back().error = removed;
    return true;
}

}  // namespace

bool IsPlainName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

Emptiness FolderIsEmpty(int folder) {
    std::vector<std::string> names;
    if (!ListOnce(folder, &names)) return Emptiness::Unknown;
    return names.empty() ? Emptiness::Empty : Emptiness::NotEmpty;
}

void RemoveEmptyOwnFolder(int parent, const std::string& name, const struct stat* expected) {
    struct stat info {};
    if (::fstatat(parent, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() ||
        (expected != nullptr && !SameEntry(info, *expected)))
        return;
    ::unlinkat(parent, name.c_str(), AT_REMOVEDIR);
}

// One descriptor is held at a time, however deep the tree, and one more while a folder is
// entered or left: the way up is "..".
DWORD RemoveFolderTree(int parent, const std::string& name, const struct stat& seen,
                       UniqueFd held) {
    UniqueFd top = held.Valid() ? std::move(held) : OpenSeenFolder(parent, name, seen);
    std::vector<Level> stack;
    stack.push_back({name, seen, {}, 0, ERROR_SUCCESS});
    if (!top.Valid() || !ListOnce(top.Get(), &stack.back().names)) {
        // A folder that cannot be listed may still be empty.
        const DWORD cause = GetLastError();
        top.Reset();
        const DWORD removed = RemoveSeenEmptyFolder(parent, name, seen);
        return removed == ERROR_SUCCESS ? removed : cause;
    }
    UniqueFd current = std::move(top);
    while (stack.size() > 1 || stack.back().next < stack.back().names.size()) {
        if (stack.back().next < stack.back().names.size()) {
            VisitNext(&current, &stack);
        } else if (!GoUpAndRemove(&current, &stack)) {
            return stack.back().error;
        }
    }
    current.Reset();
    if (stack.back().error != ERROR_SUCCESS) return stack.back().error;
    return RemoveSeenEmptyFolder(parent, name, seen);
}

}  // namespace platform
