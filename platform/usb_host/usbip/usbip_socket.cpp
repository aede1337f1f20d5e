#include "platform/usb_host/usbip/usbip_socket.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "platform/base/linux/interrupt.h"

namespace platform::usbip {
namespace {

// A receive under a limit on silence gathers bytes for at most this long before it looks
// whether any came: a wedged peer is noticed at most this much after the limit.
constexpr std::chrono::microseconds SILENCE_GRAIN{100000};

// True when a call that a signal cut short is not to be made again: the user asked the run to
// end, and no wait of the run may outlast that by more than a moment.
bool GiveUpAfter(int error) { return error != EINTR || InterruptSignal() != 0; }

int WaitFor(int fd, short events, Deadline deadline) {
    pollfd entry{fd, events, 0};
    for (;;) {
        // A request that came before this wait would not cut it short.
        if (InterruptSignal() != 0) {
            errno = EINTR;
            return -1;
        }
        int ready = poll(&entry, 1, deadline.PollTimeoutMs());
        if (ready >= 0) return ready;
        if (GiveUpAfter(errno)) return -1;
    }
}

bool SetBlocking(int fd) {
    int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

// Finishes a non-blocking connect that answered EINPROGRESS; returns errno or 0.
int FinishConnect(int fd, Deadline deadline) {
    int ready = WaitFor(fd, POLLOUT, deadline);
    if (ready < 0) return errno;
    if (ready == 0) return ETIMEDOUT;
    int error = 0;
    socklen_t size = sizeof error;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) return errno;
    return error;
}

int ConnectUnix(const ServerAddress& address, Deadline deadline, UniqueFd* connected) {
    sockaddr_un target{};
    target.sun_family = AF_UNIX;
    if (address.path.empty() || address.path.size() >= sizeof target.sun_path) return ENAMETOOLONG;
    std::memcpy(target.sun_path, address.path.data(), address.path.size());

    UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!socket.Valid()) return errno;
    for (;;) {
        if (connect(socket.Get(), reinterpret_cast<const sockaddr*>(&target), sizeof target) == 0)
            break;
        if (errno == EINTR && !GiveUpAfter(errno)) continue;
        if (errno == EINPROGRESS) {
            if (int error = FinishConnect(socket.Get(), deadline)) return error;
            break;
        }
        if (errno != EAGAIN) return errno;
        if (deadline.Passed()) return ETIMEDOUT;
        if (InterruptSignal() != 0) return EINTR;
        poll(nullptr, 0, static_cast<int>(UNIX_BACKLOG_RETRY.count()));
    }
    if (!SetBlocking(socket.Get())) return errno;
    *connected = std::move(socket);
    return 0;
}

int ConnectTcp(const ServerAddress& address, Deadline deadline, UniqueFd* connected) {
    AddrInfoList list;
    if (!ResolveTcp(address, &list)) return EHOSTUNREACH;

    int lastError = ECONNREFUSED;
    for (const addrinfo* candidate = list.get(); candidate; candidate = candidate->ai_next) {
        UniqueFd socket(::socket(candidate->ai_family,
                                 candidate->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                                 candidate->ai_protocol));
        if (!socket.Valid()) {
            lastError = errno;
            continue;
        }
        int error = 0;
        if (connect(socket.Get(), candidate->ai_addr, candidate->ai_addrlen) != 0) {
            error = errno == EINPROGRESS || errno == EINTR ? FinishConnect(socket.Get(), deadline)
                                                           : errno;
        }
        if (error == 0 && !SetBlocking(socket.Get())) error = errno;
        if (error != 0) {
            lastError = error;
            if (deadline.Passed()) break;
            continue;
        }
        int on = 1;
        setsockopt(socket.Get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        setsockopt(socket.Get(), SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
        *connected = std::move(socket);
        return 0;
    }
    return lastError;
}

// Sets SO_RCVTIMEO to the time left; false when none is left or the option cannot be set.
// A zero timeval would mean "no limit", so a deadline that has passed is never handed over.
bool SetReceiveTimeout(int fd, const Deadline& deadline) {
    auto left = deadline.Left().count();
    if (deadline.CountsSilence() && left > SILENCE_GRAIN.count()) left = SILENCE_GRAIN.count();
    if (left <= 0) return false;
    timeval limit{};
    limit.tv_sec = static_cast<time_t>(left / 1000000);
    limit.tv_usec = static_cast<suseconds_t>(left % 1000000);
    return setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) == 0;
}

}  // namespace

std::chrono::microseconds Deadline::Left() const {
    if (!at) return std::chrono::microseconds(0);
    const auto left = std::chrono::ceil<std::chrono::microseconds>(*at - Clock::now());
    return left.count() > 0 ? left : std::chrono::microseconds(0);
}

int Deadline::PollTimeoutMs() const {
    if (!at) return -1;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*at - Clock::now()).count();
    if (left <= 0) return 0;
    return left > 0x7fffffff ? 0x7fffffff : static_cast<int>(left);
}

