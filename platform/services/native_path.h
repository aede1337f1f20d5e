#pragma once
// Paths of regular files as this system's file calls take them, so a folder named in any
// script works: UTF-8 for CreateFileA on Linux; on Windows the wide path for CreateFileW (the
// A call would go through the ANSI code page and turn other characters into '?', or into
// another file's name).

#include <string>

#include "platform/kernel32.h"

namespace platform {

#ifdef _WIN32
using NativePath = std::wstring;
#else
using NativePath = std::string;
#endif

// False, leaving *out alone, when the path cannot name a file: a NUL would cut the name short
// at the C interface, and on Linux a lone surrogate has no UTF-8 form.
bool NativePathFromUtf16(const std::u16string& path, NativePath* out);

// CreateFileW on Windows, CreateFileA on Linux, with a path from NativePathFromUtf16.
HANDLE CreateFileAtNativePath(const NativePath& path, DWORD desiredAccess, DWORD shareMode,
                              LPSECURITY_ATTRIBUTES securityAttributes, DWORD creationDisposition,
                              DWORD flagsAndAttributes, HANDLE templateFile);

}  // namespace platform
