#pragma once
// An ordered set of pattern records held by the device connection. Nothing in the tool fills
// it yet; it is kept so the connection's layout and copy semantics stay as callers expect.

#include <cstdint>
#include <set>
#include <string>

namespace TqUsb {

struct Pattern {
    std::string key;
    std::int32_t first = 0;
    std::int32_t second = 0;
    std::string value;
};

// Field by field, so two records that differ anywhere are both kept.
bool operator<(const Pattern& a, const Pattern& b);
bool operator==(const Pattern& a, const Pattern& b);

class CPatterns {
  public:
    CPatterns() = default;
    CPatterns(const CPatterns& other) = default;
    // Virtual because the class is polymorphic (its assignment is virtual); deleting through
    // a base pointer must reach the derived part.
    virtual ~CPatterns() = default;

    // Self-assignment returns at once; otherwise the own records are dropped and the other's
    // copied.
    virtual CPatterns& operator=(const CPatterns& other);

    void Add(const Pattern& pattern) { records.insert(pattern); }
    const std::set<Pattern>& Records() const { return records; }

  private:
    std::set<Pattern> records;
};

}  // namespace TqUsb