bool ResolveTcp(const ServerAddress& address, AddrInfoList* addresses) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (getaddrinfo(address.host.c_str(), address.port.c_str(), &hints, &found) != 0) return false;
    addresses->reset(found);
    return true;
}

int Connect(const ServerAddress& address, Deadline deadline, UniqueFd* connected) {
    if (InterruptSignal() != 0) return EINTR;
    return address.kind == ServerAddress::Kind::Unix ? ConnectUnix(address, deadline, connected)
                                                     : ConnectTcp(address, deadline, connected);
}

IoResult SendAll(int fd, iovec* vectors, int count, Deadline deadline) {
    return SendAll(fd, vectors, count, &deadline);
}

IoResult SendAll(int fd, iovec* vectors, int count, Deadline* limit) {
    Deadline& deadline = *limit;
    bool started = false;
    msghdr message{};
    message.msg_iov = vectors;
    message.msg_iovlen = static_cast<std::size_t>(count);
    const int flags = MSG_NOSIGNAL | (deadline.IsNever() ? 0 : MSG_DONTWAIT);
    while (message.msg_iovlen > 0) {
        if (message.msg_iov->iov_len == 0) {
            ++message.msg_iov;
            --message.msg_iovlen;
            continue;
        }
        ssize_t sent = sendmsg(fd, &message, flags);
        if (sent < 0) {
            if (errno == EINTR && !GiveUpAfter(errno)) continue;
            if (errno == EINTR) return IoResult::Interrupted;
            if (errno != EAGAIN && errno != EWOULDBLOCK) return IoResult::Closed;
            int ready = WaitFor(fd, POLLOUT, deadline);
            if (ready < 0) return errno == EINTR ? IoResult::Interrupted : IoResult::Closed;
            if (ready == 0) return started ? IoResult::TimedOutPartial : IoResult::TimedOutClean;
            continue;
        }
        started = true;
        deadline.NoteProgress();
        auto left = static_cast<std::size_t>(sent);
        while (left > 0) {
            std::size_t step = left < message.msg_iov->iov_len ? left : message.msg_iov->iov_len;
            message.msg_iov->iov_base = static_cast<char*>(message.msg_iov->iov_base) + step;
            message.msg_iov->iov_len -= step;
            left -= step;
            if (message.msg_iov->iov_len == 0) {
                ++message.msg_iov;
                --message.msg_iovlen;
            }
        }
    }
    return IoResult::Ok;
}

IoResult SendAll(int fd, const void* data, std::size_t length, Deadline deadline) {
    iovec vector{const_cast<void*>(data), length};
    return SendAll(fd, &vector, 1, deadline);
}

IoResult RecvExact(int fd, void* data, std::size_t length, Deadline deadline) {
    return RecvExact(fd, data, length, &deadline);
}

IoResult RecvExact(int fd, void* data, std::size_t length, Deadline* limit) {
    Deadline& deadline = *limit;
    auto* cursor = static_cast<char*>(data);
    std::size_t got = 0;
    while (got < length) {
        if (InterruptSignal() != 0) return IoResult::Interrupted;
        // MSG_WAITALL lets the kernel gather a large answer in one call, one wakeup per arrival
        // rather than a poll and a recv for each piece; SO_RCVTIMEO bounds that call by what is
        // left of the deadline. Once the deadline has passed, only bytes already here are taken.
        int flags = MSG_WAITALL;
        if (!deadline.IsNever() && !SetReceiveTimeout(fd, deadline)) flags = MSG_DONTWAIT;
        ssize_t received = recv(fd, cursor + got, length - got, flags);
        if (received > 0) {
            got += static_cast<std::size_t>(received);
            deadline.NoteProgress();
            continue;
        }
        if (received == 0) return IoResult::Closed;
        if (errno == EINTR && GiveUpAfter(errno)) return IoResult::Interrupted;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return IoResult::Closed;
        // The receive time limit ran out, or the descriptor is non-blocking, or a limit left by
        // an earlier call with a deadline fired in one without: poll has the final word.
        int ready = WaitFor(fd, POLLIN, deadline);
        if (ready < 0) return errno == EINTR ? IoResult::Interrupted : IoResult::Closed;
        if (ready == 0) return got == 0 ? IoResult::TimedOutClean : IoResult::TimedOutPartial;
    }
    return IoResult::Ok;
}

}  // namespace platform::usbip
