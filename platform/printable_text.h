#pragma once
// Text that comes from outside (a device, a USB/IP server, an archive's entry names) made safe to
// print as one line: control characters (below 0x20, 0x7f, and the C1 controls U+0080 to
// U+009F) and bytes that are not UTF-8 are shown as "\xNN", so that such text can neither start
// a new line nor reach the terminal as an escape sequence. Everything else, valid UTF-8 of any
// script included, passes unchanged; so does "\", which device paths are full of.

#include <string>
#include <string_view>

namespace platform {

std::string PrintableText(std::string_view text);

}  // namespace platform
