/*
 * Builds a throwaway tree for each archive test, puts a fake 7-Zip on PATH through a tools link
 * that leads out of the tree, and checks at teardown that nothing outside work/ changed. SetUp
 * makes the tree, points PATH and the record variable at tools/, moves into the canonical root,
 * then snapshots outside/ and the top-level listing. TearDown restores the current directory, PATH
 * and every variable SetChild set before comparing against those snapshots. RecordedCommandLine
 * reads back the command line the fake writes to the file named by the record variable.
 */
#include "tests/archive/archive_sandbox.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

namespace {

const char* const RECORD_VARIABLE = "PX_FAKE7Z_RECORD";

// Captured before any test narrows PATH.
const QStringList STARTUP_PATH =
    QString::fromLocal8Bit(qgetenv("PATH")).split(QLatin1Char(':'), Qt::SkipEmptyParts);

// The User bits describe the running user, not the file, so they are dropped. Example: a file with
// ReadOwner|ReadGroup (0x4040) also reports ReadUser (0x0400) to its owner; the mask leaves
// 0x4040, which ModeText prints as "4040".
QFileDevice::Permissions ModeBits(QFileDevice::Permissions permissions) {
    return permissions & ~(QFileDevice::ReadUser | QFileDevice::WriteUser | QFileDevice::ExeUser);
}

QString ModeText(const QFileInfo& info) {
    return QString::number(static_cast<int>(ModeBits(info.permissions())), 16);
}

}  // namespace

QFileDevice::Permissions ModeOf(const QString& path) { return ModeBits(QFile::permissions(path)); }

// Searches only the PATH captured at startup, so a test that narrowed PATH still finds the real
// tool; the result is empty when none is there.
QString ProgramOnStartupPath(const QString& name) {
    return QStandardPaths::findExecutable(name, STARTUP_PATH);
}

QString RealSevenZip(const QString& name) { return ProgramOnStartupPath(name); }

// Keys are paths relative to root, and QMap keeps them sorted, so two snapshots compare equal
// regardless of listing order. A link is described by its target, not followed, and a file by
// mode, size and SHA-1 of its content, so a change in any of them shows.
QMap<QString, QString> SnapshotTree(const QString& root) {
    QMap<QString, QString> snapshot;
    const QDir base(root);
    QDirIterator it(root, QDir::NoDotAndDotDot | QDir::System | QDir::Hidden | QDir::AllEntries,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        const QFileInfo info = it.fileInfo();
        QString line;
        if (info.isSymLink()) {
            line = QStringLiteral("link -> ") + info.symLinkTarget();
        } else if (info.isDir()) {
            line = QStringLiteral("dir ") + ModeText(info);
        } else {
            const QByteArray content = ReadFile(info.absoluteFilePath());
            line = QStringLiteral("file %1 %2 %3")
                       .arg(ModeText(info))
                       .arg(info.size())
                       .arg(QString::fromLatin1(
                           QCryptographicHash::hash(content, QCryptographicHash::Sha1).toHex()));
        }
        snapshot.insert(base.relativeFilePath(info.absoluteFilePath()), line);
    }
    return snapshot;
}

// NoSort keeps the order the file system reports, for tests that must not depend on sorting.
QStringList ListInFileSystemOrder(const QString& dir) {
    return QDir(dir).entryList(
        QDir::NoDotAndDotDot | QDir::System | QDir::Hidden | QDir::AllEntries, QDir::NoSort);
}

// A failed ASSERT here ends only this helper; the calling test goes on.
void WriteFile(const QString& path, const QByteArray& content) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    ASSERT_EQ(file.write(content), content.size());
}

QByteArray ReadFile(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return QByteArray("<unreadable>");
    }
    return file.readAll();
}

void MakeDirs(const QString& path) { ASSERT_TRUE(QDir().mkpath(path)) << path.toStdString(); }

