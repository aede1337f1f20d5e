#pragma once
// The user's request to end the run (Ctrl-C and the like, console_control.h), as every part of
// the Linux body sees it: a wait that a signal cut short (EINTR) asks here whether to give up
// rather than wait on. Internal to the platform layer.

namespace platform {

// Notes the first request; safe in a signal handler.
void NoteInterrupt(int signalNumber);

// 0 while no request came; else the number of the first signal that came. It stays set.
int InterruptSignal();

}  // namespace platform
