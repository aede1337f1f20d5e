#pragma once
// Asking every USB/IP server for its device list at once, in one thread: one poll loop over
// non-blocking sockets, so that silent servers cost an enumeration one time limit together,
// whatever the machine allows (no thread is made; when descriptors are short, the servers are
// asked in waves that share the limit).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/usb_host/usbip/usbip_socket.h"
#include "wire/usbip_devlist.h"

namespace platform::usbip {

using wire::usbip::DevlistParser;
using wire::usbip::ExportedDevice;

// The most devices of one server that the run keeps. A server says itself how many it lists,
// and may list any number; what it makes the run hold is bounded here, whatever it says. More
// than any real host exports.
constexpr std::size_t MAX_DEVICES_KEPT_PER_SERVER = 256;

// Why a server has no answer when the user asked the run to end before it came.
constexpr const char* NOT_ASKED_TO_THE_END = "was not asked to the end: the run was interrupted";
constexpr const char* NOT_A_DEVICE_LIST = "answered with something other than a USB/IP device list";

// What a failed connect means, in words for a person.
std::string ConnectFailure(int error);
// What a receive that ended early means, in words for a person.
std::string ReceiveFailure(IoResult result);

// One server's answer to the device list request.
struct ServerAnswer {
    bool answered = false;
    bool silent = false;  // it let its whole time limit pass (else it refused or answered badly)
    std::string failure;  // in words for a person, when not answered
    std::vector<ExportedDevice> devices;
    // The server listed more devices than the run keeps of one server: `devices` holds the
    // first MAX_DEVICES_KEPT_PER_SERVER (and the wanted one, when it came later). `listed` is
    // the count the server announced, `readInTime` how many records came before the time limit
    // (the rest were not looked at).
    bool cut = false;
    std::uint32_t listed = 0;
    std::uint32_t readInTime = 0;
    bool wantedSeen = false;
};

// What the loop may use: the time limit of the whole discovery, and how many sockets it may
// hold open at once (0: as many as the process's descriptor limit leaves free).
struct AskLimits {
    std::chrono::milliseconds limit{2000};
    std::size_t atOnce = 0;
};

// Asks every server within one time limit; the answers keep the servers' order. `wanted`
// (empty, or one bus id per server, "" for none) names a device to look for on a server also
// past the devices kept of it. When fewer sockets can be open than there are servers, they are
// asked in waves that share the limit: each server gets its share, and a server that is done
// early makes room for the next at once. A request to end the run (Ctrl-C) ends the loop at
// once: a server that has not answered then has not answered ("the run was interrupted").
std::vector<ServerAnswer> AskServers(const std::vector<ServerAddress>& servers,
                                     const AskLimits& limits,
                                     const std::vector<std::string>& wanted = {});

// How many sockets the process may still open, keeping a reserve for the rest of the run.
std::size_t FreeDescriptors();

}  // namespace platform::usbip
