#include "platform/device_path_text.h"

#include <vector>

#include "platform/printable_text.h"

namespace platform {
namespace {

// The third '#'-separated part of "\\?\usb#vid_..#<instance>#{guid}", if the path is ASCII.
bool InstanceOf(std::u16string_view path, std::string* instance) {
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

bool TakePrefix(std::string_view* text, std::string_view prefix) {
    if (text->substr(0, prefix.size()) != prefix) return false;
    text->remove_prefix(prefix.size());
    return true;
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Undoes the USB/IP instance's escape: "_xx" is the byte 0xxx. False on a malformed escape.
bool Unescape(std::string_view text, std::string* plain) {
    plain->clear();
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '_') {
            *plain += text[i];
            continue;
        }
        if (i + 2 >= text.size()) return false;
        const int high = HexValue(text[i + 1]);
        const int low = HexValue(text[i + 2]);
        if (high < 0 || low < 0) return false;
        *plain += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return true;
}

std::string DescribeUsbIp(std::string_view rest) {
    const std::size_t separator = rest.find('&');
    if (separator == std::string_view::npos) return {};
    std::string server;
    std::string busid;
    if (!Unescape(rest.substr(0, separator), &server) ||
        !Unescape(rest.substr(separator + 1), &busid) || server.empty() || busid.empty())
        return {};
    // Both are the server's words (its address as the user gave it, the bus id as it sent it).
    return "USB/IP server " + PrintableText(server) + ", bus id " + PrintableText(busid);
}

}  // namespace

std::string DescribeDevicePath(std::u16string_view path) {
    std::string instance;
    if (!InstanceOf(path, &instance)) return {};
    std::string_view rest(instance);
    if (TakePrefix(&rest, "libusb&sn&"))
        return rest.empty() ? "" : "serial number " + PrintableText(rest);
    if (TakePrefix(&rest, "libusb&port&"))
        return rest.empty() ? "" : "USB port " + PrintableText(rest);
    if (TakePrefix(&rest, "usbip&")) return DescribeUsbIp(rest);
#ifdef _WIN32
    // Windows names a device by its serial number where it has one; its own made-up
    // instance ids hold '&'.
    if (instance.find('&') == std::string::npos) return "serial number " + PrintableText(instance);
#endif
    return {};
}

}  // namespace platform
