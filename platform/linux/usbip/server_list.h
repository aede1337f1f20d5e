#pragma once
// The USBIP_SERVERS variable and the instance names that USB/IP devices get.

#include <string>
#include <vector>

#include "platform/linux/usbip/usbip_socket.h"

namespace platform::usbip {

constexpr const char* SERVERS_VARIABLE = "USBIP_SERVERS";

// Comma-separated "unix:/path" or "host:port" ("[v6addr]:port" for an IPv6 literal). Blanks
// around an entry are dropped; an entry that is neither form is skipped (and added to
// *skipped when given).
std::vector<ServerAddress> ParseServerList(const std::string& value,
                                           std::vector<std::string>* skipped = nullptr);

// "usbip&<server>&<busid>", each part escaped so that the result is lower-case ASCII without
// '#' and two different (server, busid) pairs never share a name.
std::string InstanceName(const std::string& serverEntry, const std::string& busid);

}  // namespace platform::usbip
