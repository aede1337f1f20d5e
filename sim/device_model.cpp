/*
 * Builds the simulated device's descriptors and answers its control and bulk traffic. DeviceModel
 * holds the settings, the memory image and the device and configuration descriptors, built once
 * from the settings. DeviceSession keeps one connection's state over a model: the chosen
 * configuration and at most one staged answer. BulkOut decodes a command and stages its answer,
 * either a small fixed buffer or a range of the memory image. BulkIn then hands that answer out in
 * pieces no larger than the host asks for, and reports Pending until something is staged. The
 * fault settings shorten, drop or alter answers, or end a transfer at a byte count where the
 * device unplugs or wedges.
 */
#include "sim/device_model.h"

#include <algorithm>

#include "wire/byte_order.h"
#include "wire/command_codec.h"
#include "wire/usb_descriptors.h"

namespace sim {
namespace {

namespace dw = wire::device;
using wire::usbip::SetupPacket;

// bmRequestType fields and standard requests (USB 2.0, chapter 9).
constexpr std::uint8_t TYPE_MASK = 0x60;
// Standard is zero in the two type bits, so any class or vendor request fails this test and is
// stalled.
constexpr std::uint8_t TYPE_STANDARD = 0x00;
constexpr std::uint8_t RECIPIENT_MASK = 0x1F;
constexpr std::uint8_t RECIPIENT_DEVICE = 0;
constexpr std::uint8_t RECIPIENT_INTERFACE = 1;
constexpr std::uint8_t RECIPIENT_ENDPOINT = 2;

constexpr std::uint8_t GET_STATUS = 0;
constexpr std::uint8_t CLEAR_FEATURE = 1;
constexpr std::uint8_t GET_DESCRIPTOR = 6;
constexpr std::uint8_t GET_CONFIGURATION = 8;
constexpr std::uint8_t SET_CONFIGURATION = 9;
constexpr std::uint8_t GET_INTERFACE = 10;
constexpr std::uint8_t SET_INTERFACE = 11;

using namespace wire::usb;  // the descriptor numbers

// CONFIGURATION_VALUE is the single configuration's number, so SET_CONFIGURATION accepts only 0
// (unconfigured) or 1.
constexpr std::uint16_t FEATURE_ENDPOINT_HALT = 0;
constexpr std::uint8_t CONFIGURATION_VALUE = 1;
constexpr std::uint8_t EP0_MAX_PACKET = 64;
constexpr std::uint16_t BULK_MAX_PACKET = 512;  // high speed
constexpr std::uint8_t VENDOR_CLASS = 0xFF;

using dw::STRING_MANUFACTURER;
using dw::STRING_PRODUCT;
using dw::STRING_SERIAL;
constexpr std::uint16_t LANGID_EN_US = 0x0409;

// A device that fails this way delivers only what fits in one 8-byte full-speed packet.
constexpr std::uint32_t SHORT_DEVICE_DESCRIPTOR = 8;
// Sent in place of dw::VERSION_ECHO when faults.wrongVersionEcho is set.
constexpr std::uint32_t WRONG_VERSION_ECHO = 3;

// Descriptors store 16-bit fields little-endian; for example, 0x0409 splits into 0x09 and then
// 0x04.
std::uint8_t Lo(std::uint16_t v) { return static_cast<std::uint8_t>(v); }
std::uint8_t Hi(std::uint16_t v) { return static_cast<std::uint8_t>(v >> 8); }

using wire::PutLe32;

// clang-format off
std::vector<std::uint8_t> BuildDeviceDescriptor(const DeviceSettings& s) {
    // bLength 18. The three string indexes are the ones StringDescriptor answers, and the last
    // byte announces one configuration.
    return {18, DESC_DEVICE,
            0x00, 0x02,        // bcdUSB 2.00: no BOS descriptor to ask for
            0x00, 0x00, 0x00,  // class per interface (also for the composite variant)
            EP0_MAX_PACKET,
            Lo(s.vendorId), Hi(s.vendorId),
            Lo(s.productId), Hi(s.productId),
            0x00, 0x01,        // bcdDevice 1.00
            STRING_MANUFACTURER, STRING_PRODUCT, STRING_SERIAL,
            1};
}

std::vector<std::uint8_t> BuildConfiguration(const DeviceSettings& s) {
    // The composite variant adds a second interface, and bNumInterfaces has to count it.
    const std::uint8_t interfaces = s.composite ? 2 : 1;
    std::vector<std::uint8_t> c = {
        9, DESC_CONFIGURATION, 0, 0 /* wTotalLength, below */, interfaces, CONFIGURATION_VALUE,
        0, 0x80 /* bus powered */, 50 /* 100 mA */,
        // interface 0: vendor-specific, two endpoints
        9, DESC_INTERFACE, 0, 0, 2, VENDOR_CLASS, 0, 0, 0,
        7, DESC_ENDPOINT, dw::BULK_IN_PIPE, ATTR_BULK, Lo(BULK_MAX_PACKET), Hi(BULK_MAX_PACKET), 0,
        7, DESC_ENDPOINT, dw::BULK_OUT_PIPE, ATTR_BULK, Lo(BULK_MAX_PACKET), Hi(BULK_MAX_PACKET), 0,
    };
    if (s.composite) {
        // interface 1: vendor-specific, no endpoints of its own
        const std::uint8_t second[] = {9, DESC_INTERFACE, 1, 0, 0, VENDOR_CLASS, 0, 0, 0};
        for (const std::uint8_t b : second) {
            c.push_back(b);
        }
    }
    // wTotalLength is patched in only once every descriptor has been appended: 9+9+7+7 = 32 bytes,
    // or 41 with the composite interface.
    c[2] = Lo(static_cast<std::uint16_t>(c.size()));
    c[3] = Hi(static_cast<std::uint16_t>(c.size()));
    return c;
}
// clang-format on

// ASCII text as a USB string descriptor (UTF-16LE), cut to the 126 characters that fit.
std::vector<std::uint8_t> StringFrom(const std::string& text) {
    // bLength is one byte, so 126 characters (2 + 252 = 254 bytes) is the most that fits. Each
    // character becomes its byte followed by a zero high byte.
    const std::size_t chars = std::min<std::size_t>(text.size(), 126);
    std::vector<std::uint8_t> d = {static_cast<std::uint8_t>(2 + 2 * chars), DESC_STRING};
    for (std::size_t i = 0; i < chars; ++i) {
        d.push_back(static_cast<std::uint8_t>(text[i]));
        d.push_back(0);
    }
    return d;
}

ControlResult Ok(std::vector<std::uint8_t> data = {}) {
    return ControlResult{TransferStatus::Ok, std::move(data)};
}
ControlResult Stall() { return ControlResult{TransferStatus::Stall, {}}; }

// Endpoint-recipient requests carry the endpoint address, with its direction bit, in wIndex. 0 is
// the control endpoint.
bool IsOurEndpoint(std::uint16_t address) {
    return address == 0 || address == dw::BULK_IN_PIPE || address == dw::BULK_OUT_PIPE;
}

}  // namespace

// ---- DeviceModel ---------------------------------------------------------------------------

DeviceModel::DeviceModel(DeviceSettings wanted, std::shared_ptr<const MemoryImage> image)
    : settings(std::move(wanted)),
      memory(std::move(image)),
      deviceDescriptor(BuildDeviceDescriptor(settings)),
      configuration(BuildConfiguration(settings)) {}

// Index 0 is the language list, with one entry (en-US). An unknown index gives an empty vector,
// which GetDescriptor turns into a stall.
std::vector<std::uint8_t> DeviceModel::StringDescriptor(std::uint8_t index) const {
    switch (index) {
        case 0:
            return {4, DESC_STRING, Lo(LANGID_EN_US), Hi(LANGID_EN_US)};
        case STRING_MANUFACTURER:
            return StringFrom("px-k31a-sim");
        case STRING_PRODUCT:
            return StringFrom("PX-K31A (virtual)");
        case STRING_SERIAL:
            return StringFrom(settings.serial);
        default:
            return {};
    }
}

// The count matches bNumInterfaces in the configuration. DeviceSession uses it as interfaceCount
// to bound wIndex.
std::vector<InterfaceClass> DeviceModel::Interfaces() const {
    std::vector<InterfaceClass> result(settings.composite ? 2 : 1);
    for (auto& i : result) {
        i.bInterfaceClass = VENDOR_CLASS;
    }
    return result;
}

// ---- DeviceSession: control pipe -----------------------------------------------------------

DeviceSession::DeviceSession(const DeviceModel& attached)
    : model(attached), interfaceCount(static_cast<std::uint8_t>(attached.Interfaces().size())) {}

// No standard OUT request handled here has a data stage, so the OUT bytes go unused.
ControlResult DeviceSession::Control(const SetupPacket& setup, const std::uint8_t* /*outData*/,
                                     std::uint32_t /*outLength*/) {
    // Vendor and class requests are not part of this device: stall, as the hardware would.
    if ((setup.bmRequestType & TYPE_MASK) != TYPE_STANDARD) {
        return Stall();
    }
    if (!setup.IsIn()) {
        return StandardOut(setup);
    }
    ControlResult result = StandardIn(setup);
    // The host may ask for less than the whole descriptor. For example, wLength 9 on the 32-byte
    // configuration descriptor returns just its first 9 bytes, enough to read wTotalLength.
    if (result.data.size() > setup.wLength) {
        result.data.resize(setup.wLength);
    }
    return result;
}

ControlResult DeviceSession::StandardIn(const SetupPacket& setup) {
    const std::uint8_t recipient = setup.bmRequestType & RECIPIENT_MASK;
    switch (setup.bRequest) {
        case GET_STATUS:
            // Bus powered, no remote wakeup, no endpoint halted.
            if ((recipient == RECIPIENT_DEVICE && setup.wIndex == 0) ||
                (recipient == RECIPIENT_INTERFACE && setup.wIndex < interfaceCount) ||
                (recipient == RECIPIENT_ENDPOINT && IsOurEndpoint(setup.wIndex))) {
                // Two zero bytes of status, for the device, an existing interface or one of the
                // three endpoints.
                return Ok({0, 0});
            }
            return Stall();
        case GET_DESCRIPTOR:
            return recipient == RECIPIENT_DEVICE ? GetDescriptor(setup) : Stall();
        case GET_CONFIGURATION:
            // One byte: the current configuration value, 0 until SET_CONFIGURATION chooses 1.
            return recipient == RECIPIENT_DEVICE ? Ok({configuration}) : Stall();
        case GET_INTERFACE:
            if (recipient == RECIPIENT_INTERFACE && Configured() && setup.wIndex < interfaceCount) {
                return Ok({0});
            }
            return Stall();
        default:
            return Stall();
    }
}

ControlResult DeviceSession::StandardOut(const SetupPacket& setup) {
    const std::uint8_t recipient = setup.bmRequestType & RECIPIENT_MASK;
    switch (setup.bRequest) {
        case SET_CONFIGURATION:
            if (recipient != RECIPIENT_DEVICE || setup.wValue > CONFIGURATION_VALUE) {
                return Stall();
            }
            // wValue 0 takes the device back to unconfigured. Configured() then gates the bulk
            // pipes and the interface requests.
            configuration = static_cast<std::uint8_t>(setup.wValue);
            // A new configuration resets the endpoints, and with them any unread answer.
            answerReady = false;
            return Ok();
        // Each interface has only alternate setting 0.
        case SET_INTERFACE:
            if (recipient == RECIPIENT_INTERFACE && Configured() && setup.wIndex < interfaceCount &&
                setup.wValue == 0) {
                return Ok();
            }
            return Stall();
        case CLEAR_FEATURE:
            // The endpoints never halt on their own, so clearing a halt only has to be accepted.
            if (recipient == RECIPIENT_ENDPOINT && setup.wValue == FEATURE_ENDPOINT_HALT &&
                IsOurEndpoint(setup.wIndex)) {
                return Ok();
            }
            return Stall();
        default:
            return Stall();
    }
}

ControlResult DeviceSession::GetDescriptor(const SetupPacket& setup) const {
    // The descriptor type is in the high byte and the index in the low one. For example, 0x0302
    // asks for string 2.
    const std::uint8_t type = static_cast<std::uint8_t>(setup.wValue >> 8);
    const std::uint8_t index = static_cast<std::uint8_t>(setup.wValue);
    switch (type) {
        case DESC_DEVICE: {
            if (index != 0) {
                return Stall();
            }
            std::vector<std::uint8_t> d = model.DeviceDescriptor();
            // The fault returns only the first 8 bytes, which end with bMaxPacketSize0.
            if (model.Settings().faults.shortDeviceDescriptor) {
                d.resize(SHORT_DEVICE_DESCRIPTOR);
            }
            return Ok(std::move(d));
        }
        case DESC_CONFIGURATION:
            return index == 0 ? Ok(model.ConfigurationDescriptor()) : Stall();
        case DESC_STRING: {
            std::vector<std::uint8_t> s = model.StringDescriptor(index);
            return s.empty() ? Stall() : Ok(std::move(s));
        }
        case DESC_DEVICE_QUALIFIER:
            // Repeats the device descriptor's bcdUSB, class fields and EP0 packet size, with one
            // other-speed configuration.
            return Ok({10, DESC_DEVICE_QUALIFIER, 0x00, 0x02, 0, 0, 0, EP0_MAX_PACKET, 1, 0});
        default:
            // BOS (not offered with bcdUSB 2.00), debug, other-speed configuration, ...
            return Stall();
    }
}

// ---- DeviceSession: the command protocol ---------------------------------------------------

TransferStatus DeviceSession::BulkOut(std::uint8_t endpoint, const std::uint8_t* data,
                                      std::uint32_t length) {
    if (endpoint != dw::BULK_OUT_PIPE || !Configured()) {
        return TransferStatus::Stall;
    }
    // Every OUT transfer, even one that is not a command, throws away an answer the host has not
    // finished reading.
    answerReady = false;
    const std::optional<std::uint32_t> decoded = wire::codec::DecodeCommand(data, length);
    if (!decoded) {
        return TransferStatus::Ok;  // not a command; nothing to answer
    }
    const Faults& faults = model.Settings().faults;
    const std::uint32_t command = *decoded;
    // The command is accepted but nothing is staged, so bulk IN stays Pending until a later OUT
    // stages something.
    if (faults.noAnswer.count(command) != 0) {
        return TransferStatus::Ok;
    }
    std::array<std::uint8_t, dw::ANSWER_SIZE> answer{};
    switch (command) {
        case dw::CMD_VERSION:
            PutLe32(answer.data(), faults.wrongVersionEcho ? WRONG_VERSION_ECHO : dw::VERSION_ECHO);
            PutLe32(answer.data() + 4, faults.protocolVersion);
            AnswerSmall(answer);
            break;
        case dw::CMD_STATUS: {
            const std::uint32_t ack = dw::STATUS_ACK;
            // For an acknowledgement that fits in 16 bits, the fault swaps its two bytes; for
            // example, 0x1234 would become 0x3412.
            PutLe32(answer.data(), faults.wrongStatusAck ? ((ack & 0xFF) << 8) | (ack >> 8) : ack);
            AnswerSmall(answer);
            break;
        }
        case dw::CMD_READ_MEMORY:
            // A read command whose request does not decode leaves nothing staged.
            if (const auto read = wire::codec::DecodeMemoryRequest(data, length)) {
                AnswerMemory(read->address, read->length);
            }
            break;
        default:
            break;  // unknown commands are ignored, as the firmware does
    }
    return TransferStatus::Ok;
}

void DeviceSession::AnswerSmall(const std::array<std::uint8_t, dw::ANSWER_SIZE>& answer) {
    const std::uint32_t shortBy = model.Settings().faults.answerShortBy;
    smallAnswer = answer;
    answerReady = true;
    answerFromMemory = false;
    answerOffset = 0;
    // answerShortBy trims from the end of the answer. If it reaches ANSWER_SIZE, the answer is
    // zero bytes long but still ready, so exactly one IN transfer completes, empty.
    answerRemaining = dw::ANSWER_SIZE > shortBy ? dw::ANSWER_SIZE - shortBy : 0;
}

// A range that runs past the end of memory is answered up to the end.
void DeviceSession::AnswerMemory(std::uint32_t address, std::uint32_t length) {
    const std::uint32_t size = model.Memory().Size();
    // For example, a size of 0x1000, address 0xFF0 and length 0x40 give 0x10 bytes available. An
    // address past the end gives 0 bytes, and the offset is reset to 0 so the data pointer stays
    // inside the image.
    const std::uint32_t available = address < size ? std::min(length, size - address) : 0;
    const std::uint32_t shortBy = model.Settings().faults.answerShortBy;
    answerReady = true;
    answerFromMemory = true;
    answerOffset = address < size ? address : 0;
    answerRemaining = available > shortBy ? available - shortBy : 0;
}

InTransfer DeviceSession::BulkIn(std::uint8_t endpoint, std::uint32_t maxLength) {
    InTransfer t;
    if (endpoint != dw::BULK_IN_PIPE || !Configured()) {
        t.status = TransferStatus::Stall;
        return t;
    }
    if (!answerReady) {
        return t;  // Pending
    }
    t.status = TransferStatus::Ok;
    // An answer longer than the host's buffer takes several transfers. For example, 0x40 bytes
    // staged against 0x20-byte requests are delivered in two.
    t.length = std::min(maxLength, answerRemaining);
    t.data = (answerFromMemory ? model.Memory().Data() : smallAnswer.data()) + answerOffset;
    answerOffset += t.length;
    answerRemaining -= t.length;
    // Even a zero-length answer ends with the transfer that delivers it.
    if (answerRemaining == 0) {
        answerReady = false;
    }

    const Faults& faults = model.Settings().faults;
    // The unplug threshold is checked before the wedge threshold, and a negative threshold is off.
    // The first threshold that this transfer carries the running total past flags it. For example,
    // with 100 bytes already delivered, a 64-byte transfer and unplugAfterBytes 120, the transfer
    // is flagged unplug with 20 bytes delivered before the cut.
    for (const std::int64_t after : {faults.unplugAfterBytes, faults.wedgeAfterBytes}) {
        if (after < 0 || deliveredIn + t.length <= static_cast<std::uint64_t>(after) || t.unplug ||
            t.wedge)
            continue;
        (after == faults.unplugAfterBytes ? t.unplug : t.wedge) = true;
        t.deliveredBeforeUnplug = static_cast<std::uint32_t>(
            static_cast<std::uint64_t>(after) - std::min<std::uint64_t>(deliveredIn, after));
    }
    // Only the bytes that actually go out are counted once a cut is flagged, so the total never
    // runs past the threshold.
    deliveredIn += t.unplug || t.wedge ? t.deliveredBeforeUnplug : t.length;
    return t;
}

}  // namespace sim
