/*
 * Turns a UTF-16 path into the UTF-8 string that Linux file calls take, and opens files at it with
 * CreateFileA.
 */
#include "platform/services/native_path.h"

#include <utility>

#include "platform/base/utf16.h"

namespace platform {

bool NativePathFromUtf16(const std::u16string& path, NativePath* out) {
    // A NUL would end the C string early, so it is refused before converting; *out changes only
    // after the conversion succeeds.
    if (path.find(u'\0') != std::u16string::npos) return false;
    std::string utf8;
    if (!Utf16ToUtf8(path, &utf8)) return false;
    *out = std::move(utf8);
    return true;
}

HANDLE CreateFileAtNativePath(const NativePath& path, DWORD desiredAccess, DWORD shareMode,
                              LPSECURITY_ATTRIBUTES securityAttributes, DWORD creationDisposition,
                              DWORD flagsAndAttributes, HANDLE templateFile) {
    return CreateFileA(path.c_str(), desiredAccess, shareMode, securityAttributes,
                       creationDisposition, flagsAndAttributes, templateFile);
}

}  // namespace platform
