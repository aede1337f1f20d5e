#pragma once
// One client connection, served on its own thread from the first byte to the last.

#include "sim/device_registry.h"
#include "sim/stop_flag.h"

namespace sim {

// Serves the connection on `fd` to its end: one OP request (a device list, or an import that
// turns the connection into the device's URB stream) and then URBs until the client goes,
// sends something malformed, or the device unplugs. Shuts the socket down before it returns;
// the caller still owns and closes `fd`.
void ServeConnection(int fd, DeviceRegistry& registry, const StopFlag& stop);

}  // namespace sim
