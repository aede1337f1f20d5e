/*
 * Carries out the USB/IP device list exchange under one deadline. QueryExportedDevices connects
 * and hands the socket to QueryExportedDevicesOver, which sends one OP_REQ_DEVLIST header.
 * ReadDeviceList then reads the reply header with the device count, then each device record
 * followed by its interface records. ConnectFailure, ReceiveFailure and the send branch turn each
 * failure into a sentence for a person, and the device vector is empty whenever false comes back.
 */
#include "platform/linux/usbip/devlist.h"

#include <cerrno>
#include <cstring>

#include "wire/usbip_codec.h"

namespace platform::usbip {
namespace {

// More than any real host has; a larger count is garbage, not a list to wait for.
constexpr std::uint32_t MAX_EXPORTED_DEVICES = 1024;

const char NOT_A_DEVICE_LIST[] = "answered with something other than a USB/IP device list";

// EINTR is reported as the interrupted run, and any code not named here falls back to strerror's
// text.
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

// Every result other than Closed or Interrupted reads as silence, so a new IoResult value would be
// reported as a timeout.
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

bool ReadDeviceList(int fd, Deadline deadline, std::vector<ExportedDevice>* devices,
                    std::string* failure) {
    std::uint8_t op[wire::usbip::OP_HEADER_SIZE + wire::usbip::DEVLIST_COUNT_SIZE];
    // Header and count come in one read, so a reply shorter than both fails here before anything
    // is decoded.
    if (const IoResult got = RecvExact(fd, op, sizeof op, deadline); got != IoResult::Ok) {
        *failure = ReceiveFailure(got);
        return false;
    }
    const wire::usbip::OpHeader header = wire::usbip::DecodeOpHeader(op);
    const std::uint32_t count = wire::usbip::DecodeDevlistCount(op + wire::usbip::OP_HEADER_SIZE);
    // The count is checked before any record is read, so a garbled count above 1024 cannot make
    // the loop wait out the deadline for records that never come.
    if (header.version != wire::usbip::VERSION || header.code != wire::usbip::OP_REP_DEVLIST ||
        header.status != wire::usbip::ST_OK || count > MAX_EXPORTED_DEVICES) {
        *failure = NOT_A_DEVICE_LIST;
        return false;
    }

    for (std::uint32_t i = 0; i < count; ++i) {
        std::uint8_t record[wire::usbip::DEVICE_RECORD_SIZE];
        if (const IoResult got = RecvExact(fd, record, sizeof record, deadline);
            got != IoResult::Ok) {
            *failure = ReceiveFailure(got);
            return false;
        }
        const wire::usbip::DeviceRecord decoded = wire::usbip::DecodeDeviceRecord(record);
        // A busid that fills all 32 bytes cannot be named in an import request.
        const bool importable =
            !decoded.busid.empty() && decoded.busid.size() < wire::usbip::BUSID_SIZE;

        ExportedDevice device;
        device.busid = decoded.busid;
        device.vendorId = decoded.idVendor;
        device.productId = decoded.idProduct;
        device.deviceClass = decoded.bDeviceClass;
        // The interface records are read even for a device that will be dropped; skipping them
        // would leave the next device record starting in the middle of them.
        for (unsigned n = 0; n < decoded.bNumInterfaces; ++n) {
            std::uint8_t interface[wire::usbip::INTERFACE_RECORD_SIZE];
            if (const IoResult got = RecvExact(fd, interface, sizeof interface, deadline);
                got != IoResult::Ok) {
                *failure = ReceiveFailure(got);
                return false;
            }
            device.interfaceClasses.push_back(
                wire::usbip::DecodeInterfaceRecord(interface).bInterfaceClass);
        }
        // A device with an empty busid, or one as long as BUSID_SIZE, is left out without making
        // the call fail.
        if (importable) devices->push_back(std::move(device));
    }
    return true;
}

}  // namespace

bool QueryExportedDevices(const ServerAddress& server, Deadline deadline,
                          std::vector<ExportedDevice>* devices, std::string* failure) {
    // Cleared first so that a failed connect also leaves the vector empty.
    devices->clear();
    UniqueFd connection;
    if (const int error = Connect(server, deadline, &connection); error != 0) {
        // Here failure is optional, while ReadDeviceList always writes into the local why.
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
        // A failed send is put into words as ReceiveFailure does for receives.
        why = sent == IoResult::Closed        ? "closed the connection before the request"
              : sent == IoResult::Interrupted ? NOT_ASKED_TO_THE_END
                                              : "did not take the request in time";
    } else if (ReadDeviceList(fd, deadline, devices, &why)) {
        return true;
    }
    // Cleared again because ReadDeviceList may have pushed some devices before a later record
    // failed.
    devices->clear();
    if (failure) *failure = why;
    return false;
}

}  // namespace platform::usbip
