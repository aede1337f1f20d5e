// Compared by device and inode: the current directory's name may hold bytes that no text
// round trip keeps, and a link or /proc/self/cwd may name it in other words.
#include <stdlib.h>
#include <sys/stat.h>

#include <QFile>
#include <memory>
#include <string>

#include "archive/current_directory.h"

bool LeadsIntoCurrentDirectory(const QString& path) {
    struct stat current {};
    if (::stat(".", &current) != 0) return true;
    const std::unique_ptr<char, decltype(&::free)> resolved(
        ::realpath(QFile::encodeName(path).constData(), nullptr), &::free);
    if (resolved == nullptr) return true;
    // The resolved path and each folder above it, up to the root.
    std::string folder = resolved.get();
    for (;;) {
        struct stat info {};
        if (::stat(folder.c_str(), &info) != 0) return true;
        if (info.st_dev == current.st_dev && info.st_ino == current.st_ino) return true;
        if (folder == "/") return false;
        const std::string::size_type slash = folder.find_last_of('/');
        folder = slash == 0 ? std::string("/") : folder.substr(0, slash);
    }
}
