#pragma once
// What the client keeps of a USB/IP server's device list (OP_REQ_DEVLIST), and what a failed
// request means in words for a person.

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

}  // namespace platform::usbip
