#include "platform/usb_host/usbip/devlist.h"

#include <cerrno>
#include <cstring>

namespace platform::usbip {

DevlistParser::DevlistParser(std::size_t keepAtMost, std::string wantedBusid)
    : keep(keepAtMost), wanted(std::move(wantedBusid)) {
    Begin(Stage::Head, wire::usbip::OP_HEADER_SIZE + wire::usbip::DEVLIST_COUNT_SIZE);
}

void DevlistParser::Begin(Stage next, std::size_t size) {
    stage = next;
    pieceSize = size;
    have = 0;
}

void DevlistParser::Took(std::size_t count) {
    have += count;
    if (done || have < pieceSize) return;
    switch (stage) {
        case Stage::Head: {
            const wire::usbip::OpHeader header = wire::usbip::DecodeOpHeader(piece);
            if (header.version != wire::usbip::VERSION ||
                header.code != wire::usbip::OP_REP_DEVLIST || header.status != wire::usbip::ST_OK) {
                done = refused = true;
                return;
            }
            announced = wire::usbip::DecodeDevlistCount(piece + wire::usbip::OP_HEADER_SIZE);
            if (announced == 0) done = true;
            Begin(Stage::Record, wire::usbip::DEVICE_RECORD_SIZE);
            return;
        }
        case Stage::Record: {
            const wire::usbip::DeviceRecord decoded = wire::usbip::DecodeDeviceRecord(piece);
            current = ExportedDevice{};
            // A busid that fills all 32 bytes cannot be named in an import request.
            const bool importable =
                !decoded.busid.empty() && decoded.busid.size() < wire::usbip::BUSID_SIZE;
            const bool isWanted = importable && !wanted.empty() && decoded.busid == wanted;
            currentKept = importable && (kept < keep || isWanted);
            if (importable && kept < keep) ++kept;
            if (isWanted) wantedSeen = true;
            if (currentKept) {
                current.busid = decoded.busid;
                current.vendorId = decoded.idVendor;
                current.productId = decoded.idProduct;
                current.deviceClass = decoded.bDeviceClass;
            }
            interfacesLeft = decoded.bNumInterfaces;
            if (interfacesLeft == 0) {
                EndRecord();
            } else {
                Begin(Stage::Interface, wire::usbip::INTERFACE_RECORD_SIZE);
            }
            return;
        }
        case Stage::Interface:
            if (currentKept)
                current.interfaceClasses.push_back(
                    wire::usbip::DecodeInterfaceRecord(piece).bInterfaceClass);
            if (--interfacesLeft == 0) {
                EndRecord();
            } else {
                Begin(Stage::Interface, wire::usbip::INTERFACE_RECORD_SIZE);
            }
            return;
    }
}

void DevlistParser::EndRecord() {
    if (currentKept) devices.push_back(std::move(current));
    ++read;
    if (read == announced) done = true;
    Begin(Stage::Record, wire::usbip::DEVICE_RECORD_SIZE);
}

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
            return "stayed silent (no answer in time)";
    }
}

bool QueryExportedDevices(const ServerAddress& server, Deadline deadline,
                          std::vector<ExportedDevice>* devices, std::string* failure) {
    devices->clear();
    UniqueFd connection;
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
        DevlistParser parser;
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
        if (parser.Refused()) why = NOT_A_DEVICE_LIST;
    }
    if (failure) *failure = why;
    return false;
}

}  // namespace platform::usbip
