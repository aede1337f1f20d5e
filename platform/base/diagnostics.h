#pragma once
// What --verbose shows: lines on stderr that tell a user why a device was not found or a step
// failed. Off unless the program turns it on; stdout never sees any of it.

#include "platform/base/printf_format.h"

namespace platform {

// Process-wide; every line printed from then on starts with "<program>: ".
void EnableDiagnostics(const char* program);
bool DiagnosticsEnabled();

// One line to stderr (the line end is added), written whole so that lines from different
// threads never mix. Does nothing while diagnostics are off.
void Diagnostic(const char* format, ...) __attribute__((format(PX_PRINTF_FORMAT, 1, 2)));

// What a user must hear of even without --verbose: a list of devices that was cut short, a
// device that could not be looked for. Off until the program turns notices (or diagnostics) on;
// each distinct line is printed once per process, however often the search that finds it again
// runs.
void EnableNotices(const char* program);
void Notice(const char* format, ...) __attribute__((format(PX_PRINTF_FORMAT, 1, 2)));

}  // namespace platform
