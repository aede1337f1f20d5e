#pragma once
// Paces bulk data to a fixed byte rate, as a slower link would deliver it.

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "sim/stop_flag.h"

namespace sim {

class RateLimiter {
  public:
    // bytesPerSecond 0 means no limit. A wait also ends when the host hangs up on `peerFd`
    // (when it is not -1): a host that went away must not keep its device for the rest of a
    // slow answer.
    RateLimiter(std::uint64_t rate, const StopFlag& stopFlag, int peer = -1)
        : bytesPerSecond(rate), stop(stopFlag), peerFd(peer) {}

    bool Limited() const { return bytesPerSecond != 0; }
    // The largest piece to send between two waits.
    static constexpr std::size_t SLICE = 64 * 1024;

    // Starts the pacing of one answer. An idle link earns no credit for a later burst, so an
    // answer starts no earlier than now.
    void BeginAnswer() {
        const auto now = std::chrono::steady_clock::now();
        if (next < now) {
            next = now;
        }
    }

    // Waits until the link would have carried `bytes` more of the answer, so that a piece
    // reaches the host no sooner than its last byte could have crossed the link. A wait that
    // overslept is made up by the next pieces of the same answer: a late wake-up of this
    // process is no gap on the wire. False when the wait was cut short by a stop.
    bool Admit(std::size_t bytes) {
        if (bytesPerSecond == 0) {
            return true;
        }
        using Clock = std::chrono::steady_clock;
        // Rounded up: many slices rounded down would add up to a link faster than its rate.
        next += std::chrono::ceil<Clock::duration>(std::chrono::duration<double>(
            static_cast<double>(bytes) / static_cast<double>(bytesPerSecond)));
        // The last stretch of a wait is spun, without giving the processor away: on a busy
        // machine a sleeping or yielding thread can get it back milliseconds late, which a
        // short answer, or the last piece of a long one, cannot make up.
        constexpr auto SPIN = std::chrono::microseconds(100);
        while (next - Clock::now() > SPIN) {
            if (stop.WaitUntil(std::min(next - SPIN, Clock::now() + HANG_UP_CHECK))) {
                return false;
            }
            if (PeerHungUp()) {
                return false;
            }
        }
        while (Clock::now() < next) {
        }
        return !stop.Raised();
    }

  private:
    // How often a long wait looks whether the host is still there.
    static constexpr auto HANG_UP_CHECK = std::chrono::milliseconds(50);

    // The host shut its side down (vhci-hcd does so on a detach) or the connection broke.
    bool PeerHungUp() const {
        if (peerFd < 0) {
            return false;
        }
        pollfd p{peerFd, POLLRDHUP, 0};
        return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
    }

    std::uint64_t bytesPerSecond;
    const StopFlag& stop;
    const int peerFd;
    std::chrono::steady_clock::time_point next{};
};

}  // namespace sim
