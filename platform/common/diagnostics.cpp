#include "platform/diagnostics.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <string>

#include "platform/printable_text.h"

namespace platform {
namespace {

std::atomic<bool> enabled{false};
// Written once, before the flag is set, and only read afterwards.
std::string prefix;

}  // namespace

void EnableDiagnostics(const char* program) {
    prefix = std::string(program) + ": ";
    enabled.store(true, std::memory_order_release);
}

bool DiagnosticsEnabled() { return enabled.load(std::memory_order_acquire); }

void Diagnostic(const char* format, ...) {
    if (!DiagnosticsEnabled()) return;
    std::va_list arguments;
    va_start(arguments, format);
    std::va_list measure;
    va_copy(measure, arguments);
    const int length = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    if (length < 0) {
        va_end(arguments);
        return;
    }
    std::string text(static_cast<std::size_t>(length) + 1, '\0');
    std::vsnprintf(&text[0], text.size(), format, arguments);
    va_end(arguments);
    text.pop_back();
    // A line may carry what a device, a server or 7-Zip said: one diagnostic stays one line.
    const std::string line = prefix + PrintableText(text) + '\n';
    // One write per line: stderr is unbuffered, and the C library locks the stream per call.
    std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace platform
