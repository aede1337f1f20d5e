#include "platform/console_control.h"

#include <signal.h>

#include <atomic>
#include <initializer_list>

namespace platform {
namespace {

// Lock-free, so the handler may write it; the first signal wins and later ones change nothing.
std::atomic<int> caughtSignal{0};
static_assert(std::atomic<int>::is_always_lock_free, "written from a signal handler");

void NoteSignal(int signalNumber) {
    int none = 0;
    caughtSignal.compare_exchange_strong(none, signalNumber);
}

}  // namespace

bool CatchConsoleControlEvents() {
    struct sigaction action {};
    action.sa_handler = NoteSignal;
    // Restarted calls keep the layers that do not poll for the event working as before;
    // every wait that matters polls in bounded slices.
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    bool ok = true;
    for (int signalNumber : {SIGINT, SIGTERM, SIGHUP}) {
        sigaddset(&action.sa_mask, signalNumber);
    }
    for (int signalNumber : {SIGINT, SIGTERM, SIGHUP}) {
        ok = sigaction(signalNumber, &action, nullptr) == 0 && ok;
    }
    return ok;
}

int ConsoleControlSignal() { return caughtSignal.load(); }

}  // namespace platform
