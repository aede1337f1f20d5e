#include "app/staging_folder.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QRegularExpression>

#include "archive/zip_tool.h"

namespace {

const QString NAME_PREFIX = QStringLiteral(".px-k31a-read.");
constexpr int SUFFIX_LENGTH = 6;
// Written first into every staging folder: a folder of the same name without it is not a run's.
const std::string RUN_MARK = ".px-k31a-read-run";
// A clash means another folder of that name exists; a handful of tries is plenty for
// 62^6 names, and the bound keeps a strange file system from looping us.
constexpr int CREATE_ATTEMPTS = 100;

QString RandomSuffix() {
    static const char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    QString suffix;
    for (int i = 0; i < SUFFIX_LENGTH; ++i) {
        suffix += QLatin1Char(ALPHABET[QRandomGenerator::system()->bounded(62)]);
    }
    return suffix;
}

// ASCII on Linux; the full path in UTF-8 on Windows.
QString PathOf(const platform::Folder& folder) { return QString::fromStdString(folder.Path()); }

// Empties `folder` through its handle, then removes its name from `parent` if that still names
// it.
void Remove(const platform::Folder& parent, const std::string& name,
            const platform::Folder& folder) {
    // Where the path is the folder's name (Windows), a name swapped meanwhile is not followed.
    if (!folder.PathStillLeadsHere()) return;
    const QString path = PathOf(folder);
    const CZipTool remover(QString(), QString(), false, false);
    const QFileInfoList entries = QDir(path).entryInfoList(
        QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::NoSort);
    for (const QFileInfo& entry : entries) {
        if (entry.isDir() && !entry.isSymLink()) {
            remover.RemoveTree(entry.filePath());
        } else {
            QFile::remove(entry.filePath());
        }
    }
    parent.RemoveEmptyChild(name, folder);
}

}  // namespace

StagingFolder::~StagingFolder() {
    if (parent != nullptr && folder.IsOpen()) {
        Remove(*parent, name, folder);
    }
}

bool StagingFolder::Create(const platform::Folder& parentFolder) {
    for (int attempt = 0; attempt < CREATE_ATTEMPTS; ++attempt) {
        const std::string candidate = (NAME_PREFIX + RandomSuffix()).toStdString();
        platform::Folder created = parentFolder.CreatePrivateChild(candidate);
        if (created.IsOpen()) {
            // A folder that no path reaches (Linux without /proc) is of no use to 7-Zip or the
            // save: it goes again at once.
            if (!created.PathStillLeadsHere()) {
                parentFolder.RemoveEmptyChild(candidate, created);
                SetLastError(ERROR_PATH_NOT_FOUND);
                return false;
            }
            parent = &parentFolder;
            name = candidate;
            folder = std::move(created);
            return folder.CreateNewFile(RUN_MARK);
        }
        if (GetLastError() != ERROR_ALREADY_EXISTS) {
            return false;
        }
    }
    return false;
}

QString StagingFolder::Path() const { return folder.IsOpen() ? PathOf(folder) : QString(); }

void StagingFolder::RemoveLeftovers(const platform::Folder& parent) {
    const QRegularExpression ours(QStringLiteral("^") + QRegularExpression::escape(NAME_PREFIX) +
                                  QStringLiteral("[A-Za-z0-9]{%1}$").arg(SUFFIX_LENGTH));
    const QStringList names =
        QDir(PathOf(parent)).entryList(QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot);
    for (const QString& entry : names) {
        if (!ours.match(entry).hasMatch()) {
            continue;
        }
        const std::string leftover = entry.toStdString();
        const platform::Folder folder = parent.OpenChild(leftover);
        if (folder.IsOpen() && folder.IsOwnPrivateFolder(RUN_MARK)) {
            Remove(parent, leftover, folder);
        }
    }
}
