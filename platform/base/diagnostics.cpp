#include "platform/base/diagnostics.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <set>
#include <string>

#include "platform/base/printable_text.h"

namespace platform {
namespace {

std::atomic<bool> enabled{false};
std::atomic<bool> noticesEnabled{false};
// Written once, before a flag is set, and only read afterwards.
std::string prefix;

std::mutex noticesLock;
std::set<std::string>& NoticesPrinted() {
    static std::set<std::string> printed;
    return printed;
}

bool Format(const char* format, std::va_list arguments, std::string* text) {
    std::va_list measure;
    va_copy(measure, arguments);
    const int length = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    if (length < 0) return false;
    text->assign(static_cast<std::size_t>(length) + 1, '\0');
    std::vsnprintf(&(*text)[0], text->size(), format, arguments);
    text->pop_back();
    return true;
}

// A line may carry what a device, a server or 7-Zip said: one line stays one line. Device paths
// are full of backslashes, which stay as they are here; the text a line quotes from outside is
// escaped where the line is made.
void PrintLine(const std::string& text) {
    const std::string line = prefix + PrintableLine(text) + '\n';
    // One write per line: stderr is unbuffered, and the C library locks the stream per call.
    std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

void EnableDiagnostics(const char* program) {
    prefix = std::string(program) + ": ";
    enabled.store(true, std::memory_order_release);
}

bool DiagnosticsEnabled() { return enabled.load(std::memory_order_acquire); }

void EnableNotices(const char* program) {
    if (!DiagnosticsEnabled()) prefix = std::string(program) + ": ";
    noticesEnabled.store(true, std::memory_order_release);
}

void Diagnostic(const char* format, ...) {
    if (!DiagnosticsEnabled()) return;
    std::va_list arguments;
    va_start(arguments, format);
    std::string text;
    const bool made = Format(format, arguments, &text);
    va_end(arguments);
    if (made) PrintLine(text);
}

void Notice(const char* format, ...) {
    if (!DiagnosticsEnabled() && !noticesEnabled.load(std::memory_order_acquire)) return;
    std::va_list arguments;
    va_start(arguments, format);
    std::string text;
    const bool made = Format(format, arguments, &text);
    va_end(arguments);
    if (!made) return;
    {
        std::lock_guard<std::mutex> guard(noticesLock);
        if (!NoticesPrinted().insert(text).second) return;
    }
    PrintLine(text);
}

}  // namespace platform
