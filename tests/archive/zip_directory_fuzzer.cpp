// Any bytes where a device's archive is expected: the central directory's reader must neither
// crash nor read outside the archive, and every entry it hands on lies within it.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "archive/zip_directory.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // A copy of exactly `size` bytes, so a read past the archive's end is caught.
    const std::vector<unsigned char> archive(data, data + size);
    std::vector<ZipDirectoryEntry> entries;
    if (!ReadZipDirectory(archive.data(), archive.size(), &entries)) {
        if (!entries.empty()) std::abort();
        return 0;
    }
    // Each entry takes at least its 46-byte record (entries may share one local header).
    if (entries.size() * 46 > size) std::abort();
    JudgeKeptEntry(entries, QStringLiteral("DoredIrivAdODU8520dE.s2p"), std::uint64_t{64} << 20);
    return 0;
}
