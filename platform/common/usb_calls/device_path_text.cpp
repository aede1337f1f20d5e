#include "platform/device_path_text.h"

#include "platform/base/printable_text.h"
#include "platform/base/utf16.h"
#include "platform/common/usb_calls/interface_path.h"

namespace platform {
namespace {

// "\\?\" with each backslash doubled.
constexpr char16_t ESCAPED_PREFIX[] = u"\\\\\\\\?\\\\";

int HexValue(char16_t c) {
    if (c >= u'0' && c <= u'9') return c - u'0';
    if (c >= u'a' && c <= u'f') return c - u'a' + 10;
    return -1;
}

// Undoes PrintableText's escapes ("\\" and "\xNN"); false on any other use of "\" and on
// text outside printable ASCII, which PrintableText never writes for an escaped path's bytes.
bool UnescapePrinted(std::u16string_view printed, std::string* bytes) {
    for (std::size_t i = 0; i < printed.size(); ++i) {
        const char16_t c = printed[i];
        if (c >= 0x80) {
            // Valid UTF-8 of other scripts passes unescaped.
            std::string utf8;
            std::size_t end = i;
            while (end < printed.size() && printed[end] >= 0x80) ++end;
            if (!Utf16ToUtf8(printed.substr(i, end - i), &utf8)) return false;
            *bytes += utf8;
            i = end - 1;
            continue;
        }
        if (c != u'\\') {
            *bytes += static_cast<char>(c);
            continue;
        }
        if (i + 1 < printed.size() && printed[i + 1] == u'\\') {
            *bytes += '\\';
            ++i;
            continue;
        }
        if (i + 3 >= printed.size() || printed[i + 1] != u'x') return false;
        const int high = HexValue(printed[i + 2]);
        const int low = HexValue(printed[i + 3]);
        if (high < 0 || low < 0) return false;
        *bytes += static_cast<char>(high * 16 + low);
        i += 3;
    }
    return true;
}

// UTF-8 to UTF-16; false for bytes that are not UTF-8.
bool Utf8ToUtf16(const std::string& utf8, std::u16string* text) {
    for (std::size_t i = 0; i < utf8.size();) {
        const auto lead = static_cast<unsigned char>(utf8[i]);
        const std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
        if (lead >= 0x80 && (lead < 0xC2 || lead > 0xF4)) return false;
        if (i + length > utf8.size()) return false;
        char32_t value = length == 1 ? lead : lead & (0x3F >> (length - 1));
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(utf8[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            value = (value << 6) | (next & 0x3F);
        }
        if (value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return false;
        if (value >= 0x10000) {
            value -= 0x10000;
            *text += static_cast<char16_t>(0xD800 + (value >> 10));
            *text += static_cast<char16_t>(0xDC00 + (value & 0x3FF));
        } else {
            *text += static_cast<char16_t>(value);
        }
        i += length;
    }
    return true;
}

}  // namespace

std::string PrintableDevicePath(std::u16string_view path) {
    const std::string utf8 = Utf16ToUtf8Lossy(path);
    const std::string line = PrintableLine(utf8);
    return line == utf8 ? utf8 : PrintableText(utf8);
}

std::u16string DevicePathFromPrinted(std::u16string_view printed) {
    const std::u16string_view prefix(ESCAPED_PREFIX);
    if (printed.substr(0, prefix.size()) != prefix) return std::u16string(printed);
    std::string bytes;
    std::u16string path;
    if (!UnescapePrinted(printed, &bytes) || !Utf8ToUtf16(bytes, &path))
        return std::u16string(printed);
    return path;
}

std::string DescribeDevicePath(std::u16string_view path) {
    const InstanceParts parts = ParseInstance(path);
    switch (parts.kind) {
        case InstanceParts::Kind::Serial:
            return "serial number " + PrintableText(parts.first);
        case InstanceParts::Kind::Port:
            return "USB port " + PrintableText(parts.first);
        case InstanceParts::Kind::UsbIp:
            // Both are the server's words (its address as the user gave it, the bus id as it
            // sent it).
            return "USB/IP server " + PrintableText(parts.first) + ", bus id " +
                   PrintableText(parts.second);
        case InstanceParts::Kind::Other:
#ifdef _WIN32
            // Windows names a device by its serial number where it has one; its own made-up
            // instance ids hold '&'.
            if (parts.first.find('&') == std::string::npos)
                return "serial number " + PrintableText(parts.first);
#endif
            return {};
        case InstanceParts::Kind::None:
            break;
    }
    return {};
}

}  // namespace platform
