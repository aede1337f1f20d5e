/*
 * Whole-file reads and writes for the tests through QFile. The std::string and char* overloads
 * only convert the path (char* as UTF-8) and call the QString forms. A read that fails gives an
 * empty string, and a write that fails fails the test.
 */
#include "tests/support/test_files.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace pxtest {

std::string ReadFile(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {};
    return file.readAll().toStdString();
}

std::string ReadFile(const std::string& path) { return ReadFile(QString::fromStdString(path)); }

std::string ReadFile(const char* path) { return ReadFile(QString::fromUtf8(path)); }

void WriteFile(const QString& path, const std::string& contents) {
    // ASSERT_* leaves only this function, not the calling test.
    ASSERT_TRUE(QDir().mkpath(QFileInfo(path).path())) << path.toStdString();
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    ASSERT_EQ(file.write(contents.data(), static_cast<qint64>(contents.size())),
              static_cast<qint64>(contents.size()))
        << path.toStdString();
}

void WriteFile(const std::string& path, const std::string& contents) {
    WriteFile(QString::fromStdString(path), contents);
}

}  // namespace pxtest
