#pragma once
// The limits of the process that a run must have room within.

#include <cstdint>

namespace platform {

// Makes room for at least `minimum` open files at once, raising the process's own limit as far
// as the system lets it. False when the limit stays below `minimum`; *limit is the limit then
// in force. Always true on Windows, which has no such limit for the handles the run needs.
bool EnsureOpenFileLimit(std::uint32_t minimum, std::uint32_t* limit);

}  // namespace platform
