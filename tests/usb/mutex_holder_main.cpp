// Helper process for the driver's cross-process lock tests: takes "K31A_Read_Write", says so
// on stdout, and keeps it until it is killed, or, given a number of milliseconds, lets it go
// after that long as a run's transfer would. If its parent goes away first, stdin closes and
// it exits, still without releasing.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "platform/kernel32.h"

int main(int argc, char** argv) {
    HANDLE mutex = CreateMutexW(nullptr, /*initialOwner=*/0, u"K31A_Read_Write");
    if (mutex == nullptr) return 2;
    const DWORD wait = WaitForSingleObject(mutex, INFINITE);
    std::printf("holding %d\n", static_cast<int>(wait));
    std::fflush(stdout);
    if (argc > 1) {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(argv[1])));
        ReleaseMutex(mutex);
    }
    while (std::getchar() != EOF) {
    }
    return 0;
}
