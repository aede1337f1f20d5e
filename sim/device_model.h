#pragma once
// The virtual device as a plain in-process model: its descriptors, the standard control
// requests, and the command protocol on bulk OUT 0x02 / bulk IN 0x81 over a 16 MiB memory.
// No sockets and no threads: the USB/IP server drives it, and so can a test.
//
//   DeviceModel   what the device is: identity, descriptors, faults, memory. Immutable once
//                 built, so one instance may be shared by any number of threads.
//   DeviceSession what one host sees after it has attached the device: configuration state and
//                 the answer waiting on the IN pipe. Not thread-safe; one per host connection.

#include <array>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "sim/memory_image.h"
#include "wire/device_protocol.h"
#include "wire/usbip_codec.h"

namespace sim {

// One switch per way a device or its cable can misbehave. The defaults make a healthy device.
struct Faults {
    std::uint32_t protocolVersion = wire::device::MIN_MEMORY_READ_VERSION;
    bool wrongVersionEcho = false;       // the version answer echoes 3 instead of 2
    bool wrongStatusAck = false;         // the status answer reads 4F 4B 00 00 instead of 4B 4F
    bool shortDeviceDescriptor = false;  // the device descriptor stops after 8 bytes
    std::set<std::uint32_t> noAnswer;    // commands that get no answer (the IN request waits)
    std::uint32_t answerShortBy = 0;     // every answer is this many bytes short (at least 0)
    // Once this many bulk IN data bytes have gone to the host since it attached the device, the
    // device drops off the bus in the middle of the answer. Negative: never.
    std::int64_t unplugAfterBytes = -1;
    // The same point, but the device wedges there instead: the rest of the answer never comes
    // and the connection stays open. Negative: never.
    std::int64_t wedgeAfterBytes = -1;
    std::uint64_t rateLimit = 0;  // bulk IN bytes per second; 0: as fast as the link goes
    // The device wedges at this bulk OUT submission of a host connection (1: the first): that
    // transfer and everything after it, unlinks included, get no answer. 0: never.
    std::uint32_t noOutAnswerAt = 0;
};

struct DeviceSettings {
    std::uint16_t vendorId = wire::device::VENDOR_ID;
    std::uint16_t productId = wire::device::PRODUCT_ID;
    std::string serial = "SIM00001";  // printable ASCII
    // Reports a composite device: our interface is interface 0 of two.
    bool composite = false;
    Faults faults;
};

struct InterfaceClass {
    std::uint8_t bInterfaceClass = 0;
    std::uint8_t bInterfaceSubClass = 0;
    std::uint8_t bInterfaceProtocol = 0;
};

class DeviceModel {
  public:
    DeviceModel(DeviceSettings settings, std::shared_ptr<const MemoryImage> memory);

    const DeviceSettings& Settings() const { return settings; }
    const MemoryImage& Memory() const { return *memory; }

    // The full descriptors (no fault applied); control requests hand out prefixes of them.
    const std::vector<std::uint8_t>& DeviceDescriptor() const { return deviceDescriptor; }
    // The configuration with its interfaces and endpoints (wTotalLength bytes).
    const std::vector<std::uint8_t>& ConfigurationDescriptor() const { return configuration; }
    // String descriptor `index` (0: the language table); empty when the device has none.
    std::vector<std::uint8_t> StringDescriptor(std::uint8_t index) const;
    // One entry per interface, in interface-number order.
    std::vector<InterfaceClass> Interfaces() const;

  private:
    DeviceSettings settings;
    std::shared_ptr<const MemoryImage> memory;
    std::vector<std::uint8_t> deviceDescriptor;
    std::vector<std::uint8_t> configuration;
};

enum class TransferStatus {
    Ok,
    Stall,    // the endpoint or the request is not supported (USB/IP: -EPIPE)
    Pending,  // bulk IN with no answer ready: the request waits (USB NAK)
};

struct ControlResult {
    TransferStatus status = TransferStatus::Stall;
    std::vector<std::uint8_t> data;  // IN data, never longer than wLength
};

// Bytes for one bulk IN request. `data` points into the session or into the memory image and
// stays valid until the session is called again or destroyed.
struct InTransfer {
    TransferStatus status = TransferStatus::Pending;
    const std::uint8_t* data = nullptr;
    std::uint32_t length = 0;  // bytes this transfer delivers, at most what the host asked for
    // The device drops off the bus after `deliveredBeforeUnplug` (< length) of these bytes.
    bool unplug = false;
    std::uint32_t deliveredBeforeUnplug = 0;  // also before a wedge
    // The device wedges after `deliveredBeforeUnplug` (< length) of these bytes.
    bool wedge = false;
};

class DeviceSession {
  public:
    // The model must outlive the session. A freshly attached device is in configuration 1.
    explicit DeviceSession(const DeviceModel& model);

    // A request on the default control pipe. `outData` is the data stage of a control OUT.
    ControlResult Control(const wire::usbip::SetupPacket& setup, const std::uint8_t* outData,
                          std::uint32_t outLength);

    // A bulk OUT transfer: one command. The device takes every byte; a new command replaces
    // whatever was left unread of the previous answer.
    TransferStatus BulkOut(std::uint8_t endpoint, const std::uint8_t* data, std::uint32_t length);

    // A bulk IN request of up to `maxLength` bytes. Pending when no answer is ready, which
    // consumes nothing; otherwise the bytes are taken off the answer, and the rest of a longer
    // answer waits for the next request.
    InTransfer BulkIn(std::uint8_t endpoint, std::uint32_t maxLength);

    bool Configured() const { return configuration != 0; }

  private:
    ControlResult StandardIn(const wire::usbip::SetupPacket& setup);
    ControlResult StandardOut(const wire::usbip::SetupPacket& setup);
    ControlResult GetDescriptor(const wire::usbip::SetupPacket& setup) const;
    void AnswerSmall(const std::array<std::uint8_t, wire::device::ANSWER_SIZE>& answer);
    void AnswerMemory(std::uint32_t address, std::uint32_t length);

    const DeviceModel& model;
    std::uint8_t configuration = 1;
    std::uint8_t interfaceCount = 1;

    // The answer waiting on the IN pipe: either the small answer below or a range of memory.
    bool answerReady = false;
    bool answerFromMemory = false;
    std::array<std::uint8_t, wire::device::ANSWER_SIZE> smallAnswer{};
    std::uint32_t answerOffset = 0;  // into smallAnswer or memory
    std::uint32_t answerRemaining = 0;

    std::uint64_t deliveredIn = 0;  // bulk IN data bytes sent since the device was attached
};

}  // namespace sim
