/*
 * Reports the open-file limit as UINT32_MAX and succeeds whatever minimum is asked.
 */
#include "platform/services/process_limits.h"

namespace platform {

bool EnsureOpenFileLimit(std::uint32_t /*minimum*/, std::uint32_t* limit) {
    *limit = UINT32_MAX;
    return true;
}

}  // namespace platform
