/*
 * Converts UTF-16 text to UTF-8 and compares UTF-16 strings without regard to ASCII case. Both
 * converters run the same Convert loop, which pairs surrogates into code points and writes U+FFFD
 * for each unpaired one. The lossy form drops the count of replacements, and the strict form fails
 * when that count is nonzero.
 */
#include "platform/base/utf16.h"

namespace platform {
namespace {

constexpr char32_t REPLACEMENT = 0xFFFD;

bool IsHighSurrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool IsLowSurrogate(char16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// The byte count follows the code point's range. For example, U+00E9 gives 0xC3 0xA9.
void AppendUtf8(char32_t cp, std::string* out) {
    if (cp < 0x80) {
        out->push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// Returns the number of unpaired surrogates replaced.
std::size_t Convert(std::u16string_view text, std::string* out) {
    std::size_t bad = 0;
    out->clear();
    // Each unit yields at least one byte, so the input size is a lower bound on the output.
    out->reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char16_t unit = text[i];
        if (IsHighSurrogate(unit) && i + 1 < text.size() && IsLowSurrogate(text[i + 1])) {
            // For example, D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
            const char32_t cp = 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) +
                                (static_cast<char32_t>(text[i + 1]) - 0xDC00);
            AppendUtf8(cp, out);
            ++i;
        } else if (IsHighSurrogate(unit) || IsLowSurrogate(unit)) {
            AppendUtf8(REPLACEMENT, out);
            ++bad;
        } else {
            AppendUtf8(unit, out);
        }
    }
    return bad;
}

char16_t FoldAscii(char16_t unit) {
    return unit >= u'A' && unit <= u'Z' ? static_cast<char16_t>(unit - u'A' + u'a') : unit;
}

}  // namespace

std::string Utf16ToUtf8Lossy(std::u16string_view text) {
    std::string out;
    Convert(text, &out);
    return out;
}

// On failure, utf8 still holds the text with its replacements.
bool Utf16ToUtf8(std::u16string_view text, std::string* utf8) { return Convert(text, utf8) == 0; }

bool EqualsIgnoringAsciiCase(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (FoldAscii(a[i]) != FoldAscii(b[i])) return false;
    return true;
}

}  // namespace platform
