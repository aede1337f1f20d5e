#include "platform/services/child_process.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

extern char** environ;

// The child is started with vfork: it shares the tool's memory and the tool is held until the
// child's exec, so no copy of the tool ever runs on its own. posix_spawn does the same, but it
// cannot set the child's file-size limit, umask or death signal; a helper program that set them
// would cost a second exec for every run. So the child side below does what posix_spawn's does,
// plus those three, and, like it, makes raw system calls only: no libc state, no lock, no
// allocation, no signal handler of the tool's (all signals are blocked across the vfork and the
// child puts every caught one back to its default before it unblocks them).

namespace platform {
namespace {

constexpr int REAP_MS = 5000;
constexpr std::size_t READ_CHUNK = 65536;

// The kernel's own sigaction, as rt_sigaction takes it (not libc's, which a sanitizer may wrap).
struct KernelSigaction {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    unsigned long mask;
};
constexpr int KERNEL_SIGNALS = 64;

// Everything the child needs, made before the vfork.
struct SpawnPlan {
    const char* program = nullptr;
    char* const* argv = nullptr;
    int input = -1;   // /dev/null
    int output = -1;  // the pipe's write end
    int folder = -1;  // the working folder, or -1
    bool privateOutput = false;
    std::uint64_t fileSizeLimit = 0;
    pid_t parent = 0;
    sigset_t parentMask{};
    // Written by the child when it could not run the program (the memory is shared until then).
    volatile int execError = 0;
};

[[noreturn]] void Fail(SpawnPlan* plan, int error) {
    plan->execError = error != 0 ? error : EINVAL;
    ::syscall(SYS_exit, 127);
    __builtin_unreachable();
}

// Makes `fd` the child's descriptor `target`, kept across the exec.
bool MoveTo(int fd, int target) {
    if (fd == target) return ::syscall(SYS_fcntl, fd, F_SETFD, 0) == 0;
    return ::syscall(SYS_dup2, fd, target) == target;
}

// Runs in the vfork child: system calls only.
[[noreturn]] void ChildSide(SpawnPlan* plan) {
    // The tool's handlers would run in the tool's memory: the child's signals go back to their
    // defaults before it takes any. The file-size limit's signal does so even where it was
    // ignored: then a write past the limit would only fail, and the child go on.
    for (int sig = 1; sig <= KERNEL_SIGNALS; ++sig) {
        KernelSigaction old{};
        if (::syscall(SYS_rt_sigaction, sig, nullptr, &old, sizeof(unsigned long)) != 0) continue;
        if (old.handler == SIG_DFL || (old.handler == SIG_IGN && sig != SIGXFSZ)) continue;
        KernelSigaction reset{};
        reset.handler = SIG_DFL;
        ::syscall(SYS_rt_sigaction, sig, &reset, nullptr, sizeof(unsigned long));
    }
    if (!MoveTo(plan->input, 0) || !MoveTo(plan->output, 1) || !MoveTo(plan->output, 2))
        Fail(plan, errno);
    if (plan->folder >= 0 && ::syscall(SYS_fchdir, plan->folder) != 0) Fail(plan, errno);
    if (plan->privateOutput) ::syscall(SYS_umask, 077);
    if (plan->fileSizeLimit != 0) {
        const struct rlimit files { plan->fileSizeLimit, plan->fileSizeLimit };
        if (::syscall(SYS_prlimit64, 0, RLIMIT_FSIZE, &files, nullptr) != 0) Fail(plan, errno);
    }
    // Close-on-exec rather than closed, as posix_spawn leaves them; kernels before 5.11 lack
    // the call, and there the tool's own descriptors are close-on-exec already.
    ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
    ::syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
    // The tool may have died before the line above: then no signal will come.
    if (::syscall(SYS_getppid) != plan->parent) ::syscall(SYS_exit, 127);
    ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &plan->parentMask, nullptr, sizeof(unsigned long));
    ::syscall(SYS_execve, plan->program, plan->argv, environ);
    Fail(plan, errno);
}

// Only the plan lives across the vfork, so nothing of the caller's can be clobbered by the child.
__attribute__((noinline)) pid_t SpawnWith(SpawnPlan* plan) {
    const pid_t child = ::vfork();
    if (child == 0) ChildSide(plan);
    return child;
}

int RemainingMs(std::chrono::steady_clock::time_point until) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace

ChildProcess::~ChildProcess() {
    if (pid > 0 && !ended) Kill();
    CloseAll();
}

void ChildProcess::CloseAll() {
    for (int* fd : {&output, &pidFd}) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
    }
}

