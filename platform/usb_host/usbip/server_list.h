#pragma once
// The USBIP_SERVERS variable: which servers to ask.

#include <string>
#include <vector>

#include "platform/usb_host/usbip/usbip_socket.h"

namespace platform::usbip {

constexpr const char* SERVERS_VARIABLE = "USBIP_SERVERS";

// An entry of the variable that names no server to ask, as the user wrote it, and why.
struct SkippedEntry {
    std::string entry;
    std::string why;
    bool operator==(const SkippedEntry& other) const {
        return entry == other.entry && why == other.why;
    }
};

// Comma-separated "unix:/path" or "host:port" ("[v6addr]:port" for an IPv6 literal). Blanks
// around an entry are dropped; an entry that is neither form, and a "unix:" entry whose path is
// relative (it would resolve in the current folder, which other users may write to: a socket
// planted there would answer as a device), is skipped (and added to *skipped when given).
std::vector<ServerAddress> ParseServerList(const std::string& value,
                                           std::vector<SkippedEntry>* skipped = nullptr);

}  // namespace platform::usbip
