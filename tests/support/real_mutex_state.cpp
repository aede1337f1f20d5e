// Puts the machine-wide mutex "K31A_Read_Write", in the place the tool itself uses, into the
// state a killed run leaves, and takes that state over again afterwards: the test suite must
// pass on a machine where that happened (its own tests keep their mutexes elsewhere).
//
//   px_real_mutex_state abandon   a child takes the mutex and is killed while it holds it
//   px_real_mutex_state recover   the abandoned state is taken over and the mutex released
//
// Both always succeed: a mutex that another live process holds, or that cannot be made, is
// reported and left alone. Every wait is bounded.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "platform/kernel32.h"

namespace {

constexpr DWORD WAIT_MS = 10000;
constexpr int CHILD_READY_MS = 15000;

int Abandon(HANDLE mutex) {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return 0;
    const pid_t child = ::fork();
    if (child < 0) return 0;
    if (child == 0) {
        const DWORD wait = WaitForSingleObject(mutex, WAIT_MS);
        if (wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED) {
            const char held = 'h';
            if (::write(ready[1], &held, 1) == 1) ::pause();
        }
        ::_exit(3);
    }
    ::close(ready[1]);
    pollfd wait{ready[0], POLLIN, 0};
    char held = 0;
    const bool holding = ::poll(&wait, 1, CHILD_READY_MS) == 1 && ::read(ready[0], &held, 1) == 1;
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ::close(ready[0]);
    std::printf(holding ? "K31A_Read_Write: abandoned by a killed holder\n"
                        : "K31A_Read_Write: held by another process; left alone\n");
    return 0;
}

int Recover(HANDLE mutex) {
    const DWORD wait = WaitForSingleObject(mutex, WAIT_MS);
    if (wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED) ReleaseMutex(mutex);
    std::printf("K31A_Read_Write: %s\n", wait == WAIT_ABANDONED  ? "taken over and released"
                                         : wait == WAIT_OBJECT_0 ? "was not abandoned"
                                                                 : "held by another process");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const bool abandon = argc == 2 && std::strcmp(argv[1], "abandon") == 0;
    if (argc != 2 || (!abandon && std::strcmp(argv[1], "recover") != 0)) {
        std::fprintf(stderr, "usage: %s abandon|recover\n", argv[0]);
        return 2;
    }
    HANDLE mutex = CreateMutexW(nullptr, /*initialOwner=*/0, u"K31A_Read_Write");
    if (mutex == nullptr) {
        std::printf("K31A_Read_Write: cannot be made (error %u); left alone\n",
                    static_cast<unsigned>(GetLastError()));
        return 0;
    }
    return abandon ? Abandon(mutex) : Recover(mutex);
}
