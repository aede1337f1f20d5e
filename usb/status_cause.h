#pragma once
// What a status code of the USB layer says about the device, in terms a user can act on. The
// codes themselves pass upward unchanged; this only reads them.

#include <cstdint>

namespace TqUsb {

enum class StatusCause {
    Unnamed,           // no cause to name: report the code itself
    StoppedAnswering,  // a transfer ran into the pipe's time limit
    Unplugged,         // the device went away after it was opened
    NoAccess,          // the device is there, but this user may not open it
    ProtocolTooOld,    // memory reads refused: the protocol version is below 4
    BadAnswer,         // an answer arrived but failed its check
    Cancelled,         // the user asked the run to end
};

// Takes any status of the layer: a driver transfer's raw Windows code, the driver's Open code
// (converted as HRESULT_FROM_WIN32 does), or one of the connection's own codes.
StatusCause CauseOfStatus(std::int32_t status);

}  // namespace TqUsb
