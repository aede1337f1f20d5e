#pragma once
// Paths reach the file system in its own encoding, UTF-8, so a folder named in any script
// works (an 8-bit code page would turn other characters into '?', a valid file name here).

#include <string>

namespace TqUsb {

// False, leaving *out alone, when the path cannot name a file: a lone surrogate has no
// UTF-8 form, and a NUL would cut the name short at the C interface.
bool NativePathFromUtf16(const std::u16string& path, std::string* out);

}  // namespace TqUsb
