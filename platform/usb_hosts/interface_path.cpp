#include "platform/usb_hosts/interface_path.h"

#include <cstdio>

#include "platform/utf16.h"

namespace platform {
namespace {

constexpr std::uint8_t VENDOR_SPECIFIC_CLASS = 0xFF;
constexpr std::uint8_t CLASS_PER_INTERFACE = 0x00;
constexpr std::uint8_t CLASS_MISCELLANEOUS = 0xEF;  // interface association descriptors

constexpr char16_t kPrefix[] = u"\\\\?\\usb#";

std::u16string FromAscii(std::string_view text) { return std::u16string(text.begin(), text.end()); }

std::string GuidText(const GUID& guid) {
    // 38 characters (braces, 32 hex digits, four dashes) and the terminator; the digits come out
    // in lower case.
    char text[39];
    std::snprintf(text, sizeof text, "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}",
                  static_cast<unsigned>(guid.Data1), guid.Data2, guid.Data3, guid.Data4[0],
                  guid.Data4[1], guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5],
                  guid.Data4[6], guid.Data4[7]);
    return text;
}

bool IsInstanceChar(char c) {
    // Rejects controls, blanks and DEL; a byte above 0x7F fails one test whether char is signed or
    // not.
    return c > ' ' && c < 0x7F && c != '#' && c != '\\' && !(c >= 'A' && c <= 'Z');
}

}  // namespace

const GUID kDeviceInterfaceClassGuid = {
    0x5E0D2A71, 0x8B3C, 0x4F19, {0xA6, 0xD2, 0x0C, 0x93, 0xE1, 0x7B, 0x4A, 0x58}};

bool HasValidPath(const UsbInterfaceInfo& info) {
    if (info.instance.empty()) return false;
    for (char c : info.instance)
        if (!IsInstanceChar(c)) return false;
    // -1 stands for a device shown as one function, whose path carries no "&mi_" token.
    return info.compositeInterface >= -1 && info.compositeInterface <= 0xFF;
}

std::vector<ShownInterface> VendorInterfacesShown(
    std::uint8_t deviceClass, const std::vector<std::uint8_t>& interfaceClasses) {
    // Example: device class 0x00 with interface classes {0xFF, 0x03, 0xFF} splits and yields {0,
    // true} and {2, true}. Device class 0xFF with the same list yields only {0, false}.
    const bool split = interfaceClasses.size() > 1 &&
                       (deviceClass == CLASS_PER_INTERFACE || deviceClass == CLASS_MISCELLANEOUS);
    const std::size_t functions = split ? interfaceClasses.size() : 1;
    std::vector<ShownInterface> shown;
    // The size check covers an empty list, where `functions` is still 1.
    for (std::size_t i = 0; i < functions && i < interfaceClasses.size(); ++i)
        if (interfaceClasses[i] == VENDOR_SPECIFIC_CLASS) shown.push_back({i, split});
    return shown;
}

bool LooksLikeInterfacePath(std::u16string_view path) {
    const std::u16string_view prefix(kPrefix);
    return path.size() >= prefix.size() &&
           EqualsIgnoringAsciiCase(path.substr(0, prefix.size()), prefix);
}

std::u16string InterfacePath(const UsbInterfaceInfo& info) {
    // The longest form with four-digit ids, "vid_xxxx&pid_xxxx&mi_xx", is 23 characters.
    char ids[32];
    if (info.compositeInterface >= 0)
        std::snprintf(ids, sizeof ids, "vid_%04x&pid_%04x&mi_%02x", info.vendorId, info.productId,
                      static_cast<unsigned>(info.compositeInterface));
    else
        std::snprintf(ids, sizeof ids, "vid_%04x&pid_%04x", info.vendorId, info.productId);
    return kPrefix + FromAscii(ids) + u"#" + FromAscii(info.instance) + u"#" +
           FromAscii(GuidText(kDeviceInterfaceClassGuid));
}

}  // namespace platform
