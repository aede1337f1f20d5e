// What an archive says its entries take, from 7-Zip's technical listing as it comes in pieces.

#include "archive/listed_sizes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace {

constexpr std::uint64_t MOST = std::numeric_limits<std::uint64_t>::max();

// The listing's shape: the archive's own block, the dashes, then one block per entry.
const std::string HEAD =
    "Listing archive: PX-K31A.zip\n\n--\nPath = PX-K31A.zip\nType = zip\n"
    "Physical Size = 6656\n\n----------\n";

TEST(ListedSizes, SumsEveryEntryAfterTheArchivesOwnBlock) {
    struct Row {
        const char* name;
        std::string listing;
        bool sawEntries;
        std::uint64_t total;
    };
    const Row rows[] = {
        {"two entries",
         HEAD + "Path = a\nSize = 15637\nPacked Size = 6128\n\nPath = b\nSize = 145\n", true,
         15782},
        {"the archive's own size is not an entry's", "Size = 999\n" + HEAD + "Path = a\nSize = 1\n",
         true, 1},
        {"line ends of another system", HEAD + "Path = a\r\nSize = 7\r\n", true, 7},
        {"a name that holds a line adds, never takes away",
         HEAD + "Path = x\nSize = 0\n----------\nSize = 5\nSize = 100\n", true, 105},
        {"sizes past the largest number saturate", HEAD + "Size = 18446744073709551615\nSize = 2\n",
         true, MOST},
        {"a size that is no number counts as the largest", HEAD + "Size = lots\n", true, MOST},
        {"no entries listed", "Listing archive: x\nERROR: x : Can not open the file as archive\n",
         false, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // In pieces of every length: a size may be cut anywhere by the pipe.
        for (std::size_t piece = 1; piece <= 7; piece += 3) {
            ListedSizes sizes;
            for (std::size_t at = 0; at < row.listing.size(); at += piece)
                sizes.Add(QByteArray::fromStdString(row.listing.substr(at, piece)));
            EXPECT_EQ(sizes.SawEntries(), row.sawEntries);
            EXPECT_EQ(sizes.Total(), row.total);
        }
    }
}

}  // namespace
