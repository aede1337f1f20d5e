// Console control events: caught and noted once. Each case runs in a child process, as the
// handlers and the noted signal belong to the whole process.
#include "platform/console_control.h"

#include <gtest/gtest.h>
#include <signal.h>

#include "tests/support/child_process.h"

namespace {

TEST(ConsoleControl, EachEventIsNotedOnceAndTheFirstOneStays) {
    struct Case {
        int first;
        int second;
    };
    const Case cases[] = {{SIGINT, SIGTERM}, {SIGTERM, SIGHUP}, {SIGHUP, SIGINT}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.first);
        pxtest::Child child([&] {
            if (!platform::CatchConsoleControlEvents()) return 10;
            if (platform::ConsoleControlSignal() != 0) return 11;
            raise(c.first);
            raise(c.second);
            return platform::ConsoleControlSignal() == c.first ? 0 : 13;
        });
        ASSERT_TRUE(child.Started());
        const pxtest::ChildResult result = child.Wait();
        EXPECT_TRUE(result.exited) << "ended by signal " << result.signal;
        EXPECT_EQ(result.exitCode, 0);
    }
}

}  // namespace
