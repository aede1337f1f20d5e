#pragma once
// A scripted stand-in for the device behind CHwAccessUsb. A test lists every call it expects,
// in order: the path of an Open, the exact bytes of a Write, the length of a Read with the
// answer to deliver, the result of each call (nonzero injects a failure). A call that does not
// match its step, or comes after the last one, fails the test with expected and actual bytes
// in hex. The fixture calls ExpectScriptUsedUp at the end so an unmet step fails too.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <string>
#include <vector>

#include "usb/hw_access_usb.h"

namespace pxtest {

using Bytes = std::vector<std::uint8_t>;

// The timeout argument that the command protocol passes on every transfer.
constexpr std::uint32_t PROTOCOL_TIMEOUT_MS = 1200;

struct UsbStep {
    enum class Call { Open, Close, Write, Read, PollCancel };
    Call call = Call::PollCancel;
    std::u16string path;           // Open: the path the caller must pass
    Bytes bytes;                   // Write: the expected OUT bytes; Read: the answer delivered
    std::uint32_t readLength = 0;  // Read: the length the caller must ask for
    std::uint32_t timeout = PROTOCOL_TIMEOUT_MS;  // Read, Write: the expected timeout
    std::int32_t result = 0;                      // what the call returns
};

UsbStep ExpectOpen(std::u16string path, std::int32_t result = 0);
UsbStep ExpectClose(std::int32_t result = 0);
UsbStep ExpectWrite(Bytes bytes, std::int32_t result = 0);
// The answer may be shorter than the read (the rest of the caller's buffer stays as it was);
// bytes beyond `length` are dropped, as a buffer of that length cannot take them.
UsbStep ExpectRead(std::uint32_t length, Bytes answer, std::int32_t result = 0);
UsbStep ExpectPollCancel(std::int32_t result = 0);

// Little-endian u32 fields, the way the protocol lays out requests and answers.
Bytes Le32s(std::initializer_list<std::uint32_t> fields);
// `size` bytes whose values derive from `seed` and the position, to tell chunks apart.
Bytes Pattern(std::size_t size, std::uint8_t seed);
std::string Hex(const std::uint8_t* data, std::size_t size);

// The steps of CUsbDevice::Open on `path` with a device that reports `version` and
// acknowledges the status command.
std::vector<UsbStep> OpenWithHandshake(const std::u16string& path, std::uint32_t version);
// One chunk of CUsbDevice::ReadMemory: request, answer, cancel poll.
std::vector<UsbStep> MemoryChunk(std::uint32_t address, std::uint32_t length, Bytes answer,
                                 std::int32_t writeResult = 0, std::int32_t readResult = 0,
                                 std::int32_t pollResult = 0);

class ScriptedUsb : public TqUsb::CHwAccessUsb {
  public:
    // Returned by a call that did not match its step or had no step left.
    static constexpr std::int32_t SCRIPT_MISMATCH = 0x5C417;

    ScriptedUsb() = default;
    explicit ScriptedUsb(std::vector<UsbStep> steps) { Append(std::move(steps)); }

    void Append(std::vector<UsbStep> steps);
    void Append(UsbStep step) { script.push_back(std::move(step)); }
    std::size_t Remaining() const { return script.size(); }
    // Fails the current test for every step that was not used.
    void ExpectScriptUsedUp() const;

    std::int32_t Open(const std::u16string& path) override;
    std::int32_t Close() override;
    std::int32_t Read(std::uint8_t* buffer, std::uint32_t length, std::uint32_t timeout) override;
    std::int32_t Write(const std::uint8_t* buffer, std::uint32_t length,
                       std::uint32_t timeout) override;
    std::int32_t PollCancel() override;

  private:
    // Takes the next step if it is of the given kind; otherwise reports and returns false.
    bool Next(UsbStep::Call call, const std::string& actual, UsbStep* step);
    // Reports a call whose arguments differ from its step; returns SCRIPT_MISMATCH.
    std::int32_t Mismatch(const UsbStep& step, const std::string& actual) const;

    std::deque<UsbStep> script;
    std::size_t callNumber = 0;
};

}  // namespace pxtest
