#pragma once
// What a child process of the tool gets between fork and exec, where the system has such a
// moment (Linux); nothing on Windows. Only async-signal-safe calls: the child of a threaded
// process may do nothing else there.

#include <cstdint>

namespace platform {

// Ties the child's life to the parent `parentPid` (a tool killed outright must not leave it
// writing into the user's folder; a child whose parent is already gone ends at once), keeps
// every descriptor beyond standard input, output and error from the program it runs, and, with
// `privateOutput`, makes what it creates its owner's alone (umask 077), also when the user's
// umask would take the owner's own bits; with `fileSizeLimit` (bytes, 0: none of ours), a write
// that would make a file larger ends the child.
void PrepareChildProcess(std::int64_t parentPid, bool privateOutput, std::uint64_t fileSizeLimit);

}  // namespace platform
