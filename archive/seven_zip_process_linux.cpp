// The one file of the archive layer that speaks to the system directly: Qt has no call that
// ties a child's life to its parent's.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "archive/seven_zip_process.h"

void SevenZipProcess::setupChildProcess() {
    // What 7-Zip makes is the run's alone until the run takes the result out and gives it a new
    // file's mode; and a umask that takes the owner's bits (0222, say) must not leave 7-Zip
    // unable to write into the folders it has just made.
    umask(077);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent may have died before the line above: then the child has been handed to
    // another process already and no signal will come.
    if (getppid() != static_cast<pid_t>(parentPid)) {
        _exit(127);
    }
}
