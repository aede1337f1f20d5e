/*
 * Asks a USB/IP server for its exported devices and decodes the reply. The reply is a header with
 * a device count, then one fixed record per device, each followed by one record per interface. All
 * reads use the one deadline. Any short read, wrong header or implausible count fails the whole
 * query and leaves the list empty. A device whose bus id cannot be used in an import is read in
 * full but not kept.
 */
#include "platform/usbip/devlist.h"

#include "platform/usbip/usbip_wire.h"

namespace platform::usbip {
namespace {

// More than any real host has; a larger count is garbage, not a list to wait for.
constexpr std::uint32_t MAX_EXPORTED_DEVICES = 1024;

bool ReadDeviceList(int fd, Deadline deadline, std::vector<ExportedDevice>* devices) {
    std::uint8_t op[wire::OP_HEADER_SIZE + wire::DEVLIST_COUNT_SIZE];
    // Header and device count arrive as one exact read.
    if (RecvExact(fd, op, sizeof op, deadline) != IoResult::Ok) return false;
    const wire::OpHeader header = wire::DecodeOpHeader(op);
    if (header.version != wire::VERSION || header.code != wire::OP_REP_DEVLIST ||
        header.status != wire::ST_OK)
        return false;
    const std::uint32_t count = wire::DecodeDevlistCount(op + wire::OP_HEADER_SIZE);
    // Fails before waiting on a count no real list would have.
    if (count > MAX_EXPORTED_DEVICES) return false;

    for (std::uint32_t i = 0; i < count; ++i) {
        std::uint8_t record[wire::DEVICE_RECORD_SIZE];
        if (RecvExact(fd, record, sizeof record, deadline) != IoResult::Ok) return false;
        const wire::DeviceRecord decoded = wire::DecodeDeviceRecord(record);
        // A busid that fills all 32 bytes cannot be named in an import request.
        const bool importable = !decoded.busid.empty() && decoded.busid.size() < wire::BUSID_SIZE;

        ExportedDevice device;
        device.busid = decoded.busid;
        device.vendorId = decoded.idVendor;
        device.productId = decoded.idProduct;
        device.deviceClass = decoded.bDeviceClass;
        // A device's interface records are consumed even when it will be dropped; otherwise the
        // next device record would be read from the middle of them.
        for (unsigned n = 0; n < decoded.bNumInterfaces; ++n) {
            std::uint8_t interface[wire::INTERFACE_RECORD_SIZE];
            if (RecvExact(fd, interface, sizeof interface, deadline) != IoResult::Ok) return false;
            device.interfaceClasses.push_back(
                wire::DecodeInterfaceRecord(interface).bInterfaceClass);
        }
        if (importable) devices->push_back(std::move(device));
    }
    return true;
}

}  // namespace

bool QueryExportedDevices(const ServerAddress& server, Deadline deadline,
                          std::vector<ExportedDevice>* devices) {
    // Cleared up front, so a failed connect also leaves the list empty.
    devices->clear();
    UniqueFd connection;
    // Connect returns an errno value; any nonzero value ends the query.
    if (Connect(server, deadline, &connection) != 0) return false;
    return QueryExportedDevicesOver(connection.Get(), deadline, devices);
}

bool QueryExportedDevicesOver(int fd, Deadline deadline, std::vector<ExportedDevice>* devices) {
    devices->clear();
    std::uint8_t request[wire::OP_HEADER_SIZE];
    // The request is a bare header; its status field carries ST_OK.
    wire::EncodeOpHeader(wire::OpHeader{wire::VERSION, wire::OP_REQ_DEVLIST, wire::ST_OK}, request);
    if (SendAll(fd, request, sizeof request, deadline) != IoResult::Ok ||
        !ReadDeviceList(fd, deadline, devices)) {
        // Drops devices already decoded before a later read failed.
        devices->clear();
        return false;
    }
    return true;
}

}  // namespace platform::usbip
