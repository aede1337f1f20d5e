/*
 * Gives pattern records a lexicographic order and equality (key first, then first, second, value),
 * which the record set relies on, and the collection's assignment that replaces its contents.
 */
#include "usb/patterns.h"

#include <tuple>

namespace TqUsb {

bool operator<(const Pattern& a, const Pattern& b) {
    return std::tie(a.key, a.first, a.second, a.value) <
           std::tie(b.key, b.first, b.second, b.value);
}

bool operator==(const Pattern& a, const Pattern& b) {
    return std::tie(a.key, a.first, a.second, a.value) ==
           std::tie(b.key, b.first, b.second, b.value);
}

CPatterns& CPatterns::operator=(const CPatterns& other) {
    if (this == &other) return *this;
    // Cleared first, so the result equals the other's records rather than their union.
    records.clear();
    records.insert(other.records.begin(), other.records.end());
    return *this;
}

}  // namespace TqUsb
