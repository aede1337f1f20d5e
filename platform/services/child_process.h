#pragma once
// A child process of the tool (Linux; on Windows the archive layer starts its children through
// Qt). It is started without a window in which a copy of the tool lives on: between its start
// and the program's, the child makes only system calls (no lock, no allocation, no wait), so a
// tool killed at any instant leaves no copy of itself holding the run's locks, sockets or
// folders; and it ends with the tool (a tool killed outright must not leave it writing into the
// user's folder).

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// How a child starts, beyond its command line.
struct ChildSetting {
    // The child's folder (a path the caller vouches for); empty: the tool's current directory.
    std::string workingFolder;
    // What the child creates is its owner's alone (umask 077), also when the user's umask would
    // take the owner's own bits.
    bool privateOutput = false;
    // With a value (bytes, 0: none of ours), a write that would make a file larger ends the child.
    std::uint64_t fileSizeLimit = 0;
};

// One child: its standard output and error go to one pipe that the tool reads, its standard
// input is empty, and it inherits no other descriptor of the tool's. The destructor ends and
// collects a child that still runs.
class ChildProcess {
  public:
    ChildProcess() = default;
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Starts `program` (an absolute path) with `arguments` (without the program's own name).
    // False when it could not be started (the program missing or not executable among them).
    bool Start(const std::string& program, const std::vector<std::string>& arguments,
               const ChildSetting& setting);

    // Waits at most `milliseconds` for the child's output or its end, and appends what it wrote
    // to *output. True once the child has ended and been collected.
    bool Wait(int milliseconds, std::string* output);

    // Ends the child at once (SIGKILL) and collects it, within a bound.
    void Kill();

    bool Ended() const { return ended; }
    // Whether it exited by itself rather than by a signal, and with which code.
    bool ExitedNormally() const { return exitedNormally; }
    int ExitCode() const { return exitCode; }

  private:
    bool Collect(bool block);
    void CloseAll();

    int pid = -1;
    int output = -1;  // the read end of the child's output
    int pidFd = -1;   // readable once the child has ended (-1: kernels before 5.3)
    bool ended = false;
    bool exitedNormally = false;
    int exitCode = -1;
};

}  // namespace platform
