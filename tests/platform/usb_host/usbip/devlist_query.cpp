/*
 * Asks one USB/IP server for its device list and blocks until it gets it. QueryExportedDevices
 * connects and hands the socket to QueryExportedDevicesOver. That function sends one
 * OP_REQ_DEVLIST header, then feeds a DevlistParser exactly as many bytes as it asks for each
 * time, until it needs none or a receive fails.
 */
#include "tests/platform/usb_host/usbip/devlist_query.h"

#include "wire/usbip_codec.h"

namespace pxtest {

using namespace platform::usbip;

bool QueryExportedDevices(const ServerAddress& server, Deadline deadline,
                          std::vector<ExportedDevice>* devices, std::string* failure) {
    // Cleared first, so every false return, including a failed connect, leaves the list empty.
    devices->clear();
    platform::UniqueFd connection;
    if (const int error = Connect(server, deadline, &connection); error != 0) {
        if (failure) *failure = ConnectFailure(error);
        return false;
    }
    return QueryExportedDevicesOver(connection.Get(), deadline, devices, failure);
}

bool QueryExportedDevicesOver(int fd, Deadline deadline, std::vector<ExportedDevice>* devices,
                              std::string* failure) {
    devices->clear();
    std::string why;
    std::uint8_t request[wire::usbip::OP_HEADER_SIZE];
    wire::usbip::EncodeOpHeader(
        wire::usbip::OpHeader{wire::usbip::VERSION, wire::usbip::OP_REQ_DEVLIST,
                              wire::usbip::ST_OK},
        request);
    if (const IoResult sent = SendAll(fd, request, sizeof request, deadline);
        sent != IoResult::Ok) {
        why = sent == IoResult::Closed        ? "closed the connection before the request"
              : sent == IoResult::Interrupted ? NOT_ASKED_TO_THE_END
                                              : "did not take the request in time";
    } else {
        DevlistParser parser(MAX_DEVICES_KEPT_PER_SERVER);
        // Need gives the size of the next piece the parser wants, and Room gives where it goes; a
        // piece is handed over with Took only after it arrived whole.
        while (parser.Need() > 0) {
            const std::size_t need = parser.Need();
            if (const IoResult got = RecvExact(fd, parser.Room(), need, deadline);
                got != IoResult::Ok) {
                why = ReceiveFailure(got);
                break;
            }
            parser.Took(need);
        }
        if (parser.Complete()) {
            *devices = parser.TakeDevices();
            return true;
        }
        // A refusal by the parser replaces any receive failure as the reason given.
        if (parser.Refused()) why = NOT_A_DEVICE_LIST;
    }
    if (failure) *failure = why;
    return false;
}

}  // namespace pxtest
