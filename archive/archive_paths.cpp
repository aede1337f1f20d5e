#include "archive/archive_paths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

QString WithForwardSlashes(const QString& path) { return QDir::fromNativeSeparators(path); }

QString CleanArchivePath(const QString& path) { return QDir::cleanPath(WithForwardSlashes(path)); }

namespace {

// Splits an absolute path into where the walk below starts and the names below it: "/" here;
// on Windows the drive ("C:/") or the network share ("//server/share/") that the path names,
// as nothing above them is a link to follow.
QString SplitRoot(const QString& absolute, QStringList* names) {
    *names = absolute.split(QLatin1Char('/'), Qt::SkipEmptyParts);
#ifdef _WIN32
    if (absolute.size() >= 3 && absolute.at(1) == QLatin1Char(':') &&
        absolute.at(2) == QLatin1Char('/')) {
        names->removeFirst();
        return absolute.left(3);
    }
    if (absolute.startsWith(QLatin1String("//")) && names->size() >= 2) {
        const QString share = QStringLiteral("//") + names->at(0) + QLatin1Char('/') +
                              names->at(1) + QLatin1Char('/');
        names->erase(names->begin(), names->begin() + 2);
        return share;
    }
#endif
    return QStringLiteral("/");
}

}  // namespace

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
    QStringList names;
    QString resolved = SplitRoot(start, &names);
    for (const QString& name : names) {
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

std::string NativePath(const QString& path) {
#ifdef Q_OS_WIN
    return path.toUtf8().toStdString();
#else
    return QFile::encodeName(path).toStdString();
#endif
}
