/*
 * Builds a zip archive in memory. Each entry's local header and data go into one string, its
 * central directory record into another, and the end record joins the two. An entry's data is
 * either its own bytes stored uncompressed with a real CRC-32, a deflate stream of zeros written
 * bit by bit, or a prebuilt bzip2 stream of zeros. A list of Stored records keeps each entry's
 * data and local offset, so that a later entry can point its central record at an earlier entry's
 * local header. Every multi-byte field is written little-endian through Put16 and Put32.
 */
#include "tests/support/stored_zip.h"

#include <array>
#include <cstdint>
#include <string_view>

namespace pxtest {
namespace {

// Unix file-type bits. They are combined with the permission bits in the upper half of a central
// record's external attributes.
constexpr std::uint32_t S_FILE = 0100000;
constexpr std::uint32_t S_FOLDER = 0040000;
constexpr std::uint32_t S_LINK = 0120000;
// High byte 3 marks Unix as the system that made the entry, which is why unpackers read a mode
// from the external attributes. Low byte 20 is the spec version.
constexpr std::uint16_t MADE_ON_UNIX = (3 << 8) | 20;
constexpr std::uint16_t NEEDS_VERSION = 10;
constexpr std::uint16_t DEFLATE_VERSION = 20;
// With a zero time and this fixed date, the same entries give byte-identical archives on every
// run.
constexpr std::uint16_t DOS_DATE_1980 = 0x21;
constexpr std::uint32_t DOS_FOLDER_ATTRIBUTE = 0x10;
constexpr std::uint16_t BZIP2_VERSION = 46;
constexpr std::uint16_t DATA_DESCRIPTOR_FLAG = 1 << 3;

// The reflected CRC-32 that zip uses, with its table built on the first call. Empty input gives 0,
// because the starting value and the final inversion cancel out.
std::uint32_t Crc32(const std::string& bytes) {
    static const std::array<std::uint32_t, 256> TABLE = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    std::uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char b : bytes) crc = TABLE[(crc ^ b) & 0xFF] ^ (crc >> 8);
    return crc ^ 0xFFFFFFFFu;
}

// Low byte first, so Put32 of 0x04034b50 writes the bytes 50 4b 03 04.
void Put16(std::string& out, std::uint32_t v) {
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>((v >> 8) & 0xFF);
}

void Put32(std::string& out, std::uint32_t v) {
    Put16(out, v & 0xFFFF);
    Put16(out, v >> 16);
}

// Version needed to extract: 4.6 for bzip2 (method 12), 2.0 for deflate (method 8), and 1.0 for
// stored data.
std::uint16_t Version(std::uint16_t method) {
    return method == 12 ? BZIP2_VERSION : method == 8 ? DEFLATE_VERSION : NEEDS_VERSION;
}

// What one entry's data is on disk and once unpacked.
struct Stored {
    std::uint16_t method = 0;  // 0 stored, 8 deflated
    std::uint32_t crc = 0;
    std::uint32_t size = 0;    // unpacked
    std::string data;          // as written
    // Set only when a local header is written. An entry that reuses another's data inherits this
    // offset.
    std::uint32_t offset = 0;  // of its local header
};

// Writes a deflate stream's bits, least significant first, as the format packs them.
class BitWriter {
  public:
    // Header fields such as the block type go lowest bit first.
    void Bits(std::uint32_t value, int count) {
        for (int i = 0; i < count; ++i) Bit((value >> i) & 1);
    }
    // A Huffman code goes most significant bit first.
    void Code(std::uint32_t code, int length) {
        for (int i = length - 1; i >= 0; --i) Bit((code >> i) & 1);
    }
    std::string Finish() {
        // The last partial byte is padded with zero bits at the top.
        if (used > 0) out += static_cast<char>(current);
        return out;
    }

