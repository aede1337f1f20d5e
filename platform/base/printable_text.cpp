#include "platform/base/printable_text.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <iterator>

namespace platform {
namespace {

struct CodePointRange {
    char32_t first;
    char32_t last;
};

// Written by hand from the Unicode Character Database (15.1): the platform layer has no Qt, and
// a Unicode library would be a new dependency of both builds for one small, stable table. The
// tests hold it to Qt's categories. Sorted, not overlapping.
constexpr CodePointRange INVISIBLE[] = {
    {0x00AD, 0x00AD},     // SOFT HYPHEN (Cf)
    {0x034F, 0x034F},     // COMBINING GRAPHEME JOINER (default ignorable)
    {0x0600, 0x0605},     // Arabic number signs (Cf)
    {0x061C, 0x061C},     // ARABIC LETTER MARK (Cf)
    {0x06DD, 0x06DD},     // ARABIC END OF AYAH (Cf)
    {0x070F, 0x070F},     // SYRIAC ABBREVIATION MARK (Cf)
    {0x0890, 0x0891},     // Arabic pound and piastre marks above (Cf)
    {0x08E2, 0x08E2},     // ARABIC DISPUTED END OF AYAH (Cf)
    {0x115F, 0x1160},     // Hangul fillers (default ignorable)
    {0x17B4, 0x17B5},     // Khmer inherent vowels (default ignorable)
    {0x180B, 0x180F},     // Mongolian variation selectors and vowel separator
    {0x200B, 0x200F},     // zero width space, joiners, direction marks (Cf)
    {0x2028, 0x2029},     // LINE SEPARATOR (Zl), PARAGRAPH SEPARATOR (Zp)
    {0x202A, 0x202E},     // direction embeddings and overrides (Cf)
    {0x2060, 0x206F},     // word joiner, invisible operators, direction isolates (Cf)
    {0x3164, 0x3164},     // HANGUL FILLER (default ignorable)
    {0xE000, 0xF8FF},     // private use (Co)
    {0xFDD0, 0xFDEF},     // noncharacters
    {0xFE00, 0xFE0F},     // variation selectors
    {0xFEFF, 0xFEFF},     // ZERO WIDTH NO-BREAK SPACE (Cf)
    {0xFFA0, 0xFFA0},     // HALFWIDTH HANGUL FILLER (default ignorable)
    {0xFFF0, 0xFFFB},     // unassigned specials and interlinear annotation (Cf)
    {0x110BD, 0x110BD},   // KAITHI NUMBER SIGN (Cf)
    {0x110CD, 0x110CD},   // KAITHI NUMBER SIGN ABOVE (Cf)
    {0x13430, 0x1343F},   // Egyptian hieroglyph format controls (Cf)
    {0x1BCA0, 0x1BCA3},   // shorthand format controls (Cf)
    {0x1D173, 0x1D17A},   // musical symbol format controls (Cf)
    {0xE0000, 0xE0FFF},   // tags (Cf) and variation selectors supplement
    {0xF0000, 0x10FFFF},  // supplementary private use areas (Co)
};

// The length of the valid UTF-8 sequence of two to four bytes at text[i], or 0. Overlong forms,
// surrogates and values above U+10FFFF are not valid.
std::size_t Utf8SequenceLength(std::string_view text, std::size_t i) {
    const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(text[k]); };
    const std::uint8_t lead = byte(i);
    std::size_t length = 0;
    std::uint8_t low = 0x80;
    std::uint8_t high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    if (i + length > text.size()) return 0;
    if (byte(i + 1) < low || byte(i + 1) > high) return 0;
    for (std::size_t k = 2; k < length; ++k)
        if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
    return length;
}

// The code point of a valid sequence of `length` bytes.
char32_t Decode(std::string_view text, std::size_t i, std::size_t length) {
    static constexpr std::uint8_t LEAD_BITS[] = {0, 0, 0x1F, 0x0F, 0x07};
    char32_t value = static_cast<std::uint8_t>(text[i]) & LEAD_BITS[length];
    for (std::size_t k = 1; k < length; ++k)
        value = (value << 6) | (static_cast<std::uint8_t>(text[i + k]) & 0x3F);
    return value;
}

void AppendEscaped(std::string* out, std::uint8_t byte) {
    char escaped[5];
    std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
    out->append(escaped);
}

std::string Printable(std::string_view text, bool escapeBackslash) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto byte = static_cast<std::uint8_t>(text[i]);
        if (byte == '\\' && escapeBackslash) {
            out += "\\\\";
            ++i;
            continue;
        }
        if (byte >= 0x20 && byte < 0x7F) {
            out += text[i++];
            continue;
        }
        const std::size_t length = byte >= 0x80 ? Utf8SequenceLength(text, i) : 0;
        // U+0080 to U+009F are the C1 controls: a terminal takes U+009B as the start of an escape
        // sequence as it takes ESC [.
        const bool hidden = length != 0 && (Decode(text, i, length) <= 0x9F ||
                                            IsInvisibleCodePoint(Decode(text, i, length)));
        if (length == 0 || hidden) {
            for (std::size_t k = 0; k < std::max<std::size_t>(length, 1); ++k)
                AppendEscaped(&out, static_cast<std::uint8_t>(text[i + k]));
            i += std::max<std::size_t>(length, 1);
            continue;
        }
        out.append(text.substr(i, length));
        i += length;
    }
    return out;
}

}  // namespace

bool IsInvisibleCodePoint(char32_t codePoint) {
    // The last two code points of every plane are noncharacters.
    if ((codePoint & 0xFFFE) == 0xFFFE) return true;
    const auto after = std::upper_bound(
        std::begin(INVISIBLE), std::end(INVISIBLE), codePoint,
        [](char32_t value, const CodePointRange& range) { return value < range.first; });
    return after != std::begin(INVISIBLE) && codePoint <= std::prev(after)->last;
}

std::string PrintableText(std::string_view text) { return Printable(text, true); }

std::string PrintableLine(std::string_view text) { return Printable(text, false); }

}  // namespace platform
