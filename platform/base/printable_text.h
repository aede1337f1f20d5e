#pragma once
// Text that comes from outside (a device, a USB/IP server, an archive's entry names) made safe to
// print as one line, so that what a user sees is what the text holds: control characters (below
// 0x20, 0x7f, and the C1 controls U+0080 to U+009F), characters that change how the rest of a
// line shows or show nothing at all (format characters such as U+202E RIGHT-TO-LEFT OVERRIDE and
// U+200B ZERO WIDTH SPACE, the line and paragraph separators, variation selectors and fillers,
// private-use characters and noncharacters), and bytes that are not UTF-8 are shown as "\xNN",
// one escape per byte. "\" itself is shown as "\\", so that no text can pass for an escape.
// Everything else, valid UTF-8 of any script included, passes unchanged.

#include <string>
#include <string_view>

namespace platform {

std::string PrintableText(std::string_view text);

// The same escapes for a line the program made, which may hold device paths and outside text
// already made printable: "\" passes as it is.
std::string PrintableLine(std::string_view text);

// Whether the code point is one that PrintableText shows as escapes although it is valid UTF-8
// and no control character: the format characters (general category Cf), the line and
// paragraph separators (Zl, Zp), the other default-ignorable code points, private use (Co) and
// the noncharacters.
bool IsInvisibleCodePoint(char32_t codePoint);

}  // namespace platform