  private:
    void Bit(std::uint32_t bit) {
        // Bits fill the current byte from bit 0 upward, and each full byte is appended.
        current |= static_cast<unsigned char>(bit << used);
        if (++used == 8) {
            out += static_cast<char>(current);
            current = 0;
            used = 0;
        }
    }
    std::string out;
    unsigned char current = 0;
    int used = 0;
};

// `bytes` zero bytes as one deflate block with the fixed codes: a literal zero, then copies of
// 258 bytes from one byte back (13 bits each), so hundreds of megabytes take about a megabyte.
// The checksum is not worked out: these entries are for archives that must never be unpacked,
// and one that is fails its check at the end.
Stored DeflatedZeros(std::uint32_t bytes) {
    constexpr std::uint32_t LITERAL_ZERO = 0x30;  // 8 bits
    constexpr std::uint32_t LENGTH_258 = 0xC5;    // code 285, 8 bits, no extra bits
    constexpr std::uint32_t END_OF_BLOCK = 0;     // code 256, 7 bits
    constexpr std::uint32_t LONGEST_COPY = 258;
    BitWriter writer;
    // BFINAL is 1, and BTYPE 01 is written as the value 1 in two bits.
    writer.Bits(1, 1);  // the last block
    writer.Bits(1, 2);  // fixed codes
    std::uint32_t left = bytes;
    writer.Code(LITERAL_ZERO, 8);
    --left;
    // For 1000 bytes: one literal leaves 999, three copies bring that down to 225, and 225
    // literals follow. That makes 3+8+39+1800+7 = 1857 bits, which is 233 bytes.
    for (; left >= LONGEST_COPY; left -= LONGEST_COPY) {
        writer.Code(LENGTH_258, 8);
        // Distance code 0 means a distance of 1. It takes 5 bits and no extra bits, so each copy
        // repeats the previous zero.
        writer.Code(0, 5);  // distance 1
    }
    // What remains below 258 bytes, at most 257, goes out as literals of 8 bits each.
    for (; left > 0; --left) writer.Code(LITERAL_ZERO, 8);
    writer.Code(END_OF_BLOCK, 7);
    // The CRC stays 0. A single literal is always written, and StoredZip calls this only when
    // zeroBytes is above 0.
    Stored stored;
    stored.method = 8;
    stored.size = bytes;
    stored.data = writer.Finish();
    return stored;
}

// Zeros as a bzip2 stream, made once with "bzip2 -9" (which no test may rely on being
// installed): the format has no block as simple as deflate's copy of the byte before.
Stored BzippedZeros(std::uint32_t bytes) {
    using namespace std::literals;
    struct Stream {
        std::uint32_t bytes;
        std::string_view data;
    };
    static const Stream STREAMS[] = {
        {4u << 20,
         "\x42\x5a\x68\x39\x31\x41\x59\x26\x53\x59\x56\x02\xe2\x88\x00\x20\x20\x48\x00\xc0"
         "\x00\x00\x04\x00\x08\x20\x00\x30\xcc\x05\x29\xa6\x02\x01\xb1\x02\x01\xe2\xee\x48"
         "\xa7\x0a\x12\x0a\xc0\x5c\x51\x00"sv},
        {63u << 20,
         "\x42\x5a\x68\x39\x31\x41\x59\x26\x53\x59\x0e\x09\xe2\xdf\x01\x5f\x8e\x40\x00\xc0"
         "\x00\x00\x08\x20\x00\x30\x80\x4d\x46\x42\xa0\x25\xa9\x0a\x80\x97\x31\x41\x59\x26"
         "\x53\x59\x94\x11\xa8\xa4\x00\x9a\x6b\x40\x01\xc0\x00\x00\x00\x80\x08\x20\x00\x30"
         "\xcc\x09\xaa\x69\xa2\x45\x22\xb6\xa1\x22\x91\x5e\x2e\xe4\x8a\x70\xa1\x21\x10\x04"
         "\xda\x34"sv},
        {150u << 20,
         "\x42\x5a\x68\x39\x31\x41\x59\x26\x53\x59\x0e\x09\xe2\xdf\x01\x5f\x8e\x40\x00\xc0"
         "\x00\x00\x08\x20\x00\x30\x80\x4d\x46\x42\xa0\x25\xa9\x0a\x80\x97\x31\x41\x59\x26"
         "\x53\x59\x0e\x09\xe2\xdf\x01\x5f\x8e\x40\x00\xc0\x00\x00\x08\x20\x00\x30\x80\x4d"
         "\x46\x42\xa0\x25\xa9\x0a\x80\x97\x31\x41\x59\x26\x53\x59\x0e\x09\xe2\xdf\x01\x5f"
         "\x8e\x40\x00\xc0\x00\x00\x08\x20\x00\x30\x80\x4d\x46\x42\xa0\x25\xa9\x0a\x80\x97"
         "\x31\x41\x59\x26\x53\x59\x0f\x54\xce\x2c\x00\x96\x09\x41\x00\xc0\x00\x02\x00\x00"
         "\x08\x20\x00\x30\xcc\x05\x29\xa6\x44\x0a\x46\xc5\x10\x29\x1e\x2e\xe4\x8a\x70\xa1"
         "\x20\xb6\x5f\x2c\x2c"sv},
    };
    Stored stored;
    stored.method = 12;
    stored.size = bytes;
    for (const Stream& stream : STREAMS)
        if (stream.bytes == bytes) stored.data = std::string(stream.data);
    return stored;
}

}  // namespace

