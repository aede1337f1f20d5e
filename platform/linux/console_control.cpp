#include "platform/console_control.h"

#include <signal.h>
#include <stdio.h>
#include <sys/prctl.h>
#include <sys/resource.h>

#include <initializer_list>

#include "platform/base/linux/interrupt.h"

namespace platform {
namespace {

// A reader that went away (a pipe closed early: `| head`, a pager quit) and Ctrl-\ (SIGQUIT) end
// the run as Ctrl-C does: cleaned up first, rather than killed where they find it.
constexpr int CAUGHT[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGQUIT};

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

void EndByConsoleControlEvent() {
    const int signalNumber = InterruptSignal();
    if (signalNumber == 0) return;
    // What the run printed last (its "Error: " line) must not die in the buffer.
    ::fflush(stdout);
    ::fflush(stderr);
    // No core: the run ended as it was asked to, there is nothing to debug. A limit of 0 stops a
    // core file, not being dumpable stops a core handler that the system pipes to as well.
    const struct rlimit noCore { 0, 0 };
    ::setrlimit(RLIMIT_CORE, &noCore);
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    ::sigaction(signalNumber, &action, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signalNumber);
    ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    ::raise(signalNumber);
}

}  // namespace platform