bool ChildProcess::Start(const std::string& program, const std::vector<std::string>& arguments,
                         const ChildSetting& setting) {
    if (pid > 0 || program.empty()) return false;
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    int pipeEnds[2] = {-1, -1};
    if (::pipe2(pipeEnds, O_CLOEXEC) != 0) return false;
    const int input = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int folder = setting.workingFolder.empty() ? -1
                                                     : ::open(setting.workingFolder.c_str(),
                                                              O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const auto closeStartFiles = [&] {
        for (const int fd : {pipeEnds[1], input, folder})
            if (fd >= 0) ::close(fd);
    };
    if (input < 0 || (!setting.workingFolder.empty() && folder < 0)) {
        closeStartFiles();
        ::close(pipeEnds[0]);
        return false;
    }

    SpawnPlan plan;
    plan.program = program.c_str();
    plan.argv = argv.data();
    plan.input = input;
    plan.output = pipeEnds[1];
    plan.folder = folder;
    plan.privateOutput = setting.privateOutput;
    plan.fileSizeLimit = setting.fileSizeLimit;
    plan.parent = ::getpid();

    sigset_t all;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, &plan.parentMask);
    const pid_t child = SpawnWith(&plan);
    ::pthread_sigmask(SIG_SETMASK, &plan.parentMask, nullptr);
    closeStartFiles();

    if (child < 0) {
        ::close(pipeEnds[0]);
        return false;
    }
    pid = child;
    output = pipeEnds[0];
    if (plan.execError != 0) {
        // The child has exited already (the vfork held us until then).
        Collect(true);
        CloseAll();
        return false;
    }
    const long fd = ::syscall(SYS_pidfd_open, child, 0);
    pidFd = fd >= 0 ? static_cast<int>(fd) : -1;
    if (pidFd >= 0) ::fcntl(pidFd, F_SETFD, FD_CLOEXEC);
    return true;
}

bool ChildProcess::Collect(bool block) {
    if (ended || pid <= 0) return ended;
    int status = 0;
    pid_t got;
    do {
        got = ::waitpid(pid, &status, block ? 0 : WNOHANG);
    } while (got < 0 && errno == EINTR);
    if (got != pid) return false;
    ended = true;
    exitedNormally = WIFEXITED(status);
    exitCode = exitedNormally ? WEXITSTATUS(status) : -1;
    return true;
}

bool ChildProcess::Wait(int milliseconds, std::string* text) {
    if (pid <= 0) return false;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    char buffer[READ_CHUNK];
    while (!ended) {
        const int left = RemainingMs(until);
        struct pollfd fds[2] = {};
        nfds_t count = 0;
        if (output >= 0) fds[count++] = {output, POLLIN, 0};
        if (pidFd >= 0) fds[count++] = {pidFd, POLLIN, 0};
        // Without a descriptor for the child's end, it is looked at every millisecond.
        const int slice = pidFd >= 0 ? left : std::min(left, 1);
        if (count > 0) {
            ::poll(fds, count, slice);
        } else if (slice > 0) {
            const struct timespec pause { 0, 1000000 };
            ::nanosleep(&pause, nullptr);
        }
        if (output >= 0 && fds[0].revents != 0) {
            const ssize_t got = ::read(output, buffer, sizeof buffer);
            if (got > 0) {
                text->append(buffer, static_cast<std::size_t>(got));
            } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
                // Every writer is gone: what is left to wait for is the child's end.
                ::close(output);
                output = -1;
            }
        }
        if (Collect(false) || left == 0) break;
    }
    if (ended && output >= 0) {
        // What it wrote last, up to its end.
        ::fcntl(output, F_SETFL, O_NONBLOCK);
        ssize_t got;
        while ((got = ::read(output, buffer, sizeof buffer)) > 0)
            text->append(buffer, static_cast<std::size_t>(got));
    }
    return ended;
}

void ChildProcess::Kill() {
    if (pid <= 0 || ended) return;
    ::kill(pid, SIGKILL);
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(REAP_MS);
    while (!Collect(false) && RemainingMs(until) > 0) {
        if (pidFd >= 0) {
            struct pollfd end = {pidFd, POLLIN, 0};
            ::poll(&end, 1, RemainingMs(until));
        } else {
            const struct timespec pause { 0, 1000000 };
            ::nanosleep(&pause, nullptr);
        }
    }
}

}  // namespace platform
