#include "platform/child_process.h"

namespace platform {

// Windows has no moment between fork and exec, and ends no child with its parent by itself (a
// job object would be the way there); its handles are not inherited unless asked for.
void PrepareChildProcess(std::int64_t /*parentPid*/, bool /*privateOutput*/,
                         std::uint64_t /*fileSizeLimit*/) {}

}  // namespace platform
