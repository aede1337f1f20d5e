#pragma once
// UTF-16 <-> UTF-8 for the text that crosses from the tool's wide strings to the OS.

#include <string>
#include <string_view>

namespace platform {

// Unpaired surrogates become U+FFFD, so console output never stops at a bad unit.
std::string Utf16ToUtf8Lossy(std::u16string_view text);
// Fails (returns false) on an unpaired surrogate: names must round-trip exactly.
bool Utf16ToUtf8(std::u16string_view text, std::string* utf8);

// Case-insensitive on the ASCII letters only; every other unit must match exactly.
bool EqualsIgnoringAsciiCase(std::u16string_view a, std::u16string_view b);

}  // namespace platform
