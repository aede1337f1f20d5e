#pragma once
// A CHwAccessUsb that answers the command protocol from a small memory image: version and
// status as a healthy device, memory reads from the image (zeros outside it). A test can make
// one memory read fail or answer short, and sees every memory read request that was sent.

#include <cstdint>
#include <map>
#include <vector>

#include "usb/hw_access_usb.h"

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
    // `bytes` lies at device address `base`; every other address reads as 0.
    MemoryImageDevice(std::uint32_t base, std::vector<std::uint8_t> bytes,
                      std::uint32_t protocolVersion = 4);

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
    enum class Pending { None, Version, Status, Memory };

    std::int32_t AnswerMemoryRead(std::uint8_t* buffer, std::uint32_t length);

    std::uint32_t base;
    std::vector<std::uint8_t> image;
    std::uint32_t version;
    bool isOpen = false;
    Pending pending = Pending::None;
    std::vector<MemoryRequestRecord> requests;
    std::map<std::size_t, std::int32_t> failures;
    std::map<std::size_t, std::uint32_t> shortfalls;
};

}  // namespace pxtest