std::string StoredZip(const std::vector<ZipEntry>& entries) {
    std::string local;
    std::string central;
    std::vector<Stored> written;
    for (const ZipEntry& e : entries) {
        // The trailing '/' is what marks the entry as a folder to unpackers.
        const std::string name = e.kind == ZipEntry::Kind::Folder ? e.name + "/" : e.name;
        // Permission bits are masked to 07777; a link always gets 0777.
        const std::uint32_t mode = e.kind == ZipEntry::Kind::Folder
                                       ? S_FOLDER | (e.folderMode & 07777)
                                   : e.kind == ZipEntry::Kind::Link ? S_LINK | 0777
                                                                    : S_FILE | (e.mode & 07777);
        const auto nameSize = static_cast<std::uint32_t>(name.size());
        Stored stored;
        // dataOf counts only when it names an earlier entry. Then this entry copies that entry's
        // Stored record, offset included, adds nothing to the local part, and its central record
        // points at the same local header.
        if (e.dataOf >= 0 && static_cast<std::size_t>(e.dataOf) < written.size()) {
            stored = written[static_cast<std::size_t>(e.dataOf)];
        } else {
            if (e.zeroBytes > 0) {
                stored = e.bzip2 ? BzippedZeros(e.zeroBytes) : DeflatedZeros(e.zeroBytes);
            } else {
                // A folder has no data even if its data field is set; a link stores its target as
                // its data.
                stored.data = e.kind == ZipEntry::Kind::Folder ? std::string() : e.data;
                stored.size = static_cast<std::uint32_t>(stored.data.size());
                stored.crc = Crc32(stored.data);
            }
            // The flip happens before either header is written, so the local and central records
            // carry the same wrong value. A reused entry copies its CRC as it stands.
            stored.crc ^= e.wrongCrc ? 0x5A5A5A5Au : 0;
            stored.offset = static_cast<std::uint32_t>(local.size());
            const auto packed = static_cast<std::uint32_t>(stored.data.size());
            // listedSize replaces only the unpacked size; the packed size is always the real
            // length of the data.
            const std::uint32_t listed = e.listedSize != 0 ? e.listedSize : stored.size;
            Put32(local, 0x04034b50);
            Put16(local, Version(stored.method));
            Put16(local, e.dataDescriptor ? DATA_DESCRIPTOR_FLAG : 0);
            Put16(local, stored.method);
            Put16(local, 0);  // time
            Put16(local, DOS_DATE_1980);
            // With the descriptor flag, these three header fields are zero and the real values
            // follow the data.
            Put32(local, e.dataDescriptor ? 0 : stored.crc);
            Put32(local, e.dataDescriptor ? 0 : packed);
            Put32(local, e.dataDescriptor ? 0 : listed);
            Put16(local, nameSize);
            Put16(local, 0);  // extra
            local += name;
            local += stored.data;
            if (e.dataDescriptor) {
                Put32(local, 0x08074b50);
                Put32(local, stored.crc);
                Put32(local, packed);
                Put32(local, listed);
            }
        }
        // Pushed for every entry, reused ones included, so that a dataOf index always matches an
        // entry's position.
        written.push_back(stored);

        Put32(central, 0x02014b50);
        Put16(central, MADE_ON_UNIX);
        Put16(central, Version(stored.method));
        Put16(central, e.dataDescriptor ? DATA_DESCRIPTOR_FLAG : 0);
        Put16(central, stored.method);
        Put16(central, 0);
        Put16(central, DOS_DATE_1980);
        Put32(central, stored.crc);
        Put32(central, static_cast<std::uint32_t>(stored.data.size()));
        Put32(central, e.listedSize != 0 ? e.listedSize : stored.size);
        Put16(central, nameSize);
        Put16(central, 0);  // extra
        Put16(central, 0);  // comment
        Put16(central, 0);  // disk
        Put16(central, 0);  // internal attributes
        Put32(central,
              (mode << 16) | (e.kind == ZipEntry::Kind::Folder ? DOS_FOLDER_ATTRIBUTE : 0));
        Put32(central, stored.offset);
        central += name;
    }
    // The central directory follows the last local data directly, so its offset is local.size().
    std::string out = local + central;
    Put32(out, 0x06054b50);
    // This disk's number and the number of the disk where the central directory starts are both 0:
    // a single-part archive.
    Put16(out, 0);
    Put16(out, 0);
    // Counts every central record, reused entries included; the same count is written for this
    // disk and for the whole archive.
    Put16(out, static_cast<std::uint32_t>(entries.size()));
    Put16(out, static_cast<std::uint32_t>(entries.size()));
    Put32(out, static_cast<std::uint32_t>(central.size()));
    Put32(out, static_cast<std::uint32_t>(local.size()));
    Put16(out, 0);  // comment
    return out;
}

}  // namespace pxtest
