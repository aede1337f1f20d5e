#pragma once
// Asking several USB/IP servers for their device lists at once, so that silent servers cost an
// enumeration one time limit together, not one each.

#include <chrono>
#include <string>
#include <vector>

#include "platform/linux/usbip/devlist.h"

namespace platform::usbip {

// One server's answer to the device list request.
struct ServerAnswer {
    bool answered = false;
    bool silent = false;  // it let its whole time limit pass (else it refused or answered badly)
    std::string failure;  // in words for a person, when not answered
    std::vector<ExportedDevice> devices;
};

// Asks every server at once, each within `limit`; the answers keep the servers' order. A request
// to end the run (Ctrl-C) ends the wait at once: a server that has not answered then has not
// answered ("the run was interrupted").
std::vector<ServerAnswer> AskServers(const std::vector<ServerAddress>& servers,
                                     std::chrono::milliseconds limit);

}  // namespace platform::usbip
