/*
 * Wraps fork and waitpid for tests: Child forks when constructed and runs the body in the child,
 * Wait polls every 2 ms until a deadline and kills the child past it, and the destructor kills and
 * reaps whatever Wait left. PipeSignal moves single bytes through a close-on-exec pipe so that one
 * process can release another; RunInChild combines Child and Wait.
 */
#include "tests/support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

namespace pxtest {

std::string ChildResult::Describe() const {
    if (timedOut) return "still running at the bound, killed";
    if (exited) return "exited with " + std::to_string(exitCode);
    return "killed by signal " + std::to_string(signal);
}

Child::Child(const std::function<int()>& body) {
    // Buffered output would otherwise be written twice, once by each process.
    std::fflush(nullptr);
    // If fork fails, pid stays negative: Started() is false and Wait returns a default result.
    pid = ::fork();
    if (pid == 0) {
        const int code = body();
        // _exit runs no stdio flushing, so the child's own buffered output is written here.
        std::fflush(nullptr);
        ::_exit(code);
    }
}

Child::~Child() {
    if (pid > 0 && !reaped) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
}

void Child::Kill(int signal) {
    if (pid > 0 && !reaped) ::kill(pid, signal);
}

ChildResult Child::Wait(std::chrono::milliseconds bound) {
    ChildResult result;
    if (pid <= 0 || reaped) return result;
    const auto deadline = std::chrono::steady_clock::now() + bound;
    int status = 0;
    for (;;) {
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) break;
        if (std::chrono::steady_clock::now() >= deadline) {
            result.timedOut = true;
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    reaped = true;
    // A timed-out child ends by SIGKILL, so exited stays false and the signal branch below records
    // the signal.
    if (!result.timedOut && WIFEXITED(status)) {
        result.exited = true;
        result.exitCode = WEXITSTATUS(status);
    }
    if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
        result.coreDumped = WCOREDUMP(status);
    }
    return result;
}

PipeSignal::PipeSignal() {
    // On failure both ends stay -1: Notify writes nothing, and Await's poll ignores the negative
    // descriptor and returns false once the bound runs out.
    if (::pipe2(fds, O_CLOEXEC) != 0) fds[0] = fds[1] = -1;
}

PipeSignal::~PipeSignal() {
    for (int fd : fds)
        if (fd >= 0) ::close(fd);
}

void PipeSignal::Notify(int times) {
    const char byte = 1;
    for (int i = 0; i < times; ++i)
        if (fds[1] >= 0) (void)!::write(fds[1], &byte, 1);
}

bool PipeSignal::Await(std::chrono::milliseconds bound) {
    struct pollfd entry {
        fds[0], POLLIN, 0
    };
    if (::poll(&entry, 1, static_cast<int>(bound.count())) != 1) return false;
    char byte = 0;
    // Only one byte is read per call, so Notify(n) releases n separate Await calls.
    return ::read(fds[0], &byte, 1) == 1;
}

ChildResult RunInChild(const std::function<int()>& body) {
    Child child(body);
    return child.Wait();
}

}  // namespace pxtest