void ArchiveSandbox::SetUp() {
    sandboxDir = std::make_unique<pxtest::TempDir>();
    ASSERT_TRUE(sandboxDir->Made()) << sandboxDir->Error();
    // Canonical, so it compares equal to what the current-directory query returns.
    root = QFileInfo(sandboxDir->QPath()).canonicalFilePath();

    MakeDirs(At("outside/dir/deeper"));
    WriteFile(At("outside/dir/inner.txt"), "outside, in a folder\n");
    WriteFile(At("outside/dir/deeper/leaf.txt"), "outside, deeper\n");
    WriteFile(At("outside/keep.txt"), "outside\n");
    WriteFile(At("outside/read-only.txt"), "outside, read-only\n");
    // The read-only file's mode is part of the snapshot, so a test that changes or replaces it
    // fails at TearDown.
    ASSERT_TRUE(QFile::setPermissions(At("outside/read-only.txt"),
                                      QFileDevice::ReadOwner | QFileDevice::ReadGroup));

    const QString fake = QStringLiteral(PX_FAKE7Z_PATH);
    // The runner takes no 7-Zip from the current directory or below it: tools/ leads out.
    toolsDir = std::make_unique<pxtest::TempDir>();
    ASSERT_TRUE(toolsDir->Made()) << toolsDir->Error();
    // The link is made first, so MakeDirs below creates binRelease inside the separate tools
    // folder through it.
    ASSERT_TRUE(QFile::link(toolsDir->QPath(), At("tools")));
    MakeDirs(At("tools/binRelease"));
    ASSERT_TRUE(QFile::link(fake, At("tools/7z")));
    ASSERT_TRUE(QFile::link(fake, At("tools/binRelease/7z")));
    MakeDirs(At("nopath"));
    MakeDirs(At("work"));

    // Saved before SevenZipFrom overwrites PATH; TearDown puts it back.
    previousPath = qgetenv("PATH");
    SevenZipFrom(At("tools"));
    SetChild(RECORD_VARIABLE, At("tools/argv.txt"));

    previousCurrent = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(root));

    // Taken after all setup, so only what a test body does can differ at TearDown.
    outsideBefore = SnapshotTree(At("outside"));
    topLevelBefore = QDir(root).entryList(
        QDir::NoDotAndDotDot | QDir::AllEntries | QDir::Hidden | QDir::System, QDir::Name);
}

void ArchiveSandbox::TearDown() {
    QDir::setCurrent(previousCurrent);
    qputenv("PATH", previousPath);
    for (const QString& name : childVariables) {
        qunsetenv(name.toLatin1().constData());
    }
    // When SetUp failed before the sandbox existed, the environment is restored but there is no
    // tree to compare.
    if (sandboxDir == nullptr || !sandboxDir->Made()) {
        return;
    }
    EXPECT_EQ(SnapshotTree(At("outside")), outsideBefore) << "a file outside the tree changed";
    EXPECT_EQ(
        QDir(root).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::Hidden | QDir::System,
                             QDir::Name),
        topLevelBefore)
        << "an entry appeared or vanished beside work/";
    // root + ".zip" is a sibling of the sandbox, e.g. an archive named after the sandbox folder.
    for (const char* suffix : {".BackUp", ".zip"}) {
        EXPECT_FALSE(QFileInfo::exists(root + QLatin1String(suffix)))
            << "made beside the sandbox: " << suffix;
    }
}

QString ArchiveSandbox::At(const QString& relative) const {
    return root + QLatin1Char('/') + relative;
}

// Every '@' becomes root: "@/work/out" gives root + "/work/out".
QString ArchiveSandbox::Expand(QString text) const { return text.replace(QLatin1Char('@'), root); }

void ArchiveSandbox::SetChild(const char* name, const QString& value) {
    qputenv(name, value.toLocal8Bit());
    childVariables << QString::fromLatin1(name);
}

// Replaces PATH outright, so the given directory is the only place searched.
void ArchiveSandbox::SevenZipFrom(const QString& pathValue) {
    qputenv("PATH", pathValue.toLocal8Bit());
}

void ArchiveSandbox::SetChildExit(const QString& code) { SetChild("PX_FAKE7Z_EXIT", code); }

void ArchiveSandbox::SetChildWrites(const QString& fileName) {
    SetChild("PX_FAKE7Z_WRITE", fileName);
}

// An absent file gives an empty list; the trailing newline's empty last element is dropped.
QStringList ArchiveSandbox::RecordedCommandLine() const {
    QFile file(At("tools/argv.txt"));
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    QStringList lines = QString::fromLocal8Bit(file.readAll()).split(QLatin1Char('\n'));
    if (!lines.isEmpty() && lines.last().isEmpty()) {
        lines.removeLast();
    }
    return lines;
}
