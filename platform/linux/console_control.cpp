#include "platform/console_control.h"

#include <signal.h>

#include <initializer_list>

#include "platform/linux/base/interrupt.h"

namespace platform {
namespace {

// A reader that went away (a pipe closed early: `| head`, a pager quit) ends the run as Ctrl-C
// does: cleaned up, with 128 + 13, rather than killed where it stands.
constexpr int CAUGHT[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

void NoteSignal(int signalNumber) { NoteInterrupt(signalNumber); }

}  // namespace

bool CatchConsoleControlEvents() {
    struct sigaction action {};
    action.sa_handler = NoteSignal;
    // Restarted calls keep the layers that do not poll for the event working as before; every
    // wait that matters is cut short all the same (poll, and a receive with a time limit, are
    // never restarted) and asks for the event, or polls in bounded slices.
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    bool ok = true;
    for (int signalNumber : CAUGHT) sigaddset(&action.sa_mask, signalNumber);
    for (int signalNumber : CAUGHT) ok = sigaction(signalNumber, &action, nullptr) == 0 && ok;
    return ok;
}

int ConsoleControlSignal() { return InterruptSignal(); }

}  // namespace platform
