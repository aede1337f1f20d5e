#include "tests/support/tree_snapshot.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

namespace pxtest {

std::string FileEntry(const std::string& contents) { return "file:" + contents; }

TreeSnapshot SnapshotTree(const std::string& root) {
    TreeSnapshot tree;
    const QDir base(QString::fromStdString(root));
    QDirIterator it(base.path(),
                    QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QFileInfo info(path);
        const std::string relative = base.relativeFilePath(path).toStdString();
        if (info.isSymLink()) {
            tree[relative] = "link:" + info.symLinkTarget().toStdString();
        } else if (info.isDir()) {
            tree[relative] = "dir";
        } else {
            QFile file(path);
            file.open(QIODevice::ReadOnly);
            tree[relative] = FileEntry(file.readAll().toStdString());
        }
    }
    return tree;
}

std::string DescribeDifferences(const TreeSnapshot& expected, const TreeSnapshot& actual) {
    std::string out;
    auto brief = [](const std::string& entry) {
        return entry.size() > 60
                   ? entry.substr(0, 60) + "... (" + std::to_string(entry.size()) + " bytes)"
                   : entry;
    };
    for (const auto& [path, entry] : expected) {
        auto found = actual.find(path);
        if (found == actual.end())
            out += "  missing: " + path + "\n";
        else if (found->second != entry)
            out += "  changed: " + path + ": expected " + brief(entry) + ", got " +
                   brief(found->second) + "\n";
    }
    for (const auto& [path, entry] : actual)
        if (expected.count(path) == 0) out += "  unexpected: " + path + " = " + brief(entry) + "\n";
    return out;
}

}  // namespace pxtest
