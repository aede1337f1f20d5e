/*
 * Forms the device interface path of a reported USB interface and reads the instance back out of
 * such a path. InterfacePath joins the prefix, the vendor and product ids with an optional
 * interface number, the instance and the class GUID with '#'. InstanceOf splits on '#' and takes
 * the third token, so the round trip holds only for an instance that HasValidPath accepts.
 * Matching ignores ASCII case, so instances are kept in lower case.
 */
#include "platform/common/usb_calls/interface_path.h"

#include <cstdio>
#include <string_view>
#include <vector>

#include "platform/base/utf16.h"

namespace platform {
namespace {

constexpr char16_t PATH_PREFIX[] = u"\\\\?\\usb#";

std::u16string FromAscii(std::string_view text) { return std::u16string(text.begin(), text.end()); }

std::string GuidText(const GUID& guid) {
    // Holds the 38 characters of "{8-4-4-4-12}" plus the terminating zero.
    char text[39];
    std::snprintf(text, sizeof text, "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}",
                  static_cast<unsigned>(guid.Data1), guid.Data2, guid.Data3, guid.Data4[0],
                  guid.Data4[1], guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5],
                  guid.Data4[6], guid.Data4[7]);
    return text;
}

bool IsInstanceChar(char c) {
    // A '#' would add a token, and an upper-case letter would be lost to lower-casing and
    // case-blind matching; blanks, controls and bytes above 0x7E fail the range test whether char
    // is signed or not.
    return c > ' ' && c < 0x7F && c != '#' && c != '\\' && !(c >= 'A' && c <= 'Z');
}

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The third '#'-separated part of "\\?\usb#vid_..#<instance>#{guid}", if the path is ASCII.
bool InstanceOf(std::u16string_view path, std::string* instance) {
    // No new token starts while the last one is still empty, so "a##b" splits as "a", "b"; prefix,
    // ids, instance and GUID give at least four tokens.
    std::vector<std::string> tokens(1);
    for (char16_t unit : path) {
        if (unit >= 0x80) return false;
        if (unit == u'#') {
            if (!tokens.back().empty()) tokens.emplace_back();
            continue;
        }
        tokens.back() += static_cast<char>(unit);
    }
    if (tokens.size() < 4) return false;
    *instance = tokens[2];
    return !instance->empty();
}

}  // namespace

const GUID DEVICE_INTERFACE_CLASS_GUID = {
    0x5E0D2A71, 0x8B3C, 0x4F19, {0xA6, 0xD2, 0x0C, 0x93, 0xE1, 0x7B, 0x4A, 0x58}};

bool HasValidPath(const UsbInterfaceInfo& info) {
    if (info.instance.empty()) return false;
    for (char c : info.instance)
        if (!IsInstanceChar(c)) return false;
    return info.compositeInterface >= -1 && info.compositeInterface <= 0xFF;
}

bool LooksLikeInterfacePath(std::u16string_view path) {
    const std::u16string_view prefix(PATH_PREFIX);
    return path.size() >= prefix.size() &&
           EqualsIgnoringAsciiCase(path.substr(0, prefix.size()), prefix);
}

std::u16string InterfacePath(const UsbInterfaceInfo& info) {
    // With vendor 0x12, product 0x3456 and interface 1 this is "vid_0012&pid_3456&mi_01"; an
    // interface number of -1 leaves out the mi part.
    char ids[32];
    if (info.compositeInterface >= 0)
        std::snprintf(ids, sizeof ids, "vid_%04x&pid_%04x&mi_%02x", info.vendorId, info.productId,
                      static_cast<unsigned>(info.compositeInterface));
    else
        std::snprintf(ids, sizeof ids, "vid_%04x&pid_%04x", info.vendorId, info.productId);
    return PATH_PREFIX + FromAscii(ids) + u"#" + FromAscii(info.instance) + u"#" +
           FromAscii(GuidText(DEVICE_INTERFACE_CLASS_GUID));
}

bool SameInterfacePath(std::u16string_view a, std::u16string_view b) {
    return EqualsIgnoringAsciiCase(a, b);
}

std::string InstanceInPath(std::u16string_view path) {
    std::string instance;
    if (!InstanceOf(path, &instance)) return {};
    // Lowered so that the result matches the formed paths even when the given path arrived in
    // another case.
    for (char& c : instance) c = LowerAscii(c);
    return instance;
}

InstanceParts ParseInstance(std::u16string_view path) {
    std::string instance;
    if (!InstanceOf(path, &instance)) return {};
    return ParseInstanceName(instance);
}

}  // namespace platform
