// libFuzzer target: a device that answers anything, any length, or fails at random, behind
// the connection's handshake and chunked memory read; and arbitrary interface paths through
// discovery's token rule, checked against a plain second implementation of it. The sanitizers
// catch any read or write past a buffer; the checks below catch wrong results.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "usb/device_discovery.h"
#include "usb/device_path_match.h"
#include "usb/usb_device.h"
#include "wire/device_protocol.h"

namespace {

// Every result and every answer comes from the fuzzer's input.
class FuzzedDevice : public TqUsb::CHwAccessUsb {
  public:
    explicit FuzzedDevice(FuzzedDataProvider& input) : data(input) {}

    std::int32_t Open(const std::u16string&) override { return 0; }
    std::int32_t Close() override { return 0; }
    std::int32_t Read(std::uint8_t* buffer, std::uint32_t length, std::uint32_t) override {
        // Up to the whole length, never more: a real backend cannot overfill either.
        const std::vector<std::uint8_t> answer =
            data.ConsumeBytes<std::uint8_t>(data.ConsumeIntegralInRange<std::uint32_t>(0, length));
        std::copy(answer.begin(), answer.end(), buffer);
        return Result();
    }
    std::int32_t Write(const std::uint8_t* buffer, std::uint32_t length, std::uint32_t) override {
        // Touch every byte so a request shorter than claimed is caught.
        volatile std::uint8_t sink = 0;
        for (std::uint32_t i = 0; i < length; ++i) sink = sink ^ buffer[i];
        return Result();
    }
    std::int32_t PollCancel() override { return data.ConsumeBool() ? 1 : 0; }

  private:
    std::int32_t Result() { return data.ConsumeBool() ? 0 : data.ConsumeIntegral<std::int32_t>(); }

    FuzzedDataProvider& data;
};

// The token rule written the simple way: split, drop empty tokens, fold a-z, compare.
bool ReferenceMatch(const std::u16string& path, const std::u16string& token) {
    std::vector<std::u16string> tokens;
    std::u16string current;
    for (char16_t unit : path) {
        if (unit == u'#') {
            if (!current.empty()) tokens.push_back(current);
            current.clear();
        } else {
            current.push_back(unit);
        }
    }
    if (!current.empty()) tokens.push_back(current);
    if (tokens.size() < 2) return false;
    auto fold = [](std::u16string text) {
        for (char16_t& unit : text)
            if (unit >= u'a' && unit <= u'z') unit = static_cast<char16_t>(unit - 0x20);
        return text;
    };
    return fold(tokens[1]) == fold(token);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    FuzzedDataProvider input(bytes, size);

    // Either the real token or a short one of fuzzed units.
    std::u16string token = TqUsb::DEVICE_ID_TOKEN;
    if (input.ConsumeBool()) {
        token.assign(input.ConsumeIntegralInRange<std::size_t>(1, 3), u'v');
        for (char16_t& t : token) t = input.ConsumeIntegral<char16_t>();
    }
    // A path built around a near copy of the token, so the rule is tested where it matters:
    // each unit kept, case-flipped, moved up by 0x100 (same low byte, a truncating fold would
    // mistake it for the letter) or replaced; '#' anywhere, in runs or missing.
    const auto units = [&input](std::size_t most) {
        std::u16string text(input.ConsumeIntegralInRange<std::size_t>(0, most), u'#');
        for (char16_t& t : text)
            if (input.ConsumeBool()) t = input.ConsumeIntegral<char16_t>();
        return text;
    };
    std::u16string path = units(4);
    for (char16_t t : token) {
        switch (input.ConsumeIntegralInRange<int>(0, 3)) {
            case 0:
                path.push_back(t);
                break;
            case 1:
                path.push_back(t ^ 0x20);
                break;
            case 2:
                path.push_back(static_cast<char16_t>(t + 0x100));
                break;
            default:
                path.push_back(input.ConsumeIntegral<char16_t>());
                break;
        }
    }
    path += units(4);
    if (TqUsb::SecondTokenMatches(path, token) != ReferenceMatch(path, token)) std::abort();

    TqUsb::CUsbDevice device(std::make_unique<FuzzedDevice>(input));
    if (device.Open(u"fuzz") != 0) std::abort();
    // Up to a little over two chunks; the buffer is exactly as long as asked, so ASan sees any
    // write past it.
    const std::uint32_t length =
        input.ConsumeBool()
            ? input.ConsumeIntegralInRange<std::uint32_t>(0, 64)
            : input.ConsumeIntegralInRange<std::uint32_t>(0, 2 * wire::device::MAX_CHUNK + 16);
    std::vector<std::uint8_t> buffer(length);
    const std::int32_t status =
        device.ReadMemory(input.ConsumeIntegral<std::uint32_t>(), length, buffer.data());
    if (device.Version() < wire::device::MIN_MEMORY_READ_VERSION &&
        status != TqUsb::CUsbDevice::STATUS_VERSION_TOO_OLD)
        std::abort();
    return 0;
}
