#include "usb/usb_device.h"

#include <utility>

#include "platform/base/diagnostics.h"
#include "platform/base/utf16.h"
#include "platform/console.h"
#include "usb/device_discovery.h"
#include "usb/hw_access_winusb_driver.h"
#include "wire/command_codec.h"
#include "wire/device_protocol.h"

namespace TqUsb {
namespace {

// Passed on every transfer of the protocol; the WinUSB driver applies its own pipe limit.
constexpr std::uint32_t TRANSFER_TIMEOUT_MS = 1200;

}  // namespace

CUsbDevice::CUsbDevice() : driver(std::make_unique<CHwAccessWinUsbDriver>()) {}

CUsbDevice::CUsbDevice(std::unique_ptr<CHwAccessUsb> usbDriver) : driver(std::move(usbDriver)) {}

// The device is not closed here: closing is the owner's call. Freeing the driver releases
// whatever it still holds.
CUsbDevice::~CUsbDevice() = default;

std::int32_t CUsbDevice::Open(const std::u16string& path) {
    if (!driver) {
        ConsoleWPrintf(u"null pointer, access to usb driver failed");
        return STATUS_NO_DRIVER;
    }
    std::u16string chosen = path;
    if (chosen.empty()) {
        // Only an unambiguous device is taken; with none or several the driver gets the empty
        // path and fails, which the caller reports as "not found".
        std::vector<std::u16string> found = FindDevicePaths();
        if (found.size() == 1) {
            chosen = std::move(found.front());
        } else {
            platform::Diagnostic(
                "%zu matching devices found; one is chosen only when exactly "
                "one is attached",
                found.size());
        }
    }
    const std::int32_t openStatus = driver->Open(chosen);
    if (openStatus != 0) {
        if (!chosen.empty())
            platform::Diagnostic("could not open the device %s (status %d)",
                                 platform::Utf16ToUtf8Lossy(chosen).c_str(), openStatus);
        return openStatus;
    }

    devicePath = chosen;
    driver->PollCancel();  // nothing is under way yet; the answer does not matter
    // A failed handshake does not fail the open: it leaves version at 0, which makes every
    // later ReadMemory refuse with STATUS_VERSION_TOO_OLD. The statuses are kept to say why.
    versionStatus = QueryVersion(&version);
    statusCommandStatus = QueryStatus();
    platform::Diagnostic(
        "opened %s: protocol version %u (version command status %d, status "
        "command status %d)",
        platform::Utf16ToUtf8Lossy(chosen).c_str(), version, versionStatus, statusCommandStatus);
    return openStatus;
}

std::int32_t CUsbDevice::Close() {
    if (!driver) return 0;
    return driver->Close();
}

// Version command: sends {2, 0}, reads a 64-byte answer whose first field must echo 2 and
// whose second is the protocol version. The answer is read even after a failed write: the
// request may have reached the device anyway, and its reply must not wait in the IN pipe for
// the next command. *out is 0 on any failure.
std::int32_t CUsbDevice::QueryVersion(std::uint32_t* out) {
    if (!driver) return STATUS_NO_DRIVER;
    std::uint32_t ignored = 0;
    std::uint32_t& result = out ? *out : ignored;

    driver->PollCancel();
    const wire::codec::ShortRequest request =
        wire::codec::EncodeShortRequest(wire::device::CMD_VERSION, 0);
    const std::int32_t writeStatus = driver->Write(
        request.data(), static_cast<std::uint32_t>(request.size()), TRANSFER_TIMEOUT_MS);
    // Zeroed first: a short answer reads as zeros in the part the device did not send.
    wire::codec::Answer answer{};
    const std::int32_t readStatus =
        driver->Read(answer.data(), static_cast<std::uint32_t>(answer.size()), TRANSFER_TIMEOUT_MS);

    result = wire::GetLe32(answer.data() + wire::codec::VERSION_VALUE_OFFSET);
    if (writeStatus != 0) {
        result = 0;
        return writeStatus;
    }
    if (readStatus != 0) {
        result = 0;
        return readStatus;
    }
    if (wire::GetLe32(answer.data() + wire::codec::VERSION_ECHO_OFFSET) ==
        wire::device::VERSION_ECHO)
        return 0;
    result = 0;
    return STATUS_BAD_ANSWER;
}

// Status command: sends {9, 2}, reads a 64-byte answer whose first field must be 0x4F4B
// ("KO\0\0" on the wire). Nothing else in the answer is looked at.
std::int32_t CUsbDevice::QueryStatus() {
    if (!driver) return STATUS_NO_DRIVER;
    const wire::codec::ShortRequest request =
        wire::codec::EncodeShortRequest(wire::device::CMD_STATUS, wire::device::STATUS_PARAMETER);
    const std::int32_t writeStatus = driver->Write(
        request.data(), static_cast<std::uint32_t>(request.size()), TRANSFER_TIMEOUT_MS);
    wire::codec::Answer answer{};
    const std::int32_t readStatus =
        driver->Read(answer.data(), static_cast<std::uint32_t>(answer.size()), TRANSFER_TIMEOUT_MS);

    if (writeStatus != 0) return writeStatus;
    if (readStatus != 0) return readStatus;
    return wire::GetLe32(answer.data() + wire::codec::STATUS_ACK_OFFSET) == wire::device::STATUS_ACK
               ? 0
               : STATUS_BAD_ANSWER;
}

// Memory read: one {3, address, chunk} request and one raw read of chunk bytes straight into
// the caller's buffer per chunk of at most 1 MiB. Every call of an iteration is made whatever
// the earlier ones returned; a short chunk leaves the rest of its part of the buffer as it was.
// A length of 0 still makes one zero-length exchange.
std::int32_t CUsbDevice::ReadMemory(std::uint32_t address, std::uint32_t length,
                                    std::uint8_t* buffer) {
    lastReadStatus = ReadInChunks(address, length, buffer);
    return lastReadStatus;
}

std::int32_t CUsbDevice::ReadInChunks(std::uint32_t address, std::uint32_t length,
                                      std::uint8_t* buffer) {
    if (!driver) return STATUS_NO_DRIVER;
    if (version < wire::device::MIN_MEMORY_READ_VERSION) return STATUS_VERSION_TOO_OLD;

    driver->PollCancel();  // a cancel request from before this read does not stop it
    std::size_t offset = 0;
    for (;;) {
        const std::uint32_t chunk =
            length < wire::device::MAX_CHUNK ? length : wire::device::MAX_CHUNK;
        const wire::codec::MemoryRequest request = wire::codec::EncodeMemoryRequest(address, chunk);
        const std::int32_t writeStatus = driver->Write(
            request.data(), static_cast<std::uint32_t>(request.size()), TRANSFER_TIMEOUT_MS);
        const std::int32_t readStatus = driver->Read(buffer + offset, chunk, TRANSFER_TIMEOUT_MS);
        const std::int32_t cancel = driver->PollCancel();

        if (writeStatus != 0) return writeStatus;
        if (readStatus != 0) return readStatus;
        if (cancel != 0) return STATUS_CANCELLED;

        address += chunk;  // device addresses wrap at 32 bits
        offset += chunk;
        length -= chunk;
        if (length == 0) return 0;
    }
}

}  // namespace TqUsb
