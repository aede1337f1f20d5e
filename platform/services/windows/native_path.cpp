#include "platform/services/native_path.h"

#include <utility>

namespace platform {

// The units pass unchanged: Windows file names are UTF-16 as they are, even with a lone
// surrogate.
bool NativePathFromUtf16(const std::u16string& path, NativePath* out) {
    if (path.find(u'\0') != std::u16string::npos) return false;
    *out = NativePath(path.begin(), path.end());
    return true;
}

HANDLE CreateFileAtNativePath(const NativePath& path, DWORD desiredAccess, DWORD shareMode,
                              LPSECURITY_ATTRIBUTES securityAttributes, DWORD creationDisposition,
                              DWORD flagsAndAttributes, HANDLE templateFile) {
    return CreateFileW(path.c_str(), desiredAccess, shareMode, securityAttributes,
                       creationDisposition, flagsAndAttributes, templateFile);
}

}  // namespace platform
