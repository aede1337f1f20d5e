#pragma once
// Runs a function in a forked child and waits for it with a bound, for tests that need a second
// real process (shared stdout bytes, a mutex held across processes, a holder that is killed), or
// for what must not touch the test process (a lowered file size limit, a private mount, a signal
// that would kill it).

#include <chrono>
#include <functional>
#include <string>

namespace pxtest {

struct ChildResult {
    bool exited = false;  // exited normally (not signalled, not timed out)
    int exitCode = -1;
    int signal = 0;  // the signal that ended it, if any
    bool coreDumped = false;
    bool timedOut = false;

    std::string Describe() const;
};

class Child {
  public:
    // Forks; the child runs `body` and leaves with its result through _exit (no atexit handlers,
    // no test framework teardown in the child).
    explicit Child(const std::function<int()>& body);
    ~Child();  // kills and reaps a child that is still running
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    int Pid() const { return pid; }
    bool Started() const { return pid > 0; }
    void Kill(int signal);
    // Waits at most `bound` for the child to end; a child still running then is killed.
    ChildResult Wait(std::chrono::milliseconds bound = std::chrono::seconds(20));

  private:
    int pid = -1;
    bool reaped = false;
};

// A one-shot signal between processes over a pipe: one side Notify()s, the other Await()s with
// a bound. Both ends close on exec.
class PipeSignal {
  public:
    PipeSignal();
    ~PipeSignal();
    PipeSignal(const PipeSignal&) = delete;
    PipeSignal& operator=(const PipeSignal&) = delete;

    void Notify(int times = 1);  // writes one byte per waiter to release
    // Consumes one byte; false when none came within the bound.
    bool Await(std::chrono::milliseconds bound = std::chrono::seconds(20));

  private:
    int fds[2] = {-1, -1};
};

// Runs `body` in a child and waits for it as Child::Wait does.
ChildResult RunInChild(const std::function<int()>& body);

}  // namespace pxtest
