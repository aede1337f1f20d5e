#pragma once
// Runs a piece of a test in a forked child, for what must not touch the test process: a
// lowered file size limit, a private mount, or a signal that would kill it.

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace pxtest {

struct ChildOutcome {
    bool exited = false;
    int code = -1;   // the exit code when exited
    int signal = 0;  // the signal that ended it otherwise

    std::string Describe() const {
        return exited ? "exited with " + std::to_string(code)
                      : "killed by signal " + std::to_string(signal);
    }
};

template <typename Body>
ChildOutcome RunInChild(Body body) {
    ChildOutcome outcome;
    const pid_t pid = ::fork();
    if (pid < 0) return outcome;
    if (pid == 0) ::_exit(body());
    int status = 0;
    pid_t waited;
    do {
        waited = ::waitpid(pid, &status, 0);
    } while (waited < 0 && errno == EINTR);
    if (waited != pid) return outcome;
    outcome.exited = WIFEXITED(status);
    outcome.code = outcome.exited ? WEXITSTATUS(status) : -1;
    outcome.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    return outcome;
}

}  // namespace pxtest
