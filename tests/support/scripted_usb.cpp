/*
 * Implements a scripted fake of the USB access interface. A test queues UsbSteps through the
 * Expect* builders or the composite sequences; each override then takes the front step through
 * Next. Next checks the call's kind, and the override compares its arguments, returns the scripted
 * result, and for a Read copies the scripted answer. Any disagreement records a GoogleTest failure
 * and returns SCRIPT_MISMATCH. callNumber is shared by every call, so each report names its
 * position in the sequence.
 */
#include "tests/support/scripted_usb.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "wire/device_protocol.h"

namespace pxtest {
namespace {

// Long buffers are cut in reports; the length is always given.
constexpr std::size_t HEX_SHOWN = 64;

// "?" covers only a value outside the enumeration.
const char* CallName(UsbStep::Call call) {
    switch (call) {
        case UsbStep::Call::Open:
            return "Open";
        case UsbStep::Call::Close:
            return "Close";
        case UsbStep::Call::Write:
            return "Write";
        case UsbStep::Call::Read:
            return "Read";
        case UsbStep::Call::PollCancel:
            return "PollCancel";
    }
    return "?";
}

std::string Narrow(const std::u16string& text) {
    std::string out;
    for (char16_t unit : text) {
        if (unit >= 0x20 && unit < 0x7F) {
            out.push_back(static_cast<char>(unit));
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof(escaped), "\\u%04x", static_cast<unsigned>(unit));
            out += escaped;
        }
    }
    return out;
}

// A Write step prints e.g. "Write(8 bytes: 01 00 ..., timeout 1200) -> 0".
std::string Describe(const UsbStep& step) {
    std::string text = CallName(step.call);
    switch (step.call) {
        case UsbStep::Call::Open:
            text += "(\"" + Narrow(step.path) + "\")";
            break;
        case UsbStep::Call::Write:
            text += "(" + std::to_string(step.bytes.size()) +
                    " bytes: " + Hex(step.bytes.data(), step.bytes.size()) + ", timeout " +
                    std::to_string(step.timeout) + ")";
            break;
        case UsbStep::Call::Read:
            text += "(length " + std::to_string(step.readLength) + ", timeout " +
                    std::to_string(step.timeout) + ")";
            break;
        default:
            text += "()";
            break;
    }
    return text + " -> " + std::to_string(step.result);
}

}  // namespace

UsbStep ExpectOpen(std::u16string path, std::int32_t result) {
    UsbStep step;
    step.call = UsbStep::Call::Open;
    step.path = std::move(path);
    step.result = result;
    return step;
}

UsbStep ExpectClose(std::int32_t result) {
    UsbStep step;
    step.call = UsbStep::Call::Close;
    step.result = result;
    return step;
}

UsbStep ExpectWrite(Bytes bytes, std::int32_t result) {
    UsbStep step;
    step.call = UsbStep::Call::Write;
    step.bytes = std::move(bytes);
    step.result = result;
    return step;
}

// The timeout stays at the default in UsbStep, so a step expecting another timeout must set it
// after this call.
UsbStep ExpectRead(std::uint32_t length, Bytes answer, std::int32_t result) {
    UsbStep step;
    step.call = UsbStep::Call::Read;
    step.readLength = length;
    step.bytes = std::move(answer);
    step.result = result;
    return step;
}

UsbStep ExpectPollCancel(std::int32_t result) {
    UsbStep step;
    step.call = UsbStep::Call::PollCancel;
    step.result = result;
    return step;
}

// Lowest byte first: Le32s({0x01020304}) gives 04 03 02 01.
Bytes Le32s(std::initializer_list<std::uint32_t> fields) {
    Bytes bytes;
    for (std::uint32_t field : fields)
        for (int shift = 0; shift < 32; shift += 8)
            bytes.push_back(static_cast<std::uint8_t>(field >> shift));
    return bytes;
}

// The (i >> 8) term keeps the pattern from repeating every 256 bytes. With seed 0, byte 0 is 0 and
// byte 256 is (7936 + 1) & 0xFF = 1.
Bytes Pattern(std::size_t size, std::uint8_t seed) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<std::uint8_t>((i * 31u + (i >> 8) + seed) & 0xFFu);
    return bytes;
}

// At most 64 bytes are shown. For 100 bytes, the first 64 are printed and " ..." is added.
std::string Hex(const std::uint8_t* data, std::size_t size) {
    std::string text;
    const std::size_t shown = std::min(size, HEX_SHOWN);
    for (std::size_t i = 0; i < shown; ++i) {
        char byte[4];
        std::snprintf(byte, sizeof(byte), "%02x", data[i]);
        if (i) text.push_back(' ');
        text += byte;
    }
    if (shown < size) text += " ...";
    return text;
}

