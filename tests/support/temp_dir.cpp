#include "tests/support/temp_dir.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>
#include <system_error>

namespace pxtest {
namespace {

namespace fs = std::filesystem;

// Removes `path` and everything below it; true when nothing of it is left. A folder gets its
// owner's rwx back before it is listed, so that a test's locked folders go too; a link goes as
// a name, and what it leads to is not touched. Each folder's names are read before its children
// are visited, so that a deep tree holds one open folder at a time (std::filesystem::remove_all
// holds one per level, and stops at a folder it may not list).
bool RemoveTree(const fs::path& path) {
    std::error_code error;
    const fs::file_status status = fs::symlink_status(path, error);
    if (status.type() == fs::file_type::not_found) return true;
    if (error) return false;
    constexpr fs::perm_options ADD = fs::perm_options::add | fs::perm_options::nofollow;
    if (fs::is_directory(status)) {
        if ((status.permissions() & fs::perms::owner_all) != fs::perms::owner_all)
            fs::permissions(path, fs::perms::owner_all, ADD, error);
        std::vector<fs::path> children;
        for (fs::directory_iterator it(path, error), end; !error && it != end; it.increment(error))
            children.push_back(it->path());
        for (const fs::path& child : children) RemoveTree(child);
    }
#ifdef _WIN32
    // Windows refuses to remove a read-only file.
    else if (fs::is_regular_file(status) &&
             (status.permissions() & fs::perms::owner_write) == fs::perms::none) {
        fs::permissions(path, fs::perms::owner_write, ADD, error);
    }
#endif
    fs::remove(path, error);
    return !error;
}

void ListBelow(const fs::path& root, const fs::path& folder, std::vector<std::string>* entries) {
    std::error_code error;
    std::vector<fs::directory_entry> children;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
        children.push_back(*it);
    if (error) {
        entries->push_back((folder == root ? std::string(".")
                                           : folder.lexically_relative(root).generic_u8string()) +
                           " (not listed: " + error.message() + ")");
    }
    for (const fs::directory_entry& child : children) {
        entries->push_back(child.path().lexically_relative(root).generic_u8string());
        if (fs::is_directory(child.symlink_status(error))) ListBelow(root, child.path(), entries);
    }
}

}  // namespace

TempDir::TempDir() : TempDir(QDir::tempPath() + QStringLiteral("/px-test-XXXXXX")) {}

TempDir::TempDir(const QString& pathTemplate) {
    QTemporaryDir made(pathTemplate);
    if (!made.isValid()) {
        error = made.errorString().toStdString();
        return;
    }
    // Removed here: Qt's removal takes names as text, and stops at a folder it may not list.
    made.setAutoRemove(false);
    qPath = made.path();
#ifdef _WIN32
    path = fs::path(QDir::toNativeSeparators(qPath).toStdWString());
#else
    path = fs::path(QFile::encodeName(qPath).toStdString());
#endif
}

TempDir::~TempDir() {
    if (!Remove())
        std::fprintf(stderr, "pxtest::TempDir: %s is left behind\n", qUtf8Printable(qPath));
}

std::filesystem::path TempDir::Child(const std::filesystem::path& relative) const {
    return Made() ? path / relative : fs::path();
}

QString TempDir::QChild(const QString& relative) const {
    if (!Made() || relative.isEmpty()) return qPath;
    return qPath + QLatin1Char('/') + relative;
}

std::vector<std::string> TempDir::Entries() const {
    std::vector<std::string> entries;
    if (!Made()) return entries;
    ListBelow(path, path, &entries);
    std::sort(entries.begin(), entries.end());
    return entries;
}

bool TempDir::Remove() { return !Made() || RemoveTree(path); }

}  // namespace pxtest
