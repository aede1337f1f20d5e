// Tree removal through the platform's folders, which walk one folder at a time by handle and
// never through a link.

#include <QFile>

#include "archive/archive_paths.h"
#include "archive/zip_tool.h"
#include "platform/services/folders.h"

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
