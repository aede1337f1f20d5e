// Tree removal through Qt's path calls, where the system offers no calls relative to a folder's
// descriptor (Windows). Links and junctions are removed as links and never walked through.

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFileInfoList>

#include "archive/archive_paths.h"
#include "archive/zip_tool.h"

namespace {

// Windows clears a file's read-only attribute for any write bit; here a permission set is
// taken literally, so the owner's write bit is added to what the file has. Files that stay
// after a failure keep their other access. Links are never passed here: permissions
// would be changed on what they point to.
void MakeOwnerWritable(const QString& filePath) {
    const QFileDevice::Permissions current = QFile::permissions(filePath);
    if (current.testFlag(QFileDevice::WriteOwner)) {
        return;
    }
    // The "User" bits describe the caller's access, not the file's mode; left in, they would
    // grant the owner whatever access the caller happens to have.
    const QFileDevice::Permissions modeBits =
        current & ~(QFileDevice::ReadUser | QFileDevice::WriteUser | QFileDevice::ExeUser);
    QFile::setPermissions(filePath, modeBits | QFileDevice::WriteOwner);
}

// A junction passes for a folder to most of Qt's calls; it is a link to the tree walk.
bool IsLink(const QFileInfo& entry) { return entry.isSymLink() || entry.isJunction(); }

bool RemoveDirectoryTree(const QString& absolutePath) {
    // Checked here as well as by the caller's listing: an entry swapped for a link after
    // the listing must still not be walked through.
    if (IsLink(QFileInfo(absolutePath))) {
        return false;
    }
    const QDir dir(absolutePath);
    // Taken once, before anything is removed, in the order the file system gives.
    const QFileInfoList entries = dir.entryInfoList(
        QDir::NoDotAndDotDot | QDir::System | QDir::Hidden | QDir::AllEntries, QDir::NoSort);

    bool ok = true;
    for (const QFileInfo& entry : entries) {
        const QString entryPath = entry.absoluteFilePath();
        if (IsLink(entry)) {
            if (ok) {
                ok = QFile::remove(entryPath);
            }
        } else if (entry.isDir()) {
            if (ok) {
                ok = RemoveDirectoryTree(entryPath);
            }
        } else {
            MakeOwnerWritable(entryPath);
            if (ok) {
                ok = QFile::remove(entryPath);
            }
        }
    }
    return ok && QDir().rmdir(absolutePath);
}

}  // namespace

bool CZipTool::RemoveTree(const QString& dirPath) const {
    // QDir reads an empty path as ".", which would empty the current directory.
    if (dirPath.isEmpty()) {
        return false;
    }
    // A relative path resolves against the current directory, for the listing and the
    // final removal alike.
    return RemoveDirectoryTree(QDir::cleanPath(QDir(WithForwardSlashes(dirPath)).absolutePath()));
}
