#pragma once
// A CHwAccessUsb in front of the virtual device's model (sim::DeviceSession): what is written
// goes to its bulk OUT pipe, and reads take its answers from its bulk IN pipe. Its memory holds
// a test's bytes at one address and zeros everywhere else. On top of the model a test can make
// one memory read fail or answer short, and sees every memory read request that was sent.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "sim/device_model.h"
#include "sim/memory_image.h"
#include "usb/hw_access_usb.h"
#include "wire/device_protocol.h"

namespace pxtest {

struct MemoryRequestRecord {
    std::uint32_t address;
    std::uint32_t length;
    bool operator==(const MemoryRequestRecord& other) const {
        return address == other.address && length == other.length;
    }
};

class MemoryImageDevice : public TqUsb::CHwAccessUsb {
  public:
    // `bytes` lies at device address `base`; every other address reads as 0. The device
    // reports `protocolVersion` (sim::Faults::protocolVersion).
    MemoryImageDevice(std::uint32_t base, const std::vector<std::uint8_t>& bytes,
                      std::uint32_t protocolVersion = wire::device::MIN_MEMORY_READ_VERSION);
    // The same over a memory the caller built, which devices may share.
    explicit MemoryImageDevice(
        std::shared_ptr<const sim::MemoryImage> memory,
        std::uint32_t protocolVersion = wire::device::MIN_MEMORY_READ_VERSION);
    // The session refers to the model.
    MemoryImageDevice(const MemoryImageDevice&) = delete;
    MemoryImageDevice& operator=(const MemoryImageDevice&) = delete;

    // The answer to memory read number `index` (0 = the first after Open) fails with `status`
    // and leaves the destination untouched.
    void FailMemoryRead(std::size_t index, std::int32_t status);
    // The answer to memory read number `index` delivers `missing` bytes less than asked; the
    // transfer still reports success, as the driver cannot tell.
    void ShortenMemoryRead(std::size_t index, std::uint32_t missing);

    const std::vector<MemoryRequestRecord>& MemoryRequests() const { return requests; }

    std::int32_t Open(const std::u16string& path) override;
    std::int32_t Close() override;
    std::int32_t Read(std::uint8_t* buffer, std::uint32_t length, std::uint32_t timeout) override;
    std::int32_t Write(const std::uint8_t* buffer, std::uint32_t length,
                       std::uint32_t timeout) override;
    std::int32_t PollCancel() override { return 0; }

  private:
    sim::DeviceModel model;
    sim::DeviceSession session;
    bool isOpen = false;
    // The memory read (its index in `requests`) whose answer the next Read takes.
    std::optional<std::size_t> answeringRead;
    std::vector<MemoryRequestRecord> requests;
    std::map<std::size_t, std::int32_t> failures;
    std::map<std::size_t, std::uint32_t> shortfalls;
};

}  // namespace pxtest
