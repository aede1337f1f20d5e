/*
 * Walks the path once through a view, skipping each run of '#' and counting tokens, and stops at
 * the second token without building any substring copies.
 */
#include "usb/device_path_match.h"

#include <algorithm>
#include <cstddef>
#include <string_view>

#include "platform/base/utf16.h"

namespace TqUsb {

bool SecondTokenMatches(const std::u16string& path, const std::u16string& token) {
    const std::u16string_view text(path);
    std::size_t tokenIndex = 0;
    std::size_t pos = 0;
    for (;;) {
        pos = text.find_first_not_of(u'#', pos);
        if (pos == std::u16string_view::npos) return false;
        // find gives npos for a last token, so min clamps it to the end; for "a##bc#d" the first
        // pass yields "a" (0..1), the second "bc" (3..5).
        const std::size_t end = std::min(text.find(u'#', pos), text.size());
        if (tokenIndex == 1)
            return platform::EqualsIgnoringAsciiCase(text.substr(pos, end - pos), token);
        ++tokenIndex;
        pos = end;
    }
}

}  // namespace TqUsb
