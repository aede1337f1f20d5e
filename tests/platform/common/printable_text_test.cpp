// Outside text made safe to print on one line.

#include "platform/printable_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(PrintableText, EscapesControlsAndBrokenUtf8AndKeepsTheRest) {
    struct Row {
        const char* label;
        std::string text;
        std::string expected;
    };
    const Row rows[] = {
        {"plain ASCII", "k31a-0042 \\\\?\\usb#x&y", "k31a-0042 \\\\?\\usb#x&y"},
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
        {"empty", "", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        EXPECT_EQ(platform::PrintableText(row.text), row.expected);
    }
}

}  // namespace
