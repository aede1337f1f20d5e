/*
 * Answers the USB/IP device list from each exported model's descriptors and counts imports per
 * device under one mutex. Import finds a device by busid, raises its count and hands back a lease.
 * The lease lowers the count again when it is destroyed or overwritten. Moving a lease passes that
 * duty on, so each import is released once.
 */
#include "sim/device_registry.h"

#include <utility>

namespace sim {
namespace usbip = wire::usbip;

ImportLease::~ImportLease() { Release(); }

// The source is left with a null registry, so its destructor releases nothing and the count drops
// exactly once.
ImportLease::ImportLease(ImportLease&& other) noexcept
    : registry(std::exchange(other.registry, nullptr)), index(other.index) {}

ImportLease& ImportLease::operator=(ImportLease&& other) noexcept {
    if (this != &other) {
        // Gives back the lease this object held before it takes over the other's.
        Release();
        registry = std::exchange(other.registry, nullptr);
        index = other.index;
    }
    return *this;
}

void ImportLease::Release() {
    if (registry != nullptr) {
        std::exchange(registry, nullptr)->Release(index);
    }
}

DeviceRegistry::DeviceRegistry(std::vector<ExportedDevice> exported, bool shared)
    : devices(std::move(exported)), sharedImport(shared), imports(devices.size(), 0) {}

usbip::DeviceRecord DeviceRegistry::Record(const ExportedDevice& device) const {
    const std::vector<std::uint8_t>& d = device.model->DeviceDescriptor();
    usbip::DeviceRecord r;
    r.path = "/sys/devices/platform/px-k31a-sim/usb" + std::to_string(device.busnum) + "/" +
             device.busid;
    r.busid = device.busid;
    r.busnum = device.busnum;
    r.devnum = device.devnum;
    r.speed = usbip::SPEED_HIGH;
    // Offsets follow the standard device descriptor, whose fields are little-endian: bytes 8 and 9
    // holding 0x34 0x12 give idVendor 0x1234.
    r.idVendor = static_cast<std::uint16_t>(d[8] | (d[9] << 8));
    r.idProduct = static_cast<std::uint16_t>(d[10] | (d[11] << 8));
    r.bcdDevice = static_cast<std::uint16_t>(d[12] | (d[13] << 8));
    r.bDeviceClass = d[4];
    r.bDeviceSubClass = d[5];
    r.bDeviceProtocol = d[6];
    // Fixed at 1, the configuration a freshly attached session starts in.
    r.bConfigurationValue = 1;
    r.bNumConfigurations = d[17];
    r.bNumInterfaces = static_cast<std::uint8_t>(device.model->Interfaces().size());
    return r;
}

std::vector<std::uint8_t> DeviceRegistry::DevlistReply() const {
    std::vector<std::uint8_t> reply(usbip::OP_HEADER_SIZE + usbip::DEVLIST_COUNT_SIZE);
    usbip::EncodeOpHeader({usbip::VERSION, usbip::OP_REP_DEVLIST, usbip::ST_OK}, reply.data());
    usbip::EncodeDevlistCount(static_cast<std::uint32_t>(devices.size()),
                              reply.data() + usbip::OP_HEADER_SIZE);
    for (const ExportedDevice& device : devices) {
        // An offset is kept rather than a pointer because resize may move the buffer.
        std::size_t at = reply.size();
        reply.resize(at + usbip::DEVICE_RECORD_SIZE);
        usbip::EncodeDeviceRecord(Record(device), reply.data() + at);
        // Exactly bNumInterfaces records follow, or the client loses its place in the list.
        for (const InterfaceClass& i : device.model->Interfaces()) {
            at = reply.size();
            reply.resize(at + usbip::INTERFACE_RECORD_SIZE);
            usbip::EncodeInterfaceRecord(
                {i.bInterfaceClass, i.bInterfaceSubClass, i.bInterfaceProtocol}, reply.data() + at);
        }
    }
    return reply;
}

std::uint32_t DeviceRegistry::Import(const std::string& busid, ImportLease* lease,
                                     const ExportedDevice** device) {
    // The device list is const, so the search needs no lock; if busids repeat, the first match
    // wins.
    for (std::size_t i = 0; i < devices.size(); ++i) {
        if (devices[i].busid != busid) {
            continue;
        }
        {
            // Only the count is locked. The lease is assigned after the lock goes because that
            // move assignment releases any lease the caller already held, and that release takes
            // this same non-recursive mutex.
            std::lock_guard<std::mutex> lock(mutex);
            // With sharing on, the count just grows: two hosts importing one device leave it at 2.
            if (imports[i] > 0 && !sharedImport) {
                return usbip::ST_DEV_BUSY;
            }
            ++imports[i];
        }
        *lease = ImportLease(this, i);
        *device = &devices[i];
        return usbip::ST_OK;
    }
    return usbip::ST_NODEV;
}

void DeviceRegistry::Release(std::size_t index) {
    std::lock_guard<std::mutex> lock(mutex);
    // Runs from ImportLease::Release, once for each lease that still holds a registry.
    --imports[index];
}

}  // namespace sim
