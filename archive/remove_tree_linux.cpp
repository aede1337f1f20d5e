// Tree removal by descriptors: each folder is opened from its parent's descriptor without
// following a link, listed once, and emptied through its own descriptor, so another user who
// swaps a name for a link (or another folder) while the walk runs cannot lead it elsewhere. The
// one file of the archive layer that walks the file system directly: Qt's calls take paths.

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "archive/archive_paths.h"
#include "archive/zip_tool.h"

namespace {

constexpr int FOLDER_FLAGS = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

class Fd {
  public:
    explicit Fd(int owned) : fd(owned) {}
    ~Fd() { Reset(); }
    Fd(Fd&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            Reset();
            fd = std::exchange(other.fd, -1);
        }
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int Get() const { return fd; }
    bool Valid() const { return fd >= 0; }

  private:
    void Reset() {
        if (fd >= 0) ::close(std::exchange(fd, -1));
    }
    int fd;
};

// The names in the folder, taken once, before anything is removed, in the order in which Qt's
// listing gives them by default (by name, ignoring case), as the walk always had it. Empty when
// the folder cannot be listed.
std::vector<std::string> ListOnce(int folder) {
    std::vector<std::string> names;
    const int listed = ::openat(folder, ".", FOLDER_FLAGS);
    if (listed < 0) return names;
    DIR* dir = ::fdopendir(listed);
    if (dir == nullptr) {
        ::close(listed);
        return names;
    }
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        const int folded = QString::compare(QFile::decodeName(a.c_str()),
                                            QFile::decodeName(b.c_str()), Qt::CaseInsensitive);
        return folded != 0 ? folded < 0 : a < b;
    });
    return names;
}

// Windows clears a file's read-only attribute before it deletes it; here the owner's write bit is
// added to what the file has, so that a file left after a failure keeps its other access.
void MakeOwnerWritable(int folder, const std::string& name, const struct stat& info) {
    if ((info.st_mode & S_IWUSR) != 0) return;
    // Never through a link: the walk saw a regular file, and a link now would be refused. A
    // failure here shows as the removal's own failure, or not at all where none is needed.
    if (::fchmodat(folder, name.c_str(), (info.st_mode & 07777) | S_IWUSR, AT_SYMLINK_NOFOLLOW) !=
        0) {
        return;
    }
}

bool SameEntry(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Opens the folder `name` in `parent` when it is still the folder that `seen` describes: one
// swapped for a link or for another folder since it was listed is left alone.
int OpenSeenFolder(int parent, const std::string& name, const struct stat& seen) {
    const int opened = ::openat(parent, name.c_str(), FOLDER_FLAGS);
    struct stat info {};
    if (opened >= 0 && (::fstat(opened, &info) != 0 || !SameEntry(info, seen))) {
        ::close(opened);
        return -1;
    }
    return opened;
}

// One folder of the walk: its name in its parent, its identity, its listing and how far the
// walk has come in it.
struct Level {
    std::string name;
    struct stat identity;
    std::vector<std::string> names;
    std::size_t next = 0;
    bool ok = true;  // nothing below has failed yet
};

// Removes the folder `name` in `parent` with everything below it, depth first, when it is still
// the folder that `seen` describes. After the first failure a level only gives the owner's write
// bits to the rest of its listing. One descriptor is open at a time, however deep the tree: the
// way up is "..", checked to be the folder the walk came down from.
bool RemoveFolderAt(int parent, const std::string& name, const struct stat& seen) {
    Fd current(OpenSeenFolder(parent, name, seen));
    if (!current.Valid()) return false;
    std::vector<Level> stack;
    stack.push_back({name, seen, ListOnce(current.Get())});
    while (!stack.empty()) {
        Level& level = stack.back();
        if (level.next < level.names.size()) {
            const std::string entry = level.names[level.next++];
            struct stat info {};
            if (::fstatat(current.Get(), entry.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
                level.ok = false;
            } else if (S_ISDIR(info.st_mode)) {
                if (!level.ok) continue;
                Fd child(OpenSeenFolder(current.Get(), entry, info));
                if (!child.Valid()) {
                    level.ok = false;
                    continue;
                }
                current = std::move(child);
                stack.push_back({entry, info, ListOnce(current.Get())});
            } else {
                // Links are removed as links; anything else as the entry it is.
                if (!S_ISLNK(info.st_mode)) MakeOwnerWritable(current.Get(), entry, info);
                if (level.ok) level.ok = ::unlinkat(current.Get(), entry.c_str(), 0) == 0;
            }
            continue;
        }
        const Level done = std::move(level);
        stack.pop_back();
        if (stack.empty())
            return done.ok && ::unlinkat(parent, done.name.c_str(), AT_REMOVEDIR) == 0;
        Fd up(::openat(current.Get(), "..", FOLDER_FLAGS));
        struct stat info {};
        // A folder moved elsewhere meanwhile has another parent: the walk stops there.
        if (!up.Valid() || ::fstat(up.Get(), &info) != 0 || !SameEntry(info, stack.back().identity))
            return false;
        current = std::move(up);
        if (!done.ok || ::unlinkat(current.Get(), done.name.c_str(), AT_REMOVEDIR) != 0)
            stack.back().ok = false;
    }
    return false;
}

}  // namespace

bool CZipTool::RemoveTree(const QString& dirPath) const {
    // QDir reads an empty path as ".", which would empty the current directory.
    if (dirPath.isEmpty()) {
        return false;
    }
    // The folders above the last name are the caller's to name; the last name is looked up
    // from its parent's descriptor and is never followed if it is a link.
    const QString cleaned = CleanArchivePath(dirPath);
    const int slash = cleaned.lastIndexOf(QLatin1Char('/'));
    const QString parentPath = slash < 0    ? QStringLiteral(".")
                               : slash == 0 ? QStringLiteral("/")
                                            : cleaned.left(slash);
    const QByteArray name = QFile::encodeName(cleaned.mid(slash + 1));
    if (name.isEmpty() || name == "." || name == "..") {
        return false;
    }
    const Fd parent(
        ::open(QFile::encodeName(parentPath).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat info {};
    if (!parent.Valid() ||
        ::fstatat(parent.Get(), name.constData(), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISDIR(info.st_mode)) {
        return false;
    }
    return RemoveFolderAt(parent.Get(), name.toStdString(), info);
}
