#include "tests/support/memory_device.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "wire/command_codec.h"
#include "wire/device_protocol.h"

namespace pxtest {
namespace {

namespace dw = wire::device;

// What a driver returns for a transfer that did not happen (ERROR_GEN_FAILURE).
constexpr std::int32_t TRANSFER_FAILED = 31;

sim::DeviceSettings Reporting(std::uint32_t protocolVersion) {
    sim::DeviceSettings settings;
    settings.faults.protocolVersion = protocolVersion;
    return settings;
}

}  // namespace

MemoryImageDevice::MemoryImageDevice(std::uint32_t base, const std::vector<std::uint8_t>& bytes,
                                     std::uint32_t protocolVersion)
    : MemoryImageDevice(std::make_shared<const sim::MemoryImage>(base, bytes), protocolVersion) {}

MemoryImageDevice::MemoryImageDevice(std::shared_ptr<const sim::MemoryImage> memory,
                                     std::uint32_t protocolVersion)
    : model(Reporting(protocolVersion), std::move(memory)), session(model) {}

void MemoryImageDevice::FailMemoryRead(std::size_t index, std::int32_t status) {
    failures[index] = status;
}

void MemoryImageDevice::ShortenMemoryRead(std::size_t index, std::uint32_t missing) {
    shortfalls[index] = missing;
}

std::int32_t MemoryImageDevice::Open(const std::u16string& path) {
    if (path.empty()) return 1;
    isOpen = true;
    return 0;
}

std::int32_t MemoryImageDevice::Close() {
    if (!isOpen) return 1;
    isOpen = false;
    return 0;
}

std::int32_t MemoryImageDevice::Write(const std::uint8_t* buffer, std::uint32_t length,
                                      std::uint32_t /*timeout*/) {
    answeringRead.reset();
    if (!isOpen) return TRANSFER_FAILED;
    if (session.BulkOut(dw::BULK_OUT_PIPE, buffer, length) != sim::TransferStatus::Ok)
        return TRANSFER_FAILED;
    if (const auto read = wire::codec::DecodeMemoryRequest(buffer, length)) {
        answeringRead = requests.size();
        requests.push_back({read->address, read->length});
    }
    return 0;
}

std::int32_t MemoryImageDevice::Read(std::uint8_t* buffer, std::uint32_t length,
                                     std::uint32_t /*timeout*/) {
    const std::optional<std::size_t> memoryRead = std::exchange(answeringRead, std::nullopt);
    if (!isOpen) return TRANSFER_FAILED;
    const sim::InTransfer answer = session.BulkIn(dw::BULK_IN_PIPE, length);
    // Pending: nothing was asked, and a real device would let the transfer time out.
    if (answer.status != sim::TransferStatus::Ok) return TRANSFER_FAILED;

    std::uint32_t deliver = answer.length;
    if (memoryRead) {
        // A failed transfer loses what it took off the pipe; a short one loses its last bytes.
        if (auto failure = failures.find(*memoryRead); failure != failures.end())
            return failure->second;
        if (auto shortfall = shortfalls.find(*memoryRead); shortfall != shortfalls.end())
            deliver -= std::min(deliver, shortfall->second);
    }
    // With nothing to deliver the buffer may be null.
    if (deliver != 0) std::memcpy(buffer, answer.data, deliver);
    return 0;
}

}  // namespace pxtest
