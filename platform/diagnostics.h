#pragma once
// What --verbose shows: lines on stderr that tell a user why a device was not found or a step
// failed. Off unless the program turns it on; stdout never sees any of it.

#include "platform/console.h"

namespace platform {

// Process-wide; every line printed from then on starts with "<program>: ".
void EnableDiagnostics(const char* program);
bool DiagnosticsEnabled();

// One line to stderr (the line end is added), written whole so that lines from different
// threads never mix. Does nothing while diagnostics are off.
void Diagnostic(const char* format, ...) __attribute__((format(PX_CONSOLE_PRINTF_FORMAT, 1, 2)));

}  // namespace platform
