#include "usb/device_path_match.h"

#include <algorithm>
#include <cstddef>
#include <string_view>

namespace TqUsb {
namespace {

// Folded by hand: the C library's toupper is undefined for values outside unsigned char, and
// a UTF-16 unit can be far above that. Letters outside ASCII must match exactly anyway.
char16_t FoldAscii(char16_t unit) {
    return (unit >= u'a' && unit <= u'z') ? static_cast<char16_t>(unit - u'a' + u'A') : unit;
}

bool EqualFoldingAscii(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (FoldAscii(a[i]) != FoldAscii(b[i])) return false;
    return true;
}

}  // namespace

bool SecondTokenMatches(const std::u16string& path, const std::u16string& token) {
    const std::u16string_view text(path);
    std::size_t tokenIndex = 0;
    std::size_t pos = 0;
    for (;;) {
        pos = text.find_first_not_of(u'#', pos);
        if (pos == std::u16string_view::npos) return false;
        const std::size_t end = std::min(text.find(u'#', pos), text.size());
        if (tokenIndex == 1) return EqualFoldingAscii(text.substr(pos, end - pos), token);
        ++tokenIndex;
        pos = end;
    }
}

}  // namespace TqUsb
