#pragma once
// Every file, folder and link below a root, with contents, so a test can say exactly what a
// run may change in and around its folder.

#include <map>
#include <string>

namespace pxtest {

// Relative path -> "dir", "link:<target>" or "file:<contents>".
using TreeSnapshot = std::map<std::string, std::string>;

TreeSnapshot SnapshotTree(const std::string& root);
std::string FileEntry(const std::string& contents);
// A readable list of the differences, empty when equal.
std::string DescribeDifferences(const TreeSnapshot& expected, const TreeSnapshot& actual);

}  // namespace pxtest
