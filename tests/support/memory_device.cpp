#include "tests/support/memory_device.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "wire/command_codec.h"
#include "wire/device_protocol.h"

namespace pxtest {

namespace codec = wire::codec;
namespace dw = wire::device;

// What a driver returns for a transfer that did not happen (ERROR_GEN_FAILURE).
constexpr std::int32_t TRANSFER_FAILED = 31;

MemoryImageDevice::MemoryImageDevice(std::uint32_t imageBase, std::vector<std::uint8_t> bytes,
                                     std::uint32_t protocolVersion)
    : base(imageBase), image(std::move(bytes)), version(protocolVersion) {}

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
    pending = Pending::None;
    if (!isOpen) return TRANSFER_FAILED;
    const std::uint32_t command = length >= 4 ? wire::GetLe32(buffer) : 0;
    if (length == dw::SHORT_REQUEST_SIZE && command == dw::CMD_VERSION) {
        pending = Pending::Version;
    } else if (length == dw::SHORT_REQUEST_SIZE && command == dw::CMD_STATUS) {
        pending = Pending::Status;
    } else if (length == dw::MEMORY_REQUEST_SIZE && command == dw::CMD_READ_MEMORY) {
        requests.push_back({wire::GetLe32(buffer + 4), wire::GetLe32(buffer + 8)});
        pending = Pending::Memory;
    }
    return 0;
}

std::int32_t MemoryImageDevice::Read(std::uint8_t* buffer, std::uint32_t length,
                                     std::uint32_t /*timeout*/) {
    const Pending answering = std::exchange(pending, Pending::None);
    if (!isOpen) return TRANSFER_FAILED;
    codec::Answer answer{};
    switch (answering) {
        case Pending::Version:
            wire::PutLe32(answer.data() + codec::VERSION_ECHO_OFFSET, dw::VERSION_ECHO);
            wire::PutLe32(answer.data() + codec::VERSION_VALUE_OFFSET, version);
            break;
        case Pending::Status:
            wire::PutLe32(answer.data() + codec::STATUS_ACK_OFFSET, dw::STATUS_ACK);
            break;
        case Pending::Memory:
            return AnswerMemoryRead(buffer, length);
        case Pending::None:
            return TRANSFER_FAILED;  // nothing asked: a real device would time out
    }
    std::memcpy(buffer, answer.data(), std::min<std::size_t>(length, answer.size()));
    return 0;
}

std::int32_t MemoryImageDevice::AnswerMemoryRead(std::uint8_t* buffer, std::uint32_t length) {
    const std::size_t index = requests.size() - 1;
    const MemoryRequestRecord& request = requests.back();
    if (auto failure = failures.find(index); failure != failures.end()) return failure->second;

    std::uint32_t deliver = std::min(length, request.length);
    if (auto shortfall = shortfalls.find(index); shortfall != shortfalls.end())
        deliver -= std::min(deliver, shortfall->second);
    if (deliver == 0) return 0;  // the buffer may be null then
    // 64-bit so that a request near the top of the 32-bit space cannot wrap.
    const std::uint64_t from = request.address;
    const std::uint64_t low = std::max<std::uint64_t>(from, base);
    const std::uint64_t high = std::min<std::uint64_t>(from + deliver, base + image.size());
    std::memset(buffer, 0, deliver);
    if (low < high) std::memcpy(buffer + (low - from), image.data() + (low - base), high - low);
    return 0;
}

}  // namespace pxtest
