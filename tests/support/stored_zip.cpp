#include "tests/support/stored_zip.h"

#include <array>
#include <cstdint>

namespace pxtest {
namespace {

constexpr std::uint32_t S_FILE = 0100000;
constexpr std::uint32_t S_FOLDER = 0040000;
constexpr std::uint32_t S_LINK = 0120000;
constexpr std::uint16_t MADE_ON_UNIX = (3 << 8) | 20;
constexpr std::uint16_t NEEDS_VERSION = 10;
constexpr std::uint16_t DOS_DATE_1980 = 0x21;
constexpr std::uint32_t DOS_FOLDER_ATTRIBUTE = 0x10;

std::uint32_t Crc32(const std::string& bytes) {
    static const std::array<std::uint32_t, 256> table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    std::uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char b : bytes) crc = table[(crc ^ b) & 0xFF] ^ (crc >> 8);
    return crc ^ 0xFFFFFFFFu;
}

void Put16(std::string& out, std::uint32_t v) {
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>((v >> 8) & 0xFF);
}

void Put32(std::string& out, std::uint32_t v) {
    Put16(out, v & 0xFFFF);
    Put16(out, v >> 16);
}

}  // namespace

std::string StoredZip(const std::vector<ZipEntry>& entries) {
    std::string local;
    std::string central;
    for (const ZipEntry& e : entries) {
        const std::string name = e.kind == ZipEntry::Kind::Folder ? e.name + "/" : e.name;
        const std::string& data = e.kind == ZipEntry::Kind::Folder ? std::string() : e.data;
        const std::uint32_t crc = Crc32(data) ^ (e.wrongCrc ? 0x5A5A5A5Au : 0);
        const std::uint32_t mode = e.kind == ZipEntry::Kind::Folder ? S_FOLDER | (e.folderMode & 07777)
                                   : e.kind == ZipEntry::Kind::Link ? S_LINK | 0777
                                                                    : S_FILE | (e.mode & 07777);
        const std::uint32_t offset = static_cast<std::uint32_t>(local.size());
        const auto size = static_cast<std::uint32_t>(data.size());
        const auto nameSize = static_cast<std::uint32_t>(name.size());

        Put32(local, 0x04034b50);
        Put16(local, NEEDS_VERSION);
        Put16(local, 0);  // flags
        Put16(local, 0);  // stored
        Put16(local, 0);  // time
        Put16(local, DOS_DATE_1980);
        Put32(local, crc);
        Put32(local, size);
        Put32(local, size);
        Put16(local, nameSize);
        Put16(local, 0);  // extra
        local += name;
        local += data;

        Put32(central, 0x02014b50);
        Put16(central, MADE_ON_UNIX);
        Put16(central, NEEDS_VERSION);
        Put16(central, 0);
        Put16(central, 0);
        Put16(central, 0);
        Put16(central, DOS_DATE_1980);
        Put32(central, crc);
        Put32(central, size);
        Put32(central, size);
        Put16(central, nameSize);
        Put16(central, 0);  // extra
        Put16(central, 0);  // comment
        Put16(central, 0);  // disk
        Put16(central, 0);  // internal attributes
        Put32(central,
              (mode << 16) | (e.kind == ZipEntry::Kind::Folder ? DOS_FOLDER_ATTRIBUTE : 0));
        Put32(central, offset);
        central += name;
    }
    std::string out = local + central;
    Put32(out, 0x06054b50);
    Put16(out, 0);
    Put16(out, 0);
    Put16(out, static_cast<std::uint32_t>(entries.size()));
    Put16(out, static_cast<std::uint32_t>(entries.size()));
    Put32(out, static_cast<std::uint32_t>(central.size()));
    Put32(out, static_cast<std::uint32_t>(local.size()));
    Put16(out, 0);  // comment
    return out;
}

}  // namespace pxtest
