#include "tests/support/tree_snapshot.h"

#include <filesystem>
#include <fstream>
#include <iterator>

namespace pxtest {

std::string FileEntry(const std::string& contents) { return "file:" + contents; }

// Walked as bytes, never through text: a name that is not UTF-8 is recorded as it is, and two
// such names cannot fold into one. On Windows, where names are UTF-16, the root and the names
// are UTF-8 (the u8 forms; elsewhere they are the bytes as they are), and names are joined with
// "/" as everywhere.
TreeSnapshot SnapshotTree(const std::string& root) {
    namespace fs = std::filesystem;
    const fs::path rootPath = fs::u8path(root);
    TreeSnapshot tree;
    std::error_code error;
    for (fs::recursive_directory_iterator it(rootPath, error), end; !error && it != end;
         it.increment(error)) {
        const fs::path& path = it->path();
        const std::string relative = path.lexically_relative(rootPath).generic_u8string();
        const fs::file_status status = it->symlink_status();
        if (fs::is_symlink(status)) {
            tree[relative] = "link:" + fs::read_symlink(path, error).u8string();
        } else if (fs::is_directory(status)) {
            tree[relative] = "dir";
        } else {
            std::ifstream file(path, std::ios::binary);
            tree[relative] = FileEntry(std::string(std::istreambuf_iterator<char>(file), {}));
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
