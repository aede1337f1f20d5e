#pragma once
// Stream sockets for the USB/IP client: connecting, a deadline type, and the one exact-length
// send and receive pair that carries every message.

#include <netdb.h>
#include <sys/uio.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/base/linux/unique_fd.h"

namespace platform::usbip {

// A point in time after which a blocking step gives up; "never" waits without limit. A limit on
// silence moves on whenever bytes of the exchange arrive or leave: a slow link that keeps
// delivering never reaches it, a wedged peer reaches it `span` after its last byte.
class Deadline {
  public:
    using Clock = std::chrono::steady_clock;

    static Deadline Never() { return Deadline(); }
    static Deadline In(std::chrono::milliseconds span) { return Deadline(Clock::now() + span); }
    static Deadline AfterSilence(std::chrono::milliseconds span) {
        Deadline deadline(Clock::now() + span);
        deadline.silence = span;
        return deadline;
    }

    bool IsNever() const { return !at.has_value(); }
    bool CountsSilence() const { return silence.count() > 0; }
    // Bytes moved just now: a limit on silence starts again.
    void NoteProgress() {
        if (CountsSilence()) at = Clock::now() + silence;
    }
    bool Passed() const { return at && Clock::now() >= *at; }
    // Milliseconds left, rounded up, as poll() takes them; -1 for "never".
    int PollTimeoutMs() const;
    // Microseconds left, rounded up; 0 once passed, and for "never".
    std::chrono::microseconds Left() const;

  private:
    Deadline() = default;
    explicit Deadline(Clock::time_point when) : at(when) {}
    std::optional<Clock::time_point> at;
    std::chrono::milliseconds silence{0};  // 0: a fixed point in time
};

// Where a server listens, parsed from one entry of USBIP_SERVERS.
struct ServerAddress {
    enum class Kind { Unix, Tcp };
    Kind kind = Kind::Unix;
    std::string entry;  // as written, e.g. "unix:/run/sim.sock" or "127.0.0.1:3240"
    std::string path;   // Unix: the socket's path
    std::string host;   // Tcp: name or address, without IPv6 brackets
    std::string port;   // Tcp: decimal port
};

// A Unix socket whose listener's queue is full refuses at once with EAGAIN instead of waiting;
// this is how long a connect waits before asking again.
constexpr std::chrono::milliseconds UNIX_BACKLOG_RETRY{5};

struct AddrInfoFree {
    void operator()(addrinfo* list) const { freeaddrinfo(list); }
};
using AddrInfoList = std::unique_ptr<addrinfo, AddrInfoFree>;
// The stream addresses of a TCP server; false when it cannot be resolved. A name goes through
// the system resolver, which has time limits of its own.
bool ResolveTcp(const ServerAddress& address, AddrInfoList* addresses);

// Connects within the deadline; returns 0 or an errno value (ETIMEDOUT when the deadline
// passed). The socket is close-on-exec and blocking; TCP sockets get TCP_NODELAY (every URB is
// a small request/answer pair) and SO_KEEPALIVE.
int Connect(const ServerAddress& address, Deadline deadline, UniqueFd* connected);

// How a receive ended when it did not deliver every byte.
enum class IoResult {
    Ok,
    TimedOutClean,    // the deadline passed before the first byte: the stream is still in step
    TimedOutPartial,  // the deadline passed in the middle: the stream is out of step
    Closed,           // the peer closed, or the connection broke
    Interrupted,      // the user asked the run to end: the stream is out of step
};

// Sends every byte of the vectors (the array may be changed). Never raises SIGPIPE.
IoResult SendAll(int fd, iovec* vectors, int count, Deadline deadline);
IoResult SendAll(int fd, const void* data, std::size_t length, Deadline deadline);
// Receives exactly `length` bytes into `data`; a short stream is an error, never a partial
// message.
IoResult RecvExact(int fd, void* data, std::size_t length, Deadline deadline);
// The same, carrying a limit on silence over from one call to the next (the steps of one
// exchange share it).
IoResult SendAll(int fd, iovec* vectors, int count, Deadline* deadline);
IoResult RecvExact(int fd, void* data, std::size_t length, Deadline* deadline);

}  // namespace platform::usbip
