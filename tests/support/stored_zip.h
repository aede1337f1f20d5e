#pragma once
// Builds small zip archives byte by byte (entries stored, not compressed), so a test can hand
// the tool archives that no friendly packer makes: links, folders where files are expected,
// executables, entries that break part-way, and entries that unpack to far more than they take.

#include <cstdint>
#include <string>
#include <vector>

namespace pxtest {

struct ZipEntry {
    enum class Kind { File, Folder, Link };
    std::string name;  // as stored; a folder's name gets its trailing "/" added
    std::string data;  // a file's bytes, or a link's target
    Kind kind = Kind::File;
    unsigned mode = 0644;        // permission bits recorded for a file
    bool wrongCrc = false;       // the stored checksum does not match: unpacking this entry fails
    unsigned folderMode = 0755;  // permission bits recorded for a folder
    // When not 0: the file's data is this many zero bytes, deflated (a few kilobytes on disk).
    std::uint32_t zeroBytes = 0;
    // When not -1: the entry is only a name in the central directory for the data (and local
    // header) of entry number `dataOf`, as archives whose entries overlap are made.
    int dataOf = -1;
    // With zeroBytes of 4, 63 or 150 MiB: the zeros as a bzip2 stream (about a hundred bytes).
    bool bzip2 = false;
    // When not 0: the size that the central directory lists for the entry's data, whatever it
    // unpacks to.
    std::uint32_t listedSize = 0;
    // General-purpose flag bit 3: the local header carries no sizes, a data descriptor after the
    // data does (the listed ones), and an unpacker reads the data to the end of its stream.
    bool dataDescriptor = false;
};

// The whole archive.
std::string StoredZip(const std::vector<ZipEntry>& entries);

}  // namespace pxtest
