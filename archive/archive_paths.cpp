#include "archive/archive_paths.h"

#include <QDir>
#include <QFileInfo>
#include <QStringList>

QString WithForwardSlashes(const QString& path) { return QDir::fromNativeSeparators(path); }

QString CleanArchivePath(const QString& path) { return QDir::cleanPath(WithForwardSlashes(path)); }

QString ResolvedPath(const QString& path) {
    if (path.isEmpty()) {
        return {};
    }
    QString start = WithForwardSlashes(path);
    if (QDir::isRelativePath(start)) {
        const QString current = QDir::current().canonicalPath();
        if (current.isEmpty()) {
            return {};
        }
        start = current + QLatin1Char('/') + start;
    }
    // Walked one name at a time because ".." after a link leaves the link's target, not the
    // folder the text names; cleaning the whole text first would pick the wrong entry.
    QString resolved = QStringLiteral("/");
    for (const QString& name : start.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        if (name == QLatin1String(".")) {
            continue;
        }
        // Below a resolved folder ".." is its parent by text; below a missing entry the text
        // is all there is, and the system would refuse such a path anyway.
        resolved = QDir::cleanPath(resolved + QLatin1Char('/') + name);
        if (name != QLatin1String("..")) {
            const QString canonical = QFileInfo(resolved).canonicalFilePath();
            if (!canonical.isEmpty()) {
                resolved = canonical;
            }
        }
    }
    return resolved;
}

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
