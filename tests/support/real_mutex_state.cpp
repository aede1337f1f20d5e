// Puts the machine-wide mutex "K31A_Read_Write", in the place the tool itself uses, into the
// state a killed run leaves, and takes that state over again afterwards: the test suite must
// pass on a machine where that happened (its own tests keep their mutexes elsewhere).
//
//   px_real_mutex_state abandon NOTE   a child takes the mutex and is killed while it holds it
//   px_real_mutex_state recover NOTE   the abandoned state is taken over and the mutex released
//
// Both always succeed: a mutex that another live process holds, or that cannot be made, is
// reported and left alone. Every wait is bounded. Where the mutex's file was not there before,
// abandon writes its path into NOTE, and recover removes that file again: the suite leaves the
// machine as it found it.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "platform/base/linux/mutex_directory.h"
#include "platform/kernel32.h"
#include "platform/linux/named_mutex.h"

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

// True when the mutex was free to take: no other process holds it now.
bool Recover(HANDLE mutex) {
    const DWORD wait = WaitForSingleObject(mutex, WAIT_MS);
    const bool taken = wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED;
    if (taken) ReleaseMutex(mutex);
    std::printf("K31A_Read_Write: %s\n", wait == WAIT_ABANDONED  ? "taken over and released"
                                         : wait == WAIT_OBJECT_0 ? "was not abandoned"
                                                                 : "held by another process");
    return taken;
}

// The file in which the tool keeps the mutex; empty when there is no place for it.
std::string RealMutexFile() {
    platform::MutexDirectory directory;
    std::string name;
    if (platform::OpenUsersMutexDirectory(&directory) != ERROR_SUCCESS ||
        !platform::MutexFileName(u"K31A_Read_Write", &name))
        return "";
    return directory.path + "/" + name;
}

// Removes the mutex's file when abandon made it (NOTE names it), and NOTE with it.
void RemoveWhatAbandonMade(const char* note) {
    std::string made;
    std::getline(std::ifstream(note), made);
    if (!made.empty() && made == RealMutexFile() && ::unlink(made.c_str()) == 0) {
        std::printf("K31A_Read_Write: its file, made for the tests, removed\n");
        // The tool's own folder in the cache folder or in /dev/shm, made on demand, goes too
        // when nothing else is in it.
        const std::string folder = made.substr(0, made.find_last_of('/'));
        const std::string last = folder.substr(folder.find_last_of('/') + 1);
        if (last.rfind("px-k31a-read", 0) == 0) ::rmdir(folder.c_str());
    }
    ::unlink(note);
}

}  // namespace

int main(int argc, char** argv) {
    const bool abandon = argc == 3 && std::strcmp(argv[1], "abandon") == 0;
    if (argc != 3 || (!abandon && std::strcmp(argv[1], "recover") != 0)) {
        std::fprintf(stderr, "usage: %s abandon|recover NOTE\n", argv[0]);
        return 2;
    }
    const char* note = argv[2];
    const std::string file = RealMutexFile();
    const bool existed = !file.empty() && ::access(file.c_str(), F_OK) == 0;
    HANDLE mutex = CreateMutexW(nullptr, /*initialOwner=*/0, u"K31A_Read_Write");
    if (mutex == nullptr) {
        std::printf("K31A_Read_Write: cannot be made (error %u); left alone\n",
                    static_cast<unsigned>(GetLastError()));
        return 0;
    }
    if (abandon) {
        if (!file.empty() && !existed) std::ofstream(note) << file << '\n';
        return Abandon(mutex);
    }
    const bool free = Recover(mutex);
    CloseHandle(mutex);
    // A run of the tool that holds it now found the file there; it stays for that run.
    if (free) RemoveWhatAbandonMade(note);
    return 0;
}
