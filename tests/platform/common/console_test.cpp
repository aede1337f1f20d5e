// The console prints share stdout's byte stream with the C library's printf: each case runs in
// a child whose stdout is a file, and the file's bytes are compared.

#include "platform/console.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cwchar>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include "tests/support/child_process.h"

namespace {

// Runs `prints` in a child with stdout redirected to a fresh file; returns the file's bytes.
// The child fails (exit 3) if stdout ended up wide oriented, which would drop later printf.
std::string CapturedStdout(const std::function<void()>& prints) {
    char path[] = "/tmp/px-console-XXXXXX";
    const int fd = ::mkstemp(path);
    EXPECT_GE(fd, 0);
    pxtest::Child child([&] {
        if (::dup2(fd, STDOUT_FILENO) < 0) return 2;
        prints();
        std::fflush(stdout);
        return std::fwide(stdout, 0) > 0 ? 3 : 0;
    });
    const pxtest::ChildResult result = child.Wait();
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.exitCode, 0);
    ::close(fd);
    std::ifstream file(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    ::unlink(path);
    return bytes;
}

struct ConsoleCase {
    const char* name;
    std::function<void()> prints;
    std::string expected;
};

TEST(Console, NarrowAndWidePrintsInterleaveInCallOrder) {
    const ConsoleCase cases[] = {
        {"narrow, wide, narrow",
         [] {
             ConsolePrintf("a");
             ConsoleWPrintf(u"b\n");
             ConsolePrintf("c%d\n", 7);
         },
         "ab\nc7\n"},
        {"wide message without line end, then a narrow print",
         [] {
             ConsoleWPrintf(u"Open device error: %d", 31);
             ConsolePrintf("Error: Device not found.\n");
         },
         "Open device error: 31Error: Device not found.\n"},
        {"the C library's printf between wide prints",
         [] {
             ConsoleWPrintf(u"Close device failed: %d", 128);
             std::printf("|");
             ConsoleWPrintf(u"Close device failed: %d\n", -1);
             std::puts("done");
         },
         "Close device failed: 128|Close device failed: -1\ndone\n"},
        {"a wait result of WAIT_FAILED prints as -1",
         [] { ConsoleWPrintf(u"Write device failed: %d", static_cast<int>(0xFFFFFFFFu)); },
         "Write device failed: -1"},
        {"wide text outside ASCII becomes UTF-8",
         [] { ConsoleWPrintf(u"Gr\u00f6\u00dfe \u20ac \U0001D11E %u\n", 5u); },
         "Gr\xc3\xb6\xc3\x9f"
         "e \xe2\x82\xac \xf0\x9d\x84\x9e 5\n"},
        {"an unpaired surrogate becomes U+FFFD and printing goes on",
         [] {
             const char16_t text[] = {u'x', 0xD800, u'y', 0xDC00, u'\n', 0};
             ConsoleWPrintf(text);
         },
         "x\xef\xbf\xbdy\xef\xbf\xbd\n"},
        {"%s in a wide format takes narrow UTF-8 text", [] { ConsoleWPrintf(u"[%s]", "\xc3\xa9"); },
         "[\xc3\xa9]"},
    };
    for (const ConsoleCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CapturedStdout(c.prints), c.expected);
    }
}

}  // namespace
