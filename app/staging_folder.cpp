#include "app/staging_folder.h"

#include <QDir>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <utility>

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

}  // namespace

StagingFolder::~StagingFolder() { Remove(); }

DWORD StagingFolder::Create(const platform::Folder& parentFolder) {
    Remove();
    for (int attempt = 0; attempt < CREATE_ATTEMPTS; ++attempt) {
        const std::string candidate = (NAME_PREFIX + RandomSuffix()).toStdString();
        platform::Folder created = parentFolder.CreatePrivateChild(candidate);
        if (!created.IsOpen()) {
            const DWORD error = GetLastError();
            if (error != ERROR_ALREADY_EXISTS) return error;
            continue;
        }
        parent = &parentFolder;
        name = candidate;
        folder = std::move(created);
        // A folder that no path reaches (Linux without /proc) is of no use to 7-Zip or the save.
        DWORD error = folder.PathStillLeadsHere() ? ERROR_SUCCESS : ERROR_PATH_NOT_FOUND;
        if (error == ERROR_SUCCESS && !folder.CreateNewFile(RUN_MARK)) error = GetLastError();
        if (error != ERROR_SUCCESS) Remove();
        return error;
    }
    return ERROR_ALREADY_EXISTS;
}

QString StagingFolder::Path() const { return folder.IsOpen() ? PathOf(folder) : QString(); }

DWORD StagingFolder::Remove() {
    if (parent == nullptr || !folder.IsOpen()) return ERROR_SUCCESS;
    // Let go of either way: a folder that stays is reported once, by this result.
    return std::exchange(parent, nullptr)->RemoveHeldChildTree(name, std::move(folder));
}

void StagingFolder::RemoveLeftoversBesideIt(const platform::Folder& parentFolder) const {
    const QRegularExpression ours(QStringLiteral("^") + QRegularExpression::escape(NAME_PREFIX) +
                                  QStringLiteral("[A-Za-z0-9]{%1}$").arg(SUFFIX_LENGTH));
    // Where this run's own folder has a private mode, so did every folder that a run made here.
    const bool privateMode = folder.IsPrivate();
    const QStringList names =
        QDir(PathOf(parentFolder)).entryList(QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot);
    for (const QString& entry : names) {
        const std::string leftover = entry.toStdString();
        if (!ours.match(entry).hasMatch() || leftover == name) {
            continue;
        }
        platform::Folder found = parentFolder.OpenChild(leftover);
        if (found.IsOpen() && found.IsOwnRunFolder(RUN_MARK, privateMode)) {
            parentFolder.RemoveHeldChildTree(leftover, std::move(found));
        }
    }
}
