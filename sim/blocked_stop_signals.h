#pragma once
// SIGTERM and SIGINT as something a server's loop can wait on: blocked for every thread (call it
// before any thread exists, so that each one inherits the mask) and read from a signalfd.

#include <signal.h>

namespace sim {

// Blocks the two stop signals in the calling thread and returns the set, for signalfd.
inline sigset_t BlockStopSignals() {
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    return stopSignals;
}

}  // namespace sim
