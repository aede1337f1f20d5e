#include "archive/archive_paths.h"

#include <QDir>
#include <QFileInfo>

QString WithForwardSlashes(const QString& path) {
    QString result = path;
    result.replace(QLatin1Char('\\'), QLatin1Char('/'));
    return result;
}

QString CleanArchivePath(const QString& path) { return QDir::cleanPath(WithForwardSlashes(path)); }

bool HoldsCurrentDirectory(const QString& dirPath) {
    const QString dir = QFileInfo(WithForwardSlashes(dirPath)).canonicalFilePath();
    const QString current = QDir::current().canonicalPath();
    if (dir.isEmpty() || current.isEmpty()) {
        return false;
    }
    if (current == dir) {
        return true;
    }
    // A root ends in "/" already; anything else needs one so "/a/b" does not hold "/a/bc".
    const QString prefix = dir.endsWith(QLatin1Char('/')) ? dir : dir + QLatin1Char('/');
    return current.startsWith(prefix);
}
