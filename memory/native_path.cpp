/*
 * Converts a UTF-16 path to the UTF-8 the file system takes, refusing paths with a NUL or that
 * fail conversion.
 */
#include "memory/native_path.h"

#include <utility>

#include "platform/utf16.h"

namespace TqUsb {

bool NativePathFromUtf16(const std::u16string& path, std::string* out) {
    if (path.find(u'\0') != std::u16string::npos) return false;
    std::string utf8;
    if (!platform::Utf16ToUtf8(path, &utf8)) return false;
    *out = std::move(utf8);
    return true;
}

}  // namespace TqUsb
