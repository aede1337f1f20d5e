#pragma once
// Asking one USB/IP server for its device list, blocking, one server at a time: the client as it
// was before the poll loop (AskServers) asked every server at once. No run of the tool
// takes this way; it stays as the discovery benchmark's baseline, the fuzzer's way into the
// device list reader, and the words of each failure in one place to test.

#include <string>
#include <vector>

#include "platform/usb_host/usbip/server_queries.h"
#include "platform/usb_host/usbip/usbip_socket.h"

namespace pxtest {

using platform::usbip::Deadline;
using platform::usbip::ExportedDevice;
using platform::usbip::ServerAddress;

// Connects, sends OP_REQ_DEVLIST and reads the whole answer before the deadline. False when
// the server cannot be reached, closes early, is too slow, or answers anything but a
// well-formed device list; *devices is then empty, and *failure (when given) says which of
// these it was, in words for a person. Keeps at most MAX_DEVICES_KEPT_PER_SERVER devices.
bool QueryExportedDevices(const ServerAddress& server, Deadline deadline,
                          std::vector<ExportedDevice>* devices, std::string* failure = nullptr);
// The same over a connection that is already made.
bool QueryExportedDevicesOver(int fd, Deadline deadline, std::vector<ExportedDevice>* devices,
                              std::string* failure = nullptr);

}  // namespace pxtest
