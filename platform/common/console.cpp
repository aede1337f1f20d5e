#include "platform/console.h"

#include <cstdarg>
#include <cstdio>
#include <string>

#include "platform/base/utf16.h"

// Both prints go through stdout's narrow stream and never call fwide or wprintf, so the stream
// keeps byte orientation and the C library's own printf interleaves with them in call order.

int ConsolePrintf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int written = std::vfprintf(stdout, format, args);
    va_end(args);
    return written;
}

int ConsoleWPrintf(const char16_t* format, ...) {
    if (format == nullptr) return -1;
    // The conversions are ASCII, so converting the whole format first leaves them intact and
    // lets the C library do the formatting.
    const std::string narrow = platform::Utf16ToUtf8Lossy(format);
    va_list args;
    va_start(args, format);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    const int written = std::vfprintf(stdout, narrow.c_str(), args);
#pragma GCC diagnostic pop
    va_end(args);
    return written;
}
