#include "platform/base/utf16.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(AsciiCaseFolding, FoldsOnlyAToZ) {
    struct Row {
        std::u16string a, b;
        bool equal;
    };
    const Row rows[] = {
        {u"vid_1d7c&pid_02b4", u"VID_1D7C&PID_02B4", true},
        {u"abc", u"abcd", false},
        {u"\u00e9", u"\u00c9", false},  // letters outside ASCII must match exactly
        {u"[", u"{", false},            // 0x5B and 0x7B differ by the case bit but are no letters
        {u"", u"", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(platform::Utf16ToUtf8Lossy(row.a) + " / " + platform::Utf16ToUtf8Lossy(row.b));
        EXPECT_EQ(platform::EqualsIgnoringAsciiCase(row.a, row.b), row.equal);
    }
}

}  // namespace
