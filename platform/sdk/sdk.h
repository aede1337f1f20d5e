#pragma once
// The Windows SDK (mingw-w64's headers), included one way everywhere: no min/max macros to
// break std::min, and none of the rarely used parts of windows.h.

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

// The tool's wide text is char16_t, the SDK's is wchar_t: both are UTF-16 code units here,
// so a string is handed over as it is, only its pointer type changes.
static_assert(sizeof(wchar_t) == sizeof(char16_t), "Windows wide text is UTF-16");

namespace platform {

inline const wchar_t* SdkWide(const char16_t* text) {
    return reinterpret_cast<const wchar_t*>(text);
}

}  // namespace platform
