#pragma once
// A strict reader of a zip archive's central directory: what the archive says it holds, read
// before any program unpacks it. It refuses what it does not understand (an archive over
// several disks, zip64 records, an end record that does not end the archive, a directory or an
// entry that reaches outside the archive) rather than guess as a lenient unpacker would.

#include <QByteArray>
#include <QString>
#include <cstddef>
#include <cstdint>
#include <vector>

struct ZipDirectoryEntry {
    QByteArray name;          // as stored, up to its first NUL byte
    std::uint64_t size = 0;   // what the directory says it unpacks to
    std::uint16_t flags = 0;  // general-purpose bit flags
    bool utf8 = false;        // the name is UTF-8 (flag bit 11), else a DOS code page
};

// Reads the central directory of the archive `bytes` (the whole archive, `size` bytes) into
// *entries. False, with *entries empty, when the archive is not one this reader understands.
bool ReadZipDirectory(const unsigned char* bytes, std::size_t size,
                      std::vector<ZipDirectoryEntry>* entries);

// What a central directory says of the one entry a run keeps.
enum class KeptEntry {
    Single,      // exactly one entry that an unpacker could take for it, and the sizes fit
    Missing,     // no entry of the name at the archive's top level
    Ambiguous,   // more than one entry that an unpacker could write under the name
    TooLarge,    // the entries' sizes summed exceed the bound
    Unreadable,  // the archive could not be read, or its directory is not one this reader takes
};

// Judges `entries` for the top-level entry `keptName` and the bound `maxBytes` on what all of
// them together say they unpack to. An entry counts as the kept one when an unpacker on any
// system could write it under that name: separators of either kind, leading "/", "." and ".."
// components and a drive prefix dropped, letters compared without case, and a folder of the
// name (its trailing "/") as well.
KeptEntry JudgeKeptEntry(const std::vector<ZipDirectoryEntry>& entries, const QString& keptName,
                         std::uint64_t maxBytes);
