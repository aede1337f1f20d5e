/*
 * Turns a failed connection to a USB/IP server (an errno) or a failed receive of its answer into a
 * short phrase; in both, an interruption gives the same NOT_ASKED_TO_THE_END text.
 */
#include "platform/usb_host/usbip/devlist.h"

#include <cerrno>
#include <cstring>

namespace platform::usbip {

std::string ConnectFailure(int error) {
    switch (error) {
        case ECONNREFUSED:
            return "refused the connection";
        case ENOENT:
            return "no socket at that path";
        case ETIMEDOUT:
            return "did not accept the connection in time";
        case EINTR:
            return NOT_ASKED_TO_THE_END;
        case EHOSTUNREACH:
            return "cannot be reached";
        default:
            // Other errors keep the system's own wording, e.g. "cannot be connected to: " followed
            // by strerror's text.
            return std::string("cannot be connected to: ") + std::strerror(error);
    }
}

std::string ReceiveFailure(IoResult result) {
    switch (result) {
        case IoResult::Closed:
            return "closed the connection without a complete answer";
        case IoResult::Interrupted:
            return NOT_ASKED_TO_THE_END;
        default:
            // Every other result is reported as silence.
            return "stayed silent (no answer in time)";
    }
}

}  // namespace platform::usbip
