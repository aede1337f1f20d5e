#pragma once
// Narrow and wide console prints that share stdout's one byte stream, so they interleave
// in call order (glibc would drop narrow output after the first wprintf, and the other way
// round). Wide text is UTF-16 and reaches stdout as UTF-8. stdout stays byte oriented, so
// the C library's own printf can be mixed in freely.

#include "platform/base/printf_format.h"
#include "platform/windows_types.h"

int ConsolePrintf(const char* format, ...) __attribute__((format(PX_PRINTF_FORMAT, 1, 2)));
// The format is UTF-16 with printf's conversions (%d, %u, %x, %s for narrow UTF-8 text).
// char16_t on every system: the tool's wide text, whatever width the SDK's WCHAR has.
int ConsoleWPrintf(const char16_t* format, ...);
