#pragma once
// Exact-length socket transfers: every USB/IP message goes out and comes in whole, or the
// connection is given up. A short read is an error, never a partial message.

#include <cstddef>
#include <cstdint>

namespace sim {

class RateLimiter;

// Reads exactly `length` bytes; false on end of stream or error.
bool RecvExactly(int fd, std::uint8_t* buffer, std::size_t length);

// Sends `head` and then `body` (either may be empty) as one message without copying them.
// With a limiter, the body is paced; false on error or when the limiter's wait was cut short.
bool SendAll(int fd, const std::uint8_t* head, std::size_t headLength, const std::uint8_t* body,
             std::size_t bodyLength, RateLimiter* limiter = nullptr);

}  // namespace sim
