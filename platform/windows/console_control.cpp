#include "platform/console_control.h"

#include <atomic>
#include <csignal>

#include "platform/sdk/sdk.h"

namespace platform {
namespace {

// The handler runs on a thread of its own; the first event wins and later ones change nothing.
std::atomic<int> caughtSignal{0};

// The C runtime's numbers for the events, as the signal handlers elsewhere report them.
int SignalOf(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT:
            return SIGINT;
        case CTRL_BREAK_EVENT:
            return SIGBREAK;
        default:  // the console window closed, the user logs off, the system shuts down
            return SIGTERM;
    }
}

BOOL WINAPI NoteEvent(DWORD event) {
    int none = 0;
    caughtSignal.compare_exchange_strong(none, SignalOf(event));
    return TRUE;
}

}  // namespace

bool CatchConsoleControlEvents() { return SetConsoleCtrlHandler(NoteEvent, TRUE) != 0; }

int ConsoleControlSignal() { return caughtSignal.load(); }

// A console event has no signal to die by: the exit code tells it.
void EndByConsoleControlEvent() {}

}  // namespace platform
