// Helper process for the driver's cross-process lock tests: takes "K31A_Read_Write", says so
// on stdout, and keeps it until it is killed. If its parent goes away first, stdin closes and
// it exits, still without releasing.

#include <cstdio>

#include "platform/kernel32.h"

int main() {
    HANDLE mutex = CreateMutexW(nullptr, /*initialOwner=*/0, u"K31A_Read_Write");
    if (mutex == nullptr) return 2;
    const DWORD wait = WaitForSingleObject(mutex, INFINITE);
    std::printf("holding %d\n", static_cast<int>(wait));
    std::fflush(stdout);
    while (std::getchar() != EOF) {
    }
    return 0;
}
