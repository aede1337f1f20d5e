// The runner's general operations, as the component offers them: packing a folder, unpacking
// into a folder named by path (with the move-aside of what stood there), and removing a tree
// named by path. The run calls none of them: it works in a private staging folder that it holds
// by handle, where 7-Zip unpacks one judged entry (ExtractOneInWorkingFolder), and it removes
// that folder through platform::Folder. They stay as the component offers them, tested, for a
// caller that packs or unpacks by path.

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include "archive/archive_paths.h"
#include "archive/zip_tool.h"
#include "platform/services/folders.h"

namespace {

const QString BACKUP_SUFFIX = QStringLiteral(".BackUp");

QStringList CommonSwitches(const QString& command) {
    return {command, QStringLiteral("-tzip"), QStringLiteral("-r"), QStringLiteral("-y"),
            QStringLiteral("-mm=LZMA")};
}

bool EntryExists(const QString& path) {
    const QFileInfo info(path);
    return info.exists() || info.isSymLink();
}

}  // namespace

bool CZipTool::Compress(const QString& archivePath, const QString& sourceDir) const {
    const QString archive = CleanArchivePath(archivePath);
    const QString pattern = QDir::cleanPath(CleanArchivePath(sourceDir) + QStringLiteral("//*"));
    const QString program = ProgramPath();

    // 7-Zip would add to an existing archive; a fresh one is wanted. A directory of that name
    // is not a file and stays, as does anything that cannot be deleted.
    if (!QFileInfo(archive).isDir()) {
        QFile::remove(archive);
    }

    QStringList arguments = CommonSwitches(QStringLiteral("a"));
    arguments << archive << pattern;
    return Run(program, arguments);
}

bool CZipTool::Extract(const QString& archivePath, const QString& targetDir) const {
    const QString archive = CleanArchivePath(archivePath);
    // Resolved once: the move-aside, the child's output, the removal and the restore must all
    // name the one entry the file system reaches, also when ".." follows a link.
    const QString target = ResolvedPath(targetDir);
    if (target.isEmpty()) {
        return false;
    }
    const QString backup = target + BACKUP_SUFFIX;
    QDir current;

    const bool targetExisted = EntryExists(target);
    const bool backupExisted = EntryExists(backup);
    // Moving the directory that holds the current directory would take the process's
    // working directory (and so every relative name the caller uses) along into the backup.
    // A dangling link stays as it is: only the link would move.
    const QFileInfo targetInfo(target);
    bool movedAside = false;
    if (targetExisted && !backupExisted && targetInfo.isDir() && !targetInfo.isSymLink() &&
        !HoldsCurrentDirectory(target)) {
        movedAside = current.rename(target, backup);
    }

    QStringList arguments = CommonSwitches(QStringLiteral("x"));
    arguments << archive << QStringLiteral("-o") + target;
    const bool unpacked = Run(ProgramPath(), arguments);

    if (unpacked) {
        // Only the backup this call made is ours to remove.
        if (movedAside && EntryExists(backup)) {
            return RemoveTree(backup);
        }
        return true;
    }

    // A target unpacked into in place holds the only copy of what was there: it stays.
    if (movedAside || !targetExisted) {
        RemoveTree(target);
    }
    if (movedAside) {
        current.rename(backup, target);
    }
    return false;
}

// Tree removal through the platform's folders, which walk one folder at a time by handle and
// never through a link.

bool CZipTool::RemoveTree(const QString& dirPath) const {
    // QDir reads an empty path as ".", which would empty the current directory.
    if (dirPath.isEmpty()) {
        return false;
    }
    // The folders above the last name are the caller's to name; the last name is looked up
    // from its parent's handle and is never followed if it is a link.
    const QString cleaned = CleanArchivePath(dirPath);
    const int slash = cleaned.lastIndexOf(QLatin1Char('/'));
    const QString parentPath = slash < 0    ? QStringLiteral(".")
                               : slash == 0 ? QStringLiteral("/")
                                            : cleaned.left(slash);
    const QString name = cleaned.mid(slash + 1);
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String("..")) {
        return false;
    }
    const platform::Folder parent = platform::Folder::Open(NativePath(parentPath));
    return parent.IsOpen() && parent.RemoveChildTree(NativePath(name)) == ERROR_SUCCESS;
}
