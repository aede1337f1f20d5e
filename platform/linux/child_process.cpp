#include "platform/child_process.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace platform {
namespace {

// Close-on-exec rather than closed: the process library's own pipe that reports a failed exec
// must stay open until the exec.
void KeepDescriptorsFromProgram() {
    if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
    // Kernels before 5.11: each descriptor up to the limit.
    struct rlimit limit {};
    const rlim_t last = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                            ? limit.rlim_cur
                            : 65536;
    for (rlim_t fd = 3; fd < last; ++fd) {
        const int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
        if (flags >= 0) ::fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
    }
}

}  // namespace

void PrepareChildProcess(std::int64_t parentPid, bool privateOutput, std::uint64_t fileSizeLimit) {
    if (privateOutput) ::umask(077);
    if (fileSizeLimit != 0) {
        const struct rlimit files { fileSizeLimit, fileSizeLimit };
        ::setrlimit(RLIMIT_FSIZE, &files);
    }
    KeepDescriptorsFromProgram();
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent may have died before the line above: then the child has been handed to
    // another process already and no signal will come.
    if (::getppid() != static_cast<pid_t>(parentPid)) ::_exit(127);
}

}  // namespace platform
