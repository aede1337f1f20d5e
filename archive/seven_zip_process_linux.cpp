// The one file of the archive layer that speaks to the system directly: Qt has no call that
// ties a child's life to its parent's.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "archive/seven_zip_process.h"

void SevenZipProcess::setupChildProcess() {
    if (privateOutput) umask(077);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent may have died before the line above: then the child has been handed to
    // another process already and no signal will come.
    if (getppid() != static_cast<pid_t>(parentPid)) {
        _exit(127);
    }
}
