#pragma once
// Console control events: Ctrl-C (SIGINT), a closed terminal (SIGHUP), a request to end
// (SIGTERM) and, on Linux, a reader of the output that went away (SIGPIPE) and Ctrl-\ (SIGQUIT).
// Once caught they no longer end the process at once: the handler only notes the event, and the
// layers above poll for it between steps and while they wait, then clean up and end the run
// themselves.

namespace platform {

// Installs the handlers for those signals. False when the system refused one.
bool CatchConsoleControlEvents();

// 0 while no event came; else the number of the first signal that came. It stays set.
int ConsoleControlSignal();

// Ends the process by the event that came, now that the run has cleaned up: on Linux the
// signal's own action is restored and the signal raised again, so a shell or make sees how the
// run ended (and a script stops on Ctrl-C), never a core dump (SIGQUIT's default would make
// one). Returns where that cannot be done (no event came; on Windows, where the exit code says
// it).
void EndByConsoleControlEvent();

}  // namespace platform
