#pragma once
// Builds small zip archives byte by byte (entries stored, not compressed), so a test can hand
// the tool archives that no friendly packer makes: links, folders where files are expected,
// executables, entries that break part-way.

#include <string>
#include <vector>

namespace pxtest {

struct ZipEntry {
    enum class Kind { File, Folder, Link };
    std::string name;  // as stored; a folder's name gets its trailing "/" added
    std::string data;  // a file's bytes, or a link's target
    Kind kind = Kind::File;
    unsigned mode = 0644;   // permission bits recorded for a file
    bool wrongCrc = false;  // the stored checksum does not match: unpacking this entry fails
    unsigned folderMode = 0755;  // permission bits recorded for a folder
};

// The whole archive.
std::string StoredZip(const std::vector<ZipEntry>& entries);

}  // namespace pxtest
