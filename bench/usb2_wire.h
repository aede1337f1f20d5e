#pragma once
// The rate of a real device's link: a USB 2.0 high-speed bulk pipe carries about 45 MB/s in
// practice. The paced benchmarks run px-k31a-sim at this rate and compare against the time
// the bytes need on such a wire.

#include <cstddef>
#include <cstdint>
#include <string>

namespace pxbench {

constexpr std::uint64_t USB2_BYTES_PER_SECOND = 45000000;

inline std::string Usb2RateLimit() { return std::to_string(USB2_BYTES_PER_SECOND); }

// Milliseconds that `bytes` take on the wire.
inline double Usb2WireMilliseconds(std::size_t bytes) {
    return static_cast<double>(bytes) * 1e3 / static_cast<double>(USB2_BYTES_PER_SECOND);
}

}  // namespace pxbench
