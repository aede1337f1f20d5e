// Console control events: caught and noted once. Each case runs in a child process, as the
// handlers and the noted signal belong to the whole process.
#include "platform/console_control.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace {

TEST(ConsoleControl, EachEventIsNotedOnceAndTheFirstOneStays) {
    struct Case {
        int first;
        int second;
    };
    const Case cases[] = {{SIGINT, SIGTERM},
                          {SIGTERM, SIGHUP},
                          {SIGHUP, SIGINT},
                          {SIGPIPE, SIGQUIT},
                          {SIGQUIT, SIGINT}};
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

// After its cleanup the process ends by the event that came, as a shell expects of a program
// that a signal stopped, and without a core dump for SIGQUIT; with no event it goes on.
TEST(ConsoleControl, TheProcessEndsByTheEventThatCame) {
    pxtest::TempDir scratch;
    ASSERT_TRUE(scratch.Made()) << scratch.Error();
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGQUIT}) {
        SCOPED_TRACE(signal);
        pxtest::Child child([&] {
            // Where a core could be written, it would be, and into a folder of the test's own.
            struct rlimit core {};
            ::getrlimit(RLIMIT_CORE, &core);
            core.rlim_cur = core.rlim_max;
            ::setrlimit(RLIMIT_CORE, &core);
            if (::chdir(scratch.Path().c_str()) != 0) return 9;
            if (!platform::CatchConsoleControlEvents()) return 10;
            raise(signal);
            platform::EndByConsoleControlEvent();
            return 11;
        });
        ASSERT_TRUE(child.Started());
        const pxtest::ChildResult result = child.Wait();
        EXPECT_EQ(result.signal, signal) << result.Describe();
        EXPECT_FALSE(result.coreDumped);
        EXPECT_TRUE(scratch.Entries().empty());
    }
    pxtest::Child calm([] {
        platform::EndByConsoleControlEvent();
        return 0;
    });
    ASSERT_TRUE(calm.Started());
    EXPECT_TRUE(calm.Wait().exited);
}

}  // namespace
