/*
 * Sends and receives whole USB/IP messages over a socket descriptor, retrying after a signal
 * interrupts a call and giving up on any other error. RecvExactly keeps calling recv until the
 * buffer is full. SendAll either sends head and body together through one gather loop or, when the
 * limiter is active, sends the head alone and then the body in slices, each admitted by the
 * limiter before it goes.
 */
#include "sim/socket_io.h"

#include <errno.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>

#include "sim/rate_limiter.h"

namespace sim {
namespace {

// One sendmsg loop over up to two pieces; MSG_NOSIGNAL keeps a vanished peer from raising
// SIGPIPE.
bool SendPieces(int fd, const std::uint8_t* a, std::size_t aLength, const std::uint8_t* b,
                std::size_t bLength) {
    while (aLength + bLength > 0) {
        iovec parts[2];
        int count = 0;
        if (aLength > 0) {
            parts[count++] = iovec{const_cast<std::uint8_t*>(a), aLength};
        }
        if (bLength > 0) {
            parts[count++] = iovec{const_cast<std::uint8_t*>(b), bLength};
        }
        msghdr message{};
        message.msg_iov = parts;
        message.msg_iovlen = static_cast<std::size_t>(count);
        const ssize_t sent = ::sendmsg(fd, &message, MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        // sendmsg may send only part of the data, so the count is charged to a first and the rest
        // to b; e.g. aLength 48, bLength 1000, sent 100: a is used up, b moves on 52 and 948 bytes
        // remain for the next round.
        std::size_t n = static_cast<std::size_t>(sent);
        const std::size_t fromA = std::min(n, aLength);
        a += fromA;
        aLength -= fromA;
        n -= fromA;
        b += n;
        bLength -= n;
    }
    return true;
}

}  // namespace

bool RecvExactly(int fd, std::uint8_t* buffer, std::size_t length) {
    while (length > 0) {
        const ssize_t got = ::recv(fd, buffer, length, 0);
        // Zero means the peer closed the stream before `length` bytes came, so a partial message
        // counts as failure.
        if (got == 0) {
            return false;
        }
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        buffer += got;
        length -= static_cast<std::size_t>(got);
    }
    return true;
}

bool SendAll(int fd, const std::uint8_t* head, std::size_t headLength, const std::uint8_t* body,
             std::size_t bodyLength, RateLimiter* limiter) {
    if (limiter == nullptr || !limiter->Limited()) {
        return SendPieces(fd, head, headLength, body, bodyLength);
    }
    if (!SendPieces(fd, head, headLength, nullptr, 0)) {
        return false;
    }
    // BeginAnswer is called once per paced answer, after the head has gone and before the first
    // slice is admitted.
    limiter->BeginAnswer();
    while (bodyLength > 0) {
        const std::size_t slice = std::min(bodyLength, RateLimiter::SLICE);
        if (!limiter->Admit(slice) || !SendPieces(fd, body, slice, nullptr, 0)) {
            return false;
        }
        body += slice;
        bodyLength -= slice;
    }
    return true;
}

}  // namespace sim
