#include "archive/zip_tool.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>
#include <utility>

#include "archive/archive_paths.h"
#include "archive/seven_zip_child.h"
#include "platform/services/folders.h"

namespace {

#ifdef Q_OS_WIN
const QString PROGRAM_NAME = QStringLiteral("7z.exe");
#else
// The maintained 7-Zip first (one binary, no wrapper), then p7zip's, which newer systems drop.
const QStringList PROGRAM_NAMES = {QStringLiteral("7zz"), QStringLiteral("7z")};
#endif

// One name that 7-Zip takes as a plain name of the working folder: no path, not a switch ("-"),
// not a list file ("@"), no wildcard.
bool IsFixedName(const QString& name) {
    static const QString NOT_PLAIN = QStringLiteral("*?[@/\\:");
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String("..") ||
        name.startsWith(QLatin1Char('-')))
        return false;
    for (const QChar c : name)
        if (NOT_PLAIN.contains(c)) return false;
    return true;
}

}  // namespace

CZipTool::CZipTool(QString toolDir_, QString /*logDir*/, bool binRelease_, bool /*noLogSubdir*/)
    : toolDir(std::move(toolDir_)), binRelease(binRelease_) {}

void CZipTool::SetCancelCheck(CancelCheck check) { cancelled = std::move(check); }

void CZipTool::SetWorkingFolder(const QString& folder) { workingFolder = folder; }

void CZipTool::SetRunObserver(RunObserver runObserver) { observer = std::move(runObserver); }

void CZipTool::SetFileSizeLimit(std::uint64_t bytes) { fileSizeLimit = bytes; }

bool CZipTool::Run(const QString& program, const QStringList& arguments,
                   const QString& watchedFile) const {
    SevenZipRun run;
    const bool succeeded = RunSevenZip(program, arguments, cancelled, &run,
                                       {workingFolder, fileSizeLimit, watchedFile});
    if (observer) observer(run);
    return succeeded;
}

QString CZipTool::ProgramPath() const {
#ifdef Q_OS_WIN
    QString dir = toolDir;
    if (binRelease) {
        dir += QStringLiteral("//binRelease");
    }
    return CleanArchivePath(dir) + QLatin1Char('/') + PROGRAM_NAME;
#else
    // The tool directory names where 7-Zip is shipped on Windows only.
    static_cast<void>(toolDir);
    static_cast<void>(binRelease);
    // Here 7-Zip is the system's own. A program beside the data (the tool directory is
    // where the user's files and the device's archive land) or on a relative PATH entry
    // (resolved against that same folder) would run whatever was planted there.
    const QStringList entries =
        QString::fromLocal8Bit(qgetenv("PATH")).split(QLatin1Char(':'), Qt::SkipEmptyParts);
    for (const QString& entry : entries) {
        // A program in the current directory or below it is one that anybody who may write
        // the folder could have put there, whatever entry names it.
        if (!QDir::isAbsolutePath(entry) || platform::LeadsIntoCurrentFolder(NativePath(entry))) {
            continue;
        }
        // PATH's order first: a folder put in front of the system's is the user's choice.
        for (const QString& name : PROGRAM_NAMES) {
            const QFileInfo program(QDir::cleanPath(entry) + QLatin1Char('/') + name);
            if (program.isFile() && program.isExecutable()) {
                return program.filePath();
            }
        }
    }
    return {};
#endif
}

bool CZipTool::ExtractOneInWorkingFolder(const QString& archiveName, const QString& entryName,
                                         const QString& targetName) const {
    if (workingFolder.isEmpty() || !IsFixedName(archiveName) || !IsFixedName(entryName) ||
        !IsFixedName(targetName)) {
        return false;
    }
    // "-r-": the name matches at the top level only (with "-r" it would match in every folder).
    // The exclusion keeps out what lies below a folder of that name, which the name alone takes.
    return Run(ProgramPath(),
               {QStringLiteral("x"), QStringLiteral("-tzip"), QStringLiteral("-r-"),
                QStringLiteral("-y"), archiveName, QStringLiteral("-o") + targetName, entryName,
                QStringLiteral("-x!") + entryName + QStringLiteral("/*")},
               targetName + QLatin1Char('/') + entryName);
}

KeptEntry CZipTool::JudgeInWorkingFolder(const QString& archiveName, const QString& entryName,
                                         std::uint64_t maxBytes) const {
    if (workingFolder.isEmpty() || !IsFixedName(archiveName)) {
        return KeptEntry::Unreadable;
    }
    QFile archive(workingFolder + QLatin1Char('/') + archiveName);
    // A device's memory is far smaller; a larger file is not the device's archive.
    constexpr qint64 MAX_ARCHIVE_BYTES = qint64{64} << 20;
    if (!archive.open(QIODevice::ReadOnly) || archive.size() == 0 ||
        archive.size() > MAX_ARCHIVE_BYTES) {
        return KeptEntry::Unreadable;
    }
    // Mapped rather than read: the reader touches the end and a few local headers, not the data.
    const qint64 size = archive.size();
    const uchar* bytes = archive.map(0, size);
    std::vector<ZipDirectoryEntry> entries;
    const bool read =
        bytes != nullptr && ReadZipDirectory(bytes, static_cast<std::size_t>(size), &entries);
    if (bytes != nullptr) archive.unmap(const_cast<uchar*>(bytes));
    if (!read) {
        return KeptEntry::Unreadable;
    }
    return JudgeKeptEntry(entries, entryName, maxBytes);
}
