#include "archive/listed_sizes.h"

#include <limits>

namespace {

// Longer than any line with a size; the rest of a longer line (a name) is not needed.
constexpr int MAX_LINE = 256;
const QByteArray ENTRIES_START = "----------";
const QByteArray SIZE_PREFIX = "Size = ";

}  // namespace

void ListedSizes::Add(const QByteArray& chunk) {
    for (const char c : chunk) {
        if (c == '\n') {
            Line(partial);
            partial.clear();
        } else if (c != '\r' && partial.size() < MAX_LINE) {
            partial += c;
        }
    }
}

void ListedSizes::Line(const QByteArray& line) {
    if (!inEntries) {
        inEntries = line == ENTRIES_START;
        return;
    }
    if (!line.startsWith(SIZE_PREFIX)) return;
    bool number = false;
    const qulonglong size = line.mid(SIZE_PREFIX.size()).toULongLong(&number);
    // A size that is no number, or one too large to read, counts as the largest.
    const std::uint64_t bytes = number ? size : std::numeric_limits<std::uint64_t>::max();
    total = bytes > std::numeric_limits<std::uint64_t>::max() - total
                ? std::numeric_limits<std::uint64_t>::max()
                : total + bytes;
}
