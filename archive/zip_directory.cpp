#include "archive/zip_directory.h"

#include <QByteArray>
#include <QStringList>
#include <limits>

namespace {

constexpr std::uint32_t END_SIGNATURE = 0x06054b50;
constexpr std::uint32_t ENTRY_SIGNATURE = 0x02014b50;
constexpr std::uint32_t LOCAL_SIGNATURE = 0x04034b50;
constexpr std::uint32_t ZIP64_LOCATOR_SIGNATURE = 0x07064b50;
constexpr std::size_t END_SIZE = 22;
constexpr std::size_t ENTRY_SIZE = 46;
constexpr std::size_t LOCAL_SIZE = 30;
constexpr std::size_t ZIP64_LOCATOR_SIZE = 20;
constexpr std::size_t MAX_COMMENT = 0xFFFF;
// A field of all ones says that the true value is in a zip64 record.
constexpr std::uint16_t IN_ZIP64_16 = 0xFFFF;
constexpr std::uint32_t IN_ZIP64_32 = 0xFFFFFFFF;
constexpr std::uint16_t UTF8_NAME = 1 << 11;

std::uint16_t Get16(const unsigned char* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

std::uint32_t Get32(const unsigned char* p) {
    return static_cast<std::uint32_t>(Get16(p)) | (static_cast<std::uint32_t>(Get16(p + 2)) << 16);
}

// The end record's offset: the last signature whose record and comment end the archive exactly.
// SIZE_MAX when there is none.
std::size_t FindEnd(const unsigned char* bytes, std::size_t size) {
    if (size < END_SIZE) return SIZE_MAX;
    const std::size_t lowest = size - END_SIZE > MAX_COMMENT ? size - END_SIZE - MAX_COMMENT : 0;
    for (std::size_t at = size - END_SIZE + 1; at-- > lowest;) {
        if (Get32(bytes + at) == END_SIGNATURE && at + END_SIZE + Get16(bytes + at + 20) == size) {
            return at;
        }
    }
    return SIZE_MAX;
}

struct EndRecord {
    std::size_t entries = 0;
    std::size_t directoryOffset = 0;
    std::size_t directorySize = 0;
};

bool ReadEnd(const unsigned char* bytes, std::size_t size, EndRecord* end) {
    const std::size_t at = FindEnd(bytes, size);
    if (at == SIZE_MAX) return false;
    const unsigned char* p = bytes + at;
    const std::uint16_t disk = Get16(p + 4);
    const std::uint16_t directoryDisk = Get16(p + 6);
    const std::uint16_t entriesHere = Get16(p + 8);
    const std::uint16_t entries = Get16(p + 10);
    const std::uint32_t directorySize = Get32(p + 12);
    const std::uint32_t directoryOffset = Get32(p + 16);
    if (disk != 0 || directoryDisk != 0 || entriesHere != entries) return false;
    if (entries == IN_ZIP64_16 || directorySize == IN_ZIP64_32 || directoryOffset == IN_ZIP64_32)
        return false;
    if (at >= ZIP64_LOCATOR_SIZE && Get32(p - ZIP64_LOCATOR_SIZE) == ZIP64_LOCATOR_SIGNATURE)
        return false;
    // The directory ends where the end record begins: nothing unread between them, and no
    // data before the archive that would shift every offset.
    if (directoryOffset > at || at - directoryOffset != directorySize) return false;
    end->entries = entries;
    end->directoryOffset = directoryOffset;
    end->directorySize = directorySize;
    return true;
}

// One entry of the directory at `at`, which may not pass `directoryEnd`; *next is the entry after.
bool ReadEntry(const unsigned char* bytes, std::size_t at, std::size_t directoryEnd,
               std::size_t directoryOffset, ZipDirectoryEntry* entry, std::size_t* next) {
    if (directoryEnd - at < ENTRY_SIZE) return false;
    const unsigned char* p = bytes + at;
    if (Get32(p) != ENTRY_SIGNATURE) return false;
    const std::uint32_t packed = Get32(p + 20);
    const std::uint32_t size = Get32(p + 24);
    const std::size_t nameSize = Get16(p + 28);
    const std::size_t extraSize = Get16(p + 30);
    const std::size_t commentSize = Get16(p + 32);
    const std::uint16_t disk = Get16(p + 34);
    const std::uint32_t localOffset = Get32(p + 42);
    const std::size_t length = ENTRY_SIZE + nameSize + extraSize + commentSize;
    if (directoryEnd - at < length) return false;
    if (packed == IN_ZIP64_32 || size == IN_ZIP64_32 || localOffset == IN_ZIP64_32 ||
        disk == IN_ZIP64_16 || disk != 0)
        return false;
    // The entry's local header and its data lie before the directory.
    if (localOffset > directoryOffset || directoryOffset - localOffset < LOCAL_SIZE ||
        Get32(bytes + localOffset) != LOCAL_SIGNATURE ||
        directoryOffset - localOffset - LOCAL_SIZE < packed)
        return false;
    entry->flags = Get16(p + 8);
    entry->utf8 = (entry->flags & UTF8_NAME) != 0;
    entry->size = size;
    const QByteArray name(reinterpret_cast<const char*>(p + ENTRY_SIZE),
                          static_cast<int>(nameSize));
    const int nul = name.indexOf('\0');
    entry->name = nul < 0 ? name : name.left(nul);
    *next = at + length;
    return true;
}

// The name as an unpacker on any system could write it: its components without empty, "." and
// ".." ones, a drive prefix, or the trailing dots and spaces that Windows drops.
QStringList WrittenComponents(const ZipDirectoryEntry& entry) {
    const QString name =
        entry.utf8 ? QString::fromUtf8(entry.name) : QString::fromLatin1(entry.name);
    QStringList components;
    for (QString part : QString(name).replace(QLatin1Char('\\'), QLatin1Char('/')).split('/')) {
        if (components.isEmpty() && part.size() == 2 && part[1] == QLatin1Char(':')) continue;
        while (part.endsWith(QLatin1Char('.')) || part.endsWith(QLatin1Char(' '))) part.chop(1);
        if (part.isEmpty() || part == QLatin1String("..")) continue;
        components << part;
    }
    return components;
}

}  // namespace

bool ReadZipDirectory(const unsigned char* bytes, std::size_t size,
                      std::vector<ZipDirectoryEntry>* entries) {
    entries->clear();
    EndRecord end;
    if (bytes == nullptr || !ReadEnd(bytes, size, &end)) return false;
    const std::size_t directoryEnd = end.directoryOffset + end.directorySize;
    std::size_t at = end.directoryOffset;
    std::vector<ZipDirectoryEntry> read;
    // At most 65534 entries (a 16-bit count): bounded by the format, not by the archive's word.
    read.reserve(end.entries);
    for (std::size_t i = 0; i < end.entries; ++i) {
        ZipDirectoryEntry entry;
        if (!ReadEntry(bytes, at, directoryEnd, end.directoryOffset, &entry, &at)) return false;
        read.push_back(std::move(entry));
    }
    // Entries the count leaves out would be unpacked by some programs and not seen here.
    if (at != directoryEnd) return false;
    *entries = std::move(read);
    return true;
}

KeptEntry JudgeKeptEntry(const std::vector<ZipDirectoryEntry>& entries, const QString& keptName,
                         std::uint64_t maxBytes) {
    int kept = 0;
    std::uint64_t total = 0;
    for (const ZipDirectoryEntry& entry : entries) {
        const QStringList components = WrittenComponents(entry);
        if (components.size() == 1 &&
            components.first().compare(keptName, Qt::CaseInsensitive) == 0) {
            ++kept;
        }
        total = entry.size > std::numeric_limits<std::uint64_t>::max() - total
                    ? std::numeric_limits<std::uint64_t>::max()
                    : total + entry.size;
    }
    if (kept == 0) return KeptEntry::Missing;
    if (kept > 1) return KeptEntry::Ambiguous;
    return total > maxBytes ? KeptEntry::TooLarge : KeptEntry::Single;
}
