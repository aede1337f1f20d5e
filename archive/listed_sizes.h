#pragma once
// What an archive says its entries take once unpacked, read from 7-Zip's technical listing
// ("7z l -slt") as it comes, in bounded memory however long the listing.

#include <QByteArray>
#include <cstdint>

class ListedSizes {
  public:
    // The next piece of the listing's output.
    void Add(const QByteArray& chunk);

    // True once the listing reached its entries (the line of dashes after the archive's own
    // block): a listing that did not is no statement about the entries.
    bool SawEntries() const { return inEntries; }
    // The sum of every entry's "Size = N", saturated at the largest value. An entry's name that
    // holds a line break can only add a line: it never takes a size away.
    std::uint64_t Total() const { return total; }

  private:
    void Line(const QByteArray& line);

    QByteArray partial;  // the line not yet ended, at most MAX_LINE bytes of it
    bool inEntries = false;
    std::uint64_t total = 0;
};
