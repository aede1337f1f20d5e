#include "app/staging_folder.h"

#include <QDir>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QRegularExpression>

#include "archive/zip_tool.h"
#include "platform/kernel32.h"

namespace {

const QString NAME_PREFIX = QStringLiteral(".px-k31a-read.");
constexpr int SUFFIX_LENGTH = 6;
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

}  // namespace

StagingFolder::~StagingFolder() {
    if (!path.isEmpty()) {
        CZipTool(QString(), QString(), false, false).RemoveTree(path);
    }
}

bool StagingFolder::Create(const QString& currentDir) {
    for (int attempt = 0; attempt < CREATE_ATTEMPTS; ++attempt) {
        const QString name = NAME_PREFIX + RandomSuffix();
        // Relative to the current directory, which the folder lock holds in place.
        if (CreateDirectoryA(name.toUtf8().constData(), nullptr)) {
            path = currentDir + QLatin1Char('/') + name;
            return true;
        }
        if (GetLastError() != ERROR_ALREADY_EXISTS) {
            return false;
        }
    }
    return false;
}

void StagingFolder::RemoveLeftovers() {
    const QRegularExpression ours(QStringLiteral("^") + QRegularExpression::escape(NAME_PREFIX) +
                                  QStringLiteral("[A-Za-z0-9]{%1}$").arg(SUFFIX_LENGTH));
    const QFileInfoList entries =
        QDir::current().entryInfoList(QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot);
    const CZipTool remover(QString(), QString(), false, false);
    for (const QFileInfo& entry : entries) {
        // RemoveTree refuses links as well; checked here too so a link is not even looked at.
        if (entry.isSymLink() || !ours.match(entry.fileName()).hasMatch()) {
            continue;
        }
        remover.RemoveTree(entry.absoluteFilePath());
    }
}
