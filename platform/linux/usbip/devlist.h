#pragma once
// Asking one USB/IP server which devices it exports (OP_REQ_DEVLIST).

#include <cstdint>
#include <string>
#include <vector>

#include "platform/linux/usbip/usbip_socket.h"

namespace platform::usbip {

struct ExportedDevice {
    std::string busid;
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
    std::uint8_t deviceClass = 0;
    std::vector<std::uint8_t> interfaceClasses;  // bInterfaceClass of each interface, in order
};

// Why a server has no answer when the user asked the run to end before it came.
constexpr const char* NOT_ASKED_TO_THE_END = "was not asked to the end: the run was interrupted";

// Connects, sends OP_REQ_DEVLIST and reads the whole answer before the deadline. False when
// the server cannot be reached, closes early, is too slow, or answers anything but a
// well-formed device list; *devices is then empty, and *failure (when given) says which of
// these it was, in words for a person.
bool QueryExportedDevices(const ServerAddress& server, Deadline deadline,
                          std::vector<ExportedDevice>* devices, std::string* failure = nullptr);
// The same over a connection that is already made.
bool QueryExportedDevicesOver(int fd, Deadline deadline, std::vector<ExportedDevice>* devices,
                              std::string* failure = nullptr);

}  // namespace platform::usbip
