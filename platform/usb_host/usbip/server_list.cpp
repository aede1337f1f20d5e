/*
 * Splits the server variable's value on commas and turns each non-blank entry into a
 * ServerAddress: a Unix socket path, or a TCP host and port. ParseEntry fills the address and
 * returns an empty reason when the entry is accepted. ParseServerList then keeps that address, or
 * records the entry with its reason. Each entry is judged on its own, so one bad entry never drops
 * the others.
 */
#include "platform/usb_host/usbip/server_list.h"

namespace platform::usbip {
namespace {

std::string Trim(const std::string& text) {
    const char* blanks = " \t\r\n";
    auto first = text.find_first_not_of(blanks);
    if (first == std::string::npos) return {};
    auto last = text.find_last_not_of(blanks);
    // Example: " a:1 \n" gives first 1 and last 3, so the result is "a:1".
    return text.substr(first, last - first + 1);
}

bool IsPort(const std::string& text) {
    // Refusing more than five digits up front keeps the sum below unsigned overflow; "00080"
    // passes as 80, while "0" and "65536" fail the range test.
    if (text.empty() || text.size() > 5) return false;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return value >= 1 && value <= 65535;
}

const char* const NOT_UNDERSTOOD = "not understood (unix:/path or host:port)";
const char* const RELATIVE_SOCKET =
    "names a socket by a relative path, which would be looked up in the current folder "
    "(unix: entries must be absolute)";

// Empty when the entry names a server, else why it does not.
std::string ParseEntry(const std::string& entry, ServerAddress* address) {
    static const std::string UNIX_PREFIX = "unix:";
    address->entry = entry;
    if (entry.compare(0, UNIX_PREFIX.size(), UNIX_PREFIX) == 0) {
        address->kind = ServerAddress::Kind::Unix;
        address->path = entry.substr(UNIX_PREFIX.size());
        if (address->path.empty()) return NOT_UNDERSTOOD;
        return address->path[0] == '/' ? "" : RELATIVE_SOCKET;
    }
    address->kind = ServerAddress::Kind::Tcp;
    std::string::size_type colon;
    if (!entry.empty() && entry[0] == '[') {
        auto close = entry.find(']');
        // "[::1]:80" has close at 4 and ':' at 5, giving host "::1" and port "80"; "[::1]" alone
        // fails because nothing follows the bracket.
        if (close == std::string::npos || close + 1 >= entry.size() || entry[close + 1] != ':')
            return NOT_UNDERSTOOD;
        address->host = entry.substr(1, close - 1);
        colon = close + 1;
    } else {
        // The last colon is taken, so "host:80" splits at 4; a host with further colons is refused
        // just below.
        colon = entry.rfind(':');
        if (colon == std::string::npos) return NOT_UNDERSTOOD;
        address->host = entry.substr(0, colon);
        // A bare IPv6 literal is ambiguous about where the port starts.
        if (address->host.find(':') != std::string::npos) return NOT_UNDERSTOOD;
    }
    address->port = entry.substr(colon + 1);
    return !address->host.empty() && IsPort(address->port) ? "" : NOT_UNDERSTOOD;
}

}  // namespace

std::vector<ServerAddress> ParseServerList(const std::string& value,
                                           std::vector<SkippedEntry>* skipped) {
    std::vector<ServerAddress> servers;
    std::string::size_type start = 0;
    for (;;) {
        auto comma = value.find(',', start);
        // When no comma is left, comma - start wraps to a huge count and substr takes the rest of
        // the string; an empty piece such as after a trailing comma is ignored.
        std::string entry = Trim(value.substr(start, comma - start));
        ServerAddress address;
        if (!entry.empty()) {
            std::string why = ParseEntry(entry, &address);
            if (why.empty()) {
                servers.push_back(std::move(address));
            } else if (skipped) {
                skipped->push_back({entry, std::move(why)});
            }
        }
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return servers;
}

}  // namespace platform::usbip
