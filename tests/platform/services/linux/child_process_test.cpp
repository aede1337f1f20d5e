// The platform's child process: what the child gets (streams, folder, umask, file-size limit,
// signals, descriptors) and how it ends, with /bin/sh as the child.
#include "platform/services/child_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/support/ordinary_user.h"
#include "tests/support/temp_dir.h"
#include "tests/support/time_slack.h"

namespace {

constexpr int WAIT_MS = 10000;

struct Outcome {
    bool started = false;
    bool ended = false;
    bool exitedNormally = false;
    int exitCode = -1;
    std::string output;
};

Outcome RunShell(const std::string& script, const platform::ChildSetting& setting = {}) {
    Outcome outcome;
    platform::ChildProcess child;
    outcome.started = child.Start("/bin/sh", {"-c", script}, setting);
    if (!outcome.started) return outcome;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(WAIT_MS);
    while (!child.Wait(50, &outcome.output) && std::chrono::steady_clock::now() < until) {
    }
    outcome.ended = child.Ended();
    outcome.exitedNormally = child.ExitedNormally();
    outcome.exitCode = child.ExitCode();
    return outcome;
}

TEST(ChildProcess, MergesItsStreamsAndReportsItsEnd) {
    struct Case {
        const char* script;
        bool exitedNormally;
        int exitCode;
        std::string output;
    };
    const Case cases[] = {
        {"echo out; echo err >&2; exit 0", true, 0, "out\nerr\n"},
        {"exit 3", true, 3, ""},
        // Its standard input is empty: a question gets no answer and ends it.
        {"read answer; status=$?; echo \"[$answer]\"; exit $status", true, 1, "[]\n"},
        {"kill -KILL $$", false, -1, ""},
        // More than a pipe holds: read as it comes, or the child would stall.
        {"head -c 300000 /dev/zero | tr '\\0' x", true, 0, std::string(300000, 'x')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        const Outcome outcome = RunShell(c.script);
        ASSERT_TRUE(outcome.started);
        EXPECT_TRUE(outcome.ended);
        EXPECT_EQ(outcome.exitedNormally, c.exitedNormally);
        EXPECT_EQ(outcome.exitCode, c.exitCode);
        EXPECT_EQ(outcome.output, c.output);
    }
}

TEST(ChildProcess, AProgramThatCannotRunIsNotStarted) {
    pxtest::TempDir dir;
    ASSERT_TRUE(dir.Made()) << dir.Error();
    const std::string notExecutable = dir.Path().string() + "/7zz";
    const int fd = ::open(notExecutable.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "#!/bin/sh\n", 10), 10);
    ::close(fd);
    for (const std::string& program :
         {dir.Path().string() + "/missing", notExecutable, dir.Path().string()}) {
        SCOPED_TRACE(program);
        platform::ChildProcess child;
        EXPECT_FALSE(child.Start(program, {}, {}));
    }
    platform::ChildSetting nowhere;
    nowhere.workingFolder = dir.Path().string() + "/missing";
    platform::ChildProcess child;
    EXPECT_FALSE(child.Start("/bin/sh", {"-c", "exit 0"}, nowhere));
}

// What the child makes in `folder` under a umask that takes the owner's own bits, and a write past
// its file-size limit: "" when all was as it should be, else what was not.
std::string FolderUmaskAndLimit(const std::string& folder) {
    platform::ChildSetting setting;
    setting.workingFolder = folder;
    setting.privateOutput = true;
    setting.fileSizeLimit = 4096;
    const mode_t before = ::umask(0222);
    const Outcome outcome =
        RunShell("pwd; umask; mkdir made && echo small > made/file && ulimit -f", setting);
    // A write past the limit ends the writer (SIGXFSZ), and the file stops at the limit.
    const Outcome tooLarge = RunShell("head -c 10000 /dev/zero > big", setting);
    ::umask(before);
    // ulimit -f counts blocks of 512 bytes.
    if (!outcome.exitedNormally || outcome.output != folder + "\n0077\n8\n")
        return "the child saw: " + outcome.output;
    struct stat made {};
    if (::stat((folder + "/made/file").c_str(), &made) != 0 || (made.st_mode & 0777) != 0600)
        return "made/file is not the owner's alone";
    struct stat big {};
    if (!tooLarge.ended || ::stat((folder + "/big").c_str(), &big) != 0 || big.st_size != 4096)
        return "the file-size limit did not hold";
    return {};
}

TEST(ChildProcess, RunsInItsFolderWithItsUmaskAndFileSizeLimit) {
    pxtest::TempDir dir;
    ASSERT_TRUE(dir.Made()) << dir.Error();
    EXPECT_EQ(FolderUmaskAndLimit(dir.Path().string()), "");
}

TEST(ChildProcess, RunsInItsFolderWithItsUmaskAndFileSizeLimitAsAnOrdinaryUser) {
    pxtest::TempDir dir;
    ASSERT_TRUE(dir.Made()) << dir.Error();
    ASSERT_TRUE(pxtest::GiveToOrdinaryUser(dir.Path().string()));
    const std::string folder = dir.Path().string();
    EXPECT_EQ(pxtest::AsOrdinaryUser([&folder] { return FolderUmaskAndLimit(folder); }), "");
}

bool caughtSignal = false;
void Catch(int) { caughtSignal = true; }

// The tool's handlers would run in the tool's memory: the child takes the default action.
// A descriptor the tool left open to programs is not the child's either.
TEST(ChildProcess, GetsNoHandlerAndNoDescriptorOfTheTool) {
    struct sigaction catchIt {};
    catchIt.sa_handler = Catch;
    struct sigaction old {};
    ASSERT_EQ(::sigaction(SIGTERM, &catchIt, &old), 0);
    const int inherited = ::open("/dev/null", O_RDONLY);  // without close-on-exec
    ASSERT_GE(inherited, 3);
    const Outcome outcome = RunShell("ls /proc/self/fd | wc -l; kill -TERM $$; echo survived");
    ::close(inherited);
    ::sigaction(SIGTERM, &old, nullptr);
    EXPECT_FALSE(caughtSignal);
    EXPECT_FALSE(outcome.exitedNormally);
    // 0, 1, 2, and the one `ls` opens to list them.
    EXPECT_EQ(outcome.output, "4\n");
}

// A tool started with SIGXFSZ ignored (by whatever started it) still has the file-size limit end
// the child, rather than leave it writing on after a failed write.
TEST(ChildProcess, TheFileSizeLimitEndsItWhateverTheToolIgnores) {
    pxtest::TempDir dir;
    ASSERT_TRUE(dir.Made()) << dir.Error();
    platform::ChildSetting setting;
    setting.workingFolder = dir.Path().string();
    setting.fileSizeLimit = 4096;
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction old {};
    ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &old), 0);
    const Outcome outcome =
        RunShell("exec 2>/dev/null; head -c 10000 /dev/zero > big; echo $?", setting);
    ::sigaction(SIGXFSZ, &old, nullptr);
    EXPECT_EQ(outcome.output, std::to_string(128 + SIGXFSZ) + "\n");
}

TEST(ChildProcess, KillEndsItWithinItsBound) {
    platform::ChildProcess child;
    ASSERT_TRUE(child.Start("/bin/sh", {"-c", "sleep 600"}, {}));
    std::string output;
    EXPECT_FALSE(child.Wait(20, &output));
    const auto start = std::chrono::steady_clock::now();
    child.Kill();
    EXPECT_TRUE(child.Ended());
    EXPECT_FALSE(child.ExitedNormally());
    EXPECT_LT(std::chrono::steady_clock::now() - start, pxtest::WithSlack(std::chrono::seconds(2)));
}

}  // namespace