// Both answers are padded with zeros to ANSWER_SIZE, so each one fills the whole read that the
// step expects.
std::vector<UsbStep> OpenWithHandshake(const std::u16string& path, std::uint32_t version) {
    Bytes versionAnswer = Le32s({wire::device::VERSION_ECHO, version});
    versionAnswer.resize(wire::device::ANSWER_SIZE);
    Bytes statusAnswer = Le32s({wire::device::STATUS_ACK});
    statusAnswer.resize(wire::device::ANSWER_SIZE);
    return {
        ExpectOpen(path),
        ExpectPollCancel(),
        ExpectPollCancel(),
        ExpectWrite(Le32s({wire::device::CMD_VERSION, 0})),
        ExpectRead(wire::device::ANSWER_SIZE, versionAnswer),
        ExpectWrite(Le32s({wire::device::CMD_STATUS, wire::device::STATUS_PARAMETER})),
        ExpectRead(wire::device::ANSWER_SIZE, statusAnswer),
    };
}

// The three results let a test fail the request, the answer or the cancel poll of a single chunk.
std::vector<UsbStep> MemoryChunk(std::uint32_t address, std::uint32_t length, Bytes answer,
                                 std::int32_t writeResult, std::int32_t readResult,
                                 std::int32_t pollResult) {
    return {
        ExpectWrite(Le32s({wire::device::CMD_READ_MEMORY, address, length}), writeResult),
        ExpectRead(length, std::move(answer), readResult),
        ExpectPollCancel(pollResult),
    };
}

// Steps are added behind any already queued, so composite sequences can be chained.
void ScriptedUsb::Append(std::vector<UsbStep> steps) {
    for (UsbStep& step : steps) script.push_back(std::move(step));
}

// The script is not cleared, so a second call reports the same steps again.
void ScriptedUsb::ExpectScriptUsedUp() const {
    for (const UsbStep& step : script) ADD_FAILURE() << "step never called: " << Describe(step);
}

// The step is taken off the script even when its kind differs, so later calls are compared with
// later steps. callNumber also counts calls made after the script ran out.
bool ScriptedUsb::Next(UsbStep::Call call, const std::string& actual, UsbStep* step) {
    ++callNumber;
    if (script.empty()) {
        ADD_FAILURE() << "call " << callNumber << " after the end of the script: " << actual;
        return false;
    }
    *step = std::move(script.front());
    script.pop_front();
    if (step->call != call) {
        ADD_FAILURE() << "call " << callNumber << ": expected " << Describe(*step) << ", actual "
                      << actual;
        return false;
    }
    return true;
}

// The report shows the expected step and the actual call; the caller returns the value as the
// call's result.
std::int32_t ScriptedUsb::Mismatch(const UsbStep& step, const std::string& actual) const {
    ADD_FAILURE() << "call " << callNumber << ": expected " << Describe(step) << ", actual "
                  << actual;
    return SCRIPT_MISMATCH;
}

std::int32_t ScriptedUsb::Open(const std::u16string& path) {
    const std::string actual = "Open(\"" + Narrow(path) + "\")";
    UsbStep step;
    if (!Next(UsbStep::Call::Open, actual, &step)) return SCRIPT_MISMATCH;
    // The comparison is exact, on UTF-16 units.
    if (path != step.path) {
        return Mismatch(step, actual);
    }
    return step.result;
}

std::int32_t ScriptedUsb::Close() {
    UsbStep step;
    if (!Next(UsbStep::Call::Close, "Close()", &step)) return SCRIPT_MISMATCH;
    return step.result;
}

std::int32_t ScriptedUsb::Read(std::uint8_t* buffer, std::uint32_t length, std::uint32_t timeout) {
    const std::string actual =
        "Read(length " + std::to_string(length) + ", timeout " + std::to_string(timeout) + ")";
    UsbStep step;
    if (!Next(UsbStep::Call::Read, actual, &step)) return SCRIPT_MISMATCH;
    // The timeout must match too, not only the length.
    if (length != step.readLength || timeout != step.timeout) {
        return Mismatch(step, actual);
    }
    // A short answer leaves the rest of the caller's buffer untouched. Bytes beyond `length` are
    // never copied. The scripted result is returned whatever was delivered.
    const std::size_t delivered = std::min<std::size_t>(step.bytes.size(), length);
    if (delivered) std::memcpy(buffer, step.bytes.data(), delivered);
    return step.result;
}

std::int32_t ScriptedUsb::Write(const std::uint8_t* buffer, std::uint32_t length,
                                std::uint32_t timeout) {
    const std::string actual = "Write(" + std::to_string(length) +
                               " bytes: " + Hex(buffer, length) + ", timeout " +
                               std::to_string(timeout) + ")";
    UsbStep step;
    if (!Next(UsbStep::Call::Write, actual, &step)) return SCRIPT_MISMATCH;
    // With length 0, memcmp is skipped, so the buffer pointer is never read.
    const bool sameBytes = length == step.bytes.size() &&
                           (length == 0 || std::memcmp(buffer, step.bytes.data(), length) == 0);
    if (!sameBytes || timeout != step.timeout) {
        return Mismatch(step, actual);
    }
    return step.result;
}

std::int32_t ScriptedUsb::PollCancel() {
    UsbStep step;
    if (!Next(UsbStep::Call::PollCancel, "PollCancel()", &step)) return SCRIPT_MISMATCH;
    return step.result;
}

}  // namespace pxtest
