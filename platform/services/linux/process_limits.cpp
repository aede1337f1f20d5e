/*
 * Raises the soft open-file limit toward a minimum as far as the hard limit allows, and reports
 * the limit in force as a 32-bit count.
 */
#include "platform/services/process_limits.h"

#include <sys/resource.h>

namespace platform {

bool EnsureOpenFileLimit(std::uint32_t minimum, std::uint32_t* limit) {
    struct rlimit files {};
    if (::getrlimit(RLIMIT_NOFILE, &files) != 0) {
        *limit = 0;
        return false;
    }
    // The soft limit may be raised up to the hard one without any privilege.
    if (files.rlim_cur != RLIM_INFINITY && files.rlim_cur < minimum) {
        // Soft 1024, hard 4096, minimum 8192: the soft limit is raised to 4096, which stays short,
        // so the result is false.
        const rlim_t wanted =
            files.rlim_max == RLIM_INFINITY || files.rlim_max >= minimum ? minimum : files.rlim_max;
        struct rlimit raised = files;
        raised.rlim_cur = wanted;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) files = raised;
    }
    const bool enough = files.rlim_cur == RLIM_INFINITY || files.rlim_cur >= minimum;
    *limit = files.rlim_cur == RLIM_INFINITY || files.rlim_cur > UINT32_MAX
                 ? UINT32_MAX
                 : static_cast<std::uint32_t>(files.rlim_cur);
    return enough;
}

}  // namespace platform
