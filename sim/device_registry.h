#pragma once
// The devices that the server exports, with their bus ids, and which of them are imported.
// Thread-safe: every connection thread asks it for the device list and for imports.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sim/device_model.h"
#include "wire/usbip_codec.h"

namespace sim {

struct ExportedDevice {
    std::shared_ptr<const DeviceModel> model;
    std::string busid;  // "1-<devnum>"
    std::uint32_t busnum = 1;
    std::uint32_t devnum = 0;
};

class DeviceRegistry;

// One import of a device; the device is free again when the lease goes.
class ImportLease {
  public:
    ImportLease() = default;
    ImportLease(DeviceRegistry* leasedFrom, std::size_t device)
        : registry(leasedFrom), index(device) {}
    ~ImportLease();
    ImportLease(ImportLease&& other) noexcept;
    ImportLease& operator=(ImportLease&& other) noexcept;
    ImportLease(const ImportLease&) = delete;
    ImportLease& operator=(const ImportLease&) = delete;

    bool Held() const { return registry != nullptr; }

  private:
    void Release();
    DeviceRegistry* registry = nullptr;
    std::size_t index = 0;
};

class DeviceRegistry {
  public:
    // `sharedImport`: several hosts may import the same device at once, each with its own
    // session; otherwise a second import is refused with ST_DEV_BUSY.
    DeviceRegistry(std::vector<ExportedDevice> devices, bool sharedImport);

    const std::vector<ExportedDevice>& Devices() const { return devices; }

    // The whole OP_REP_DEVLIST message.
    std::vector<std::uint8_t> DevlistReply() const;
    // The 312-byte device record of one device.
    wire::usbip::DeviceRecord Record(const ExportedDevice& device) const;

    // Imports the device with this busid: ST_OK with a held lease, ST_NODEV or ST_DEV_BUSY.
    std::uint32_t Import(const std::string& busid, ImportLease* lease,
                         const ExportedDevice** device);

  private:
    friend class ImportLease;
    void Release(std::size_t index);

    const std::vector<ExportedDevice> devices;
    const bool sharedImport;
    std::mutex mutex;
    std::vector<int> imports;  // per device, guarded by mutex
};

}  // namespace sim
