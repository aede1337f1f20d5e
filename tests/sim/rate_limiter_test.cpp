// The simulator's pacing: a paced answer never reaches the host sooner than a link of that
// rate could carry it, or a benchmark against the link's rate would credit the tool with
// time the simulator handed out for free. Only lower bounds are checked: a busy machine
// makes a send slower, never faster.

#include "sim/rate_limiter.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "sim/socket_io.h"
#include "sim/stop_flag.h"

namespace {

using Clock = std::chrono::steady_clock;
using sim::RateLimiter;

// 100 slices a second: one slice takes the link exactly 10 ms.
constexpr std::uint64_t RATE = RateLimiter::SLICE * 100;

Clock::duration WireTime(std::size_t bytes) {
    return std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(static_cast<double>(bytes) / RATE));
}

long long Microseconds(Clock::duration d) {
    return std::chrono::duration_cast<std::chrono::microseconds>(d).count();
}

// Sends `bodies` one after the other through one limiter, `gap` apart, while a thread drains
// the other end; returns how long each send took.
std::vector<Clock::duration> PacedSends(const std::vector<std::size_t>& bodies,
                                        Clock::duration gap) {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return {};
    std::size_t total = 0;
    for (const std::size_t b : bodies) total += b;
    std::thread drain([fd = ends[1], total] {
        std::vector<std::uint8_t> sink(64 * 1024);
        for (std::size_t got = 0; got < total;) {
            const ssize_t n = ::recv(fd, sink.data(), sink.size(), 0);
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
    });
    sim::StopFlag stop;
    RateLimiter limiter(RATE, stop);
    const std::uint8_t head[8] = {};
    std::vector<Clock::duration> took;
    for (const std::size_t length : bodies) {
        const std::vector<std::uint8_t> body(length, 0x5A);
        const Clock::time_point start = Clock::now();
        if (!sim::SendAll(ends[0], head, sizeof head, body.data(), body.size(), &limiter)) break;
        took.push_back(Clock::now() - start);
        std::this_thread::sleep_for(gap);
    }
    ::shutdown(ends[0], SHUT_RDWR);
    drain.join();
    ::close(ends[0]);
    ::close(ends[1]);
    return took;
}

TEST(RateLimiterTest, AnAnswerTakesAtLeastItsWireTime) {
    struct Case {
        const char* name;
        std::vector<std::size_t> bodies;
        Clock::duration gap;
    };
    const std::size_t slice = RateLimiter::SLICE;
    const Case cases[] = {
        {"one slice", {slice}, {}},
        {"whole slices", {8 * slice}, {}},
        {"a part slice at the end", {5 * slice + 1000}, {}},
        {"answers back to back", {3 * slice, 3 * slice}, {}},
        // An idle link earns no credit for the next burst.
        {"answers after an idle pause", {2 * slice, 2 * slice}, std::chrono::milliseconds(50)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<Clock::duration> took = PacedSends(c.bodies, c.gap);
        ASSERT_EQ(took.size(), c.bodies.size());
        for (std::size_t i = 0; i < took.size(); ++i)
            EXPECT_GE(Microseconds(took[i]), Microseconds(WireTime(c.bodies[i])))
                << "answer " << i << " of " << c.bodies[i] << " bytes, in microseconds";
    }
}

TEST(RateLimiterTest, NoLimitAdmitsAtOnce) {
    sim::StopFlag stop;
    RateLimiter limiter(0, stop);
    EXPECT_FALSE(limiter.Limited());
    EXPECT_TRUE(limiter.Admit(1u << 30));
}

TEST(RateLimiterTest, AStopCutsAWaitShort) {
    sim::StopFlag stop;
    RateLimiter limiter(1, stop);  // one byte a second: the wait would last days
    std::thread raiser([&stop] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        stop.Raise();
    });
    limiter.BeginAnswer();
    EXPECT_FALSE(limiter.Admit(RateLimiter::SLICE));
    raiser.join();
}

}  // namespace
