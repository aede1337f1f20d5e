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
    pid_ = ::fork();
    if (pid_ == 0) {
        const int code = body();
        std::fflush(nullptr);
        ::_exit(code);
    }
}

Child::~Child() {
    if (pid_ > 0 && !reaped_) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

void Child::Kill(int signal) {
    if (pid_ > 0 && !reaped_) ::kill(pid_, signal);
}

ChildResult Child::Wait(std::chrono::milliseconds bound) {
    ChildResult result;
    if (pid_ <= 0 || reaped_) return result;
    const auto deadline = std::chrono::steady_clock::now() + bound;
    int status = 0;
    for (;;) {
        const pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_) break;
        if (std::chrono::steady_clock::now() >= deadline) {
            result.timedOut = true;
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    reaped_ = true;
    if (!result.timedOut && WIFEXITED(status)) {
        result.exited = true;
        result.exitCode = WEXITSTATUS(status);
    }
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    return result;
}

PipeSignal::PipeSignal() {
    if (::pipe2(fds_, O_CLOEXEC) != 0) fds_[0] = fds_[1] = -1;
}

PipeSignal::~PipeSignal() {
    for (int fd : fds_)
        if (fd >= 0) ::close(fd);
}

void PipeSignal::Notify(int times) {
    const char byte = 1;
    for (int i = 0; i < times; ++i)
        if (fds_[1] >= 0) (void)!::write(fds_[1], &byte, 1);
}

bool PipeSignal::Await(std::chrono::milliseconds bound) {
    struct pollfd entry {
        fds_[0], POLLIN, 0
    };
    if (::poll(&entry, 1, static_cast<int>(bound.count())) != 1) return false;
    char byte = 0;
    return ::read(fds_[0], &byte, 1) == 1;
}

ChildResult RunInChild(const std::function<int()>& body) {
    Child child(body);
    return child.Wait();
}

}  // namespace pxtest
