/*
 * Picks which vendor-specific interfaces of a USB device are listed and builds the instance token
 * that each backend puts in their paths. Serial and port instances are plain prefixed text, while
 * USB/IP instances escape both parts so the '&' between them stays unambiguous. ParseInstanceName
 * reads all three forms back, and any other name counts as Other.
 */
#include "platform/usb_host/instance_names.h"

#include <cstdio>

namespace platform {
namespace {

constexpr std::uint8_t VENDOR_SPECIFIC_CLASS = 0xFF;
constexpr std::uint8_t CLASS_PER_INTERFACE = 0x00;
constexpr std::uint8_t CLASS_MISCELLANEOUS = 0xEF;  // interface association descriptors

bool UsableInSerialInstance(char c) {
    // Bytes of 0x80 and up fail one bound or the other, whether char is signed or not.
    return c > ' ' && c < 0x7F && c != '#' && c != ',' && c != '/' && c != '\\';
}

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Keeps [a-z0-9.-] and writes every other byte as "_xx", so the mapping stays one to one.
std::string Escape(std::string_view text) {
    std::string escaped;
    for (unsigned char c : text) {
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-') {
            escaped += static_cast<char>(c);
        } else {
            char hex[4];
            std::snprintf(hex, sizeof hex, "_%02x", c);
            escaped += hex;
        }
    }
    return escaped;
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Undoes Escape: "_xx" is the byte 0xxx. False on a malformed escape.
bool Unescape(std::string_view text, std::string* plain) {
    plain->clear();
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '_') {
            *plain += text[i];
            continue;
        }
        // Two characters must follow the '_', so a trailing "_a" fails.
        if (i + 2 >= text.size()) return false;
        const int high = HexValue(text[i + 1]);
        const int low = HexValue(text[i + 2]);
        if (high < 0 || low < 0) return false;
        *plain += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return true;
}

bool TakePrefix(std::string_view* text, std::string_view prefix) {
    if (text->substr(0, prefix.size()) != prefix) return false;
    text->remove_prefix(prefix.size());
    return true;
}

}  // namespace

std::vector<ShownInterface> VendorInterfacesShown(
    std::uint8_t deviceClass, const std::vector<std::uint8_t>& interfaceClasses) {
    // Class 0x00 with {0xFF, 0x03, 0xFF} splits and shows indexes 0 and 2 with "&mi_NN"; class
    // 0xFF with {0xFF, 0xFF} shows only {0, false}.
    const bool split = interfaceClasses.size() > 1 &&
                       (deviceClass == CLASS_PER_INTERFACE || deviceClass == CLASS_MISCELLANEOUS);
    const std::size_t functions = split ? interfaceClasses.size() : 1;
    std::vector<ShownInterface> shown;
    // The second bound means an empty interface list shows nothing.
    for (std::size_t i = 0; i < functions && i < interfaceClasses.size(); ++i)
        if (interfaceClasses[i] == VENDOR_SPECIFIC_CLASS) shown.push_back({i, split});
    return shown;
}

std::optional<std::string> SerialInstance(std::string_view serial) {
    if (serial.empty() || serial.size() > MAX_SERIAL_LENGTH) return std::nullopt;
    // Serial "AB12" gives "libusb&sn&ab12".
    std::string instance = "libusb&sn&";
    for (char c : serial) {
        if (!UsableInSerialInstance(c)) return std::nullopt;
        instance += LowerAscii(c);
    }
    return instance;
}

std::string PortInstance(std::string_view sysfsDeviceName) {
    return "libusb&port&" + std::string(sysfsDeviceName);
}

std::string UsbIpInstance(std::string_view serverEntry, std::string_view busid) {
    return "usbip&" + Escape(serverEntry) + "&" + Escape(busid);
}

bool ParseUsbIpInstance(std::string_view instance, std::string* server, std::string* busid) {
    std::string_view rest(instance);
    if (!TakePrefix(&rest, "usbip&")) return false;
    // Escaping leaves no '&' inside either part, so the first '&' is the separator.
    const std::size_t separator = rest.find('&');
    return separator != std::string_view::npos && Unescape(rest.substr(0, separator), server) &&
           Unescape(rest.substr(separator + 1), busid) && !server->empty() && !busid->empty();
}

InstanceParts ParseInstanceName(std::string_view instance) {
    InstanceParts parts;
    if (instance.empty()) return parts;
    std::string_view rest(instance);
    // TakePrefix changes rest only on success, so if both prefixes fail, rest is still the whole
    // instance for the USB/IP test.
    if (TakePrefix(&rest, "libusb&sn&") || TakePrefix(&rest, "libusb&port&")) {
        // A bare prefix is Kind::None, not Other.
        if (rest.empty()) return parts;
        parts.kind = instance.compare(0, 10, "libusb&sn&") == 0 ? InstanceParts::Kind::Serial
                                                                : InstanceParts::Kind::Port;
        parts.first = std::string(rest);
        return parts;
    }
    if (rest.substr(0, 6) == "usbip&") {
        // A fresh InstanceParts drops any partly unescaped text.
        if (!ParseUsbIpInstance(rest, &parts.first, &parts.second)) return InstanceParts{};
        parts.kind = InstanceParts::Kind::UsbIp;
        return parts;
    }
    parts.kind = InstanceParts::Kind::Other;
    parts.first = std::string(instance);
    return parts;
}

}  // namespace platform
