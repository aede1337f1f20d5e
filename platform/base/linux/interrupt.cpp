#include "platform/base/linux/interrupt.h"

#include <atomic>

namespace platform {
namespace {

// Lock-free, so a signal handler may write it; the first signal wins.
std::atomic<int> caughtSignal{0};
static_assert(std::atomic<int>::is_always_lock_free, "written from a signal handler");

}  // namespace

void NoteInterrupt(int signalNumber) {
    int none = 0;
    caughtSignal.compare_exchange_strong(none, signalNumber);
}

int InterruptSignal() { return caughtSignal.load(); }

}  // namespace platform
