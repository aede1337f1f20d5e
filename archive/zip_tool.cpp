#include "archive/zip_tool.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QStringList>
#include <utility>

#include "archive/archive_paths.h"
#include "archive/seven_zip_child.h"

namespace {

#ifdef Q_OS_WIN
const QString PROGRAM_NAME = QStringLiteral("7z.exe");
#else
const QString PROGRAM_NAME = QStringLiteral("7z");
#endif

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

CZipTool::CZipTool(QString toolDir_, QString logDir_, bool binRelease_, bool noLogSubdir_)
    : toolDir(std::move(toolDir_)),
      logDir(std::move(logDir_)),
      binRelease(binRelease_),
      noLogSubdir(noLogSubdir_) {}

QString CZipTool::LogFilePath() const {
    return logDir +
           (noLogSubdir ? QStringLiteral("//7zip.txt") : QStringLiteral("//log//7zip.txt"));
}

QString CZipTool::ProgramPath() const {
    QString dir = toolDir;
    if (binRelease) {
        dir += QStringLiteral("//binRelease");
    }
    const QString program = CleanArchivePath(dir) + QLatin1Char('/') + PROGRAM_NAME;
#ifndef Q_OS_WIN
    // Here 7-Zip is installed system-wide rather than shipped beside the tool.
    if (!QFileInfo(program).isFile()) {
        const QString onPath = QStandardPaths::findExecutable(PROGRAM_NAME);
        if (!onPath.isEmpty()) {
            return onPath;
        }
    }
#endif
    return program;
}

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
    return RunSevenZip(program, arguments);
}

bool CZipTool::Extract(const QString& archivePath, const QString& targetDir) const {
    const QString archive = CleanArchivePath(archivePath);
    const QString target = CleanArchivePath(targetDir);
    // Named as the caller named the target, only with "\" read as a separator.
    const QString asPassed = WithForwardSlashes(targetDir);
    const QString backup = asPassed + BACKUP_SUFFIX;
    QDir current;

    // The child writes to the cleaned path, which can name an existing directory where the
    // path as passed does not resolve ("missing/../target"); either one counts.
    const bool targetExisted = EntryExists(target) || EntryExists(asPassed);
    const bool backupExisted = EntryExists(backup);
    // Moving the directory that holds the current directory would take the process's
    // working directory (and so every relative name the caller uses) along into the backup.
    // A link is not moved either: only the link would move, and the unpacking would then
    // land in a new directory while the backup removal has to leave the link alone.
    const QFileInfo targetInfo(asPassed);
    bool movedAside = false;
    if (targetExisted && !backupExisted && targetInfo.isDir() && !targetInfo.isSymLink() &&
        !HoldsCurrentDirectory(asPassed)) {
        movedAside = current.rename(asPassed, backup);
    }

    QStringList arguments = CommonSwitches(QStringLiteral("x"));
    arguments << archive << QDir::cleanPath(QStringLiteral("-o") + target);
    const bool unpacked = RunSevenZip(ProgramPath(), arguments);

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
        current.rename(backup, asPassed);
    }
    return false;
}
