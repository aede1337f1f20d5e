#pragma once
// A fresh temporary folder per test, made the current directory for the test's length:
//   outside/  files the operations must never change (a link target, a read-only file)
//   tools/    the recording stand-in for 7-Zip as "7z" and as "binRelease/7z"; PATH names
//             only tools/, so the runner finds the stand-in there. A link to a folder beside
//             the sandbox: the runner takes no program from below the current directory
//   nopath/   an empty folder, for PATH values that hold no 7-Zip
//   work/     where each test builds its trees
// On teardown it checks that outside/ is as it was, that nothing new appeared beside those
// four, and that nothing was made beside the temporary folder itself.

#include <gtest/gtest.h>

#include <QByteArray>
#include <QFileDevice>
#include <QMap>
#include <QString>
#include <QStringList>
#include <memory>

#include "tests/support/temp_dir.h"

// One line per entry below root (relative path -> type, mode, size and content, or link
// target). Links are recorded, never followed.
QMap<QString, QString> SnapshotTree(const QString& root);

// The file's mode bits alone (the "User" bits describe the caller, not the file).
QFileDevice::Permissions ModeOf(const QString& path);

// The names in dir in the order the file system lists them, hidden ones included.
QStringList ListInFileSystemOrder(const QString& dir);

void WriteFile(const QString& path, const QByteArray& content);
QByteArray ReadFile(const QString& path);
void MakeDirs(const QString& path);

// A program found on PATH as it was when the test program started (tests narrow PATH);
// empty when there is none.
QString ProgramOnStartupPath(const QString& name);
QString RealSevenZip(const QString& name);

class ArchiveSandbox : public testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // Absolute path of a name below the sandbox; "@" in text is the sandbox path.
    QString At(const QString& relative) const;
    QString Expand(QString text) const;

    // Sets PATH, where the runner looks for 7-Zip.
    void SevenZipFrom(const QString& pathValue);

    // The recording stand-in's options, set in the environment its runs inherit.
    void SetChildExit(const QString& code);
    void SetChildWrites(const QString& fileName);
    void SetChild(const char* name, const QString& value);
    // The command line of the stand-in's last run; empty when it did not run.
    QStringList RecordedCommandLine() const;

    QString root;

  private:
    std::unique_ptr<pxtest::TempDir> sandboxDir;
    std::unique_ptr<pxtest::TempDir> toolsDir;
    QString previousCurrent;
    QByteArray previousPath;
    QMap<QString, QString> outsideBefore;
    QStringList topLevelBefore;
    QStringList childVariables;
};
