#pragma once
// The access path to one USB device with one bulk IN and one bulk OUT pipe. The device
// connection speaks the command protocol only through these five operations.

#include <cstdint>
#include <string>

namespace TqUsb {

class CHwAccessUsb {
  public:
    // Virtual: the connection owns its driver and frees it through this interface.
    virtual ~CHwAccessUsb() = default;

    // 0: open and ready (also when it already was); nonzero: not opened. An empty path fails.
    virtual std::int32_t Open(const std::u16string& path) = 0;
    // 0: closed; nonzero: it was not open.
    virtual std::int32_t Close() = 0;
    // 0: the IN transfer completed (callers take it as `length` bytes delivered).
    virtual std::int32_t Read(std::uint8_t* buffer, std::uint32_t length,
                              std::uint32_t timeout) = 0;
    // 0: the OUT transfer completed.
    virtual std::int32_t Write(const std::uint8_t* buffer, std::uint32_t length,
                               std::uint32_t timeout) = 0;
    // Nonzero: the chunked transfer under way is to stop.
    virtual std::int32_t PollCancel() = 0;
};

}  // namespace TqUsb
