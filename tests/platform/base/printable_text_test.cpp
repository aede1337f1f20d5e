// Outside text made safe to print on one line.

#include "platform/base/printable_text.h"

#include <gtest/gtest.h>

#include <QChar>
#include <string>

namespace {

TEST(PrintableText, EscapesControlsAndBrokenUtf8AndKeepsTheRest) {
    struct Row {
        const char* label;
        std::string text;
        std::string expected;
    };
    const Row rows[] = {
        {"plain ASCII", "k31a-0042 usb#x&y", "k31a-0042 usb#x&y"},
        // A backslash is doubled, so that text holding "\x1b" cannot pass for an escaped ESC.
        {"backslash", "a\\b \\x1b", "a\\\\b \\\\x1b"},
        {"line breaks", "a\nb\r\n", "a\\x0ab\\x0d\\x0a"},
        {"terminal controls", "\x1b[31mred\x07\b\x7f", "\\x1b[31mred\\x07\\x08\\x7f"},
        {"tab and NUL", std::string("a\tb\0c", 5), "a\\x09b\\x00c"},
        {"UTF-8 of other scripts", "\xce\xa9 \xe6\xb8\xac \xf0\x9f\x94\x8c",
         "\xce\xa9 \xe6\xb8\xac \xf0\x9f\x94\x8c"},
        // U+0080 to U+009F, the last of them too; U+00A0 is printable.
        {"C1 controls",
         "a\xc2\x9b"
         "2Jb\xc2\x85\xc2\x80\xc2\x9f\xc2\xa0",
         "a\\xc2\\x9b2Jb\\xc2\\x85\\xc2\\x80\\xc2\\x9f\xc2\xa0"},
        {"stray bytes", "\xff\x80x\xc3", "\\xff\\x80x\\xc3"},
        {"overlong and surrogate forms", "\xc0\xaf\xed\xa0\x80", "\\xc0\\xaf\\xed\\xa0\\x80"},
        // "/" in three and four bytes: a decoder that takes these lets a hidden "/" through.
        {"overlong three- and four-byte forms", "\xe0\x80\xaf\xf0\x80\x80\xaf",
         "\\xe0\\x80\\xaf\\xf0\\x80\\x80\\xaf"},
        {"beyond U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
        // What the user sees must be what the text holds: no reordering, nothing invisible.
        {"right-to-left override and zero width space",
         "1-1\xe2\x80\xae"
         "2\xe2\x80\x8b",
         "1-1\\xe2\\x80\\xae2\\xe2\\x80\\x8b"},
        {"line and paragraph separators",
         "a\xe2\x80\xa8"
         "b\xe2\x80\xa9",
         "a\\xe2\\x80\\xa8b\\xe2\\x80\\xa9"},
        {"byte order mark, soft hyphen, tag", "\xef\xbb\xbf\xc2\xad\xf3\xa0\x80\x81",
         "\\xef\\xbb\\xbf\\xc2\\xad\\xf3\\xa0\\x80\\x81"},
        {"variation selector, private use, noncharacter", "\xef\xb8\x8f\xee\x80\x80\xef\xbf\xbe",
         "\\xef\\xb8\\x8f\\xee\\x80\\x80\\xef\\xbf\\xbe"},
        // Visible neighbours of the escaped ranges pass.
        {"visible neighbours", "\xe2\x80\x90\xe2\x80\xb0\xef\xbf\xbd",
         "\xe2\x80\x90\xe2\x80\xb0\xef\xbf\xbd"},
        {"empty", "", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        EXPECT_EQ(platform::PrintableText(row.text), row.expected);
    }
}

// A line the program made keeps its backslashes (device paths are full of them); everything
// else is escaped as in outside text.
TEST(PrintableText, ALineKeepsItsBackslashes) {
    EXPECT_EQ(platform::PrintableLine("opened \\\\?\\usb#x: \x1b\xe2\x80\xae"),
              "opened \\\\?\\usb#x: \\x1b\\xe2\\x80\\xae");
}

// Every code point that Qt's Unicode tables call a format character, a line or paragraph
// separator or private use is escaped; the controls are escaped besides.
TEST(PrintableText, EscapesEveryFormatSeparatorAndPrivateUseCharacterQtKnows) {
    int checked = 0;
    for (char32_t codePoint = 0xA0; codePoint <= 0x10FFFF; ++codePoint) {
        if (codePoint >= 0xD800 && codePoint <= 0xDFFF) continue;
        const QChar::Category category = QChar::category(static_cast<uint>(codePoint));
        if (category != QChar::Other_Format && category != QChar::Separator_Line &&
            category != QChar::Separator_Paragraph && category != QChar::Other_PrivateUse)
            continue;
        ++checked;
        EXPECT_TRUE(platform::IsInvisibleCodePoint(codePoint)) << std::hex << codePoint;
    }
    EXPECT_GT(checked, 100000);  // the private use planes alone
    // Letters, digits, punctuation and symbols of several scripts stay.
    for (char32_t visible : {U'a', U'\u00e9', U'\u03a9', U'\u6e2c', U'\u2010', U'\U0001F50C'})
        EXPECT_FALSE(platform::IsInvisibleCodePoint(visible)) << std::hex << visible;
}

}  // namespace
