/*
 * Turns a listen-address text into a ListenAddress and opens a listening socket for it.
 * ParseListenAddress takes the "unix:" form, or else splits at the last colon into a numeric host
 * and a port; it checks both and records whether the host is loopback and its canonical text.
 * Listener::Open then makes a Unix or TCP socket from that result, binds it and listens, and keeps
 * the text a client would use, with the port the kernel actually bound. A Unix listener keeps its
 * path once bound, so its destructor can remove the socket file after closing the socket.
 */
#include "sim/listen_address.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>

namespace sim {
namespace {

constexpr int BACKLOG = 64;

// Reads errno at once, so call it right after the failing call, before anything else can change
// errno.
std::string ErrnoText(const char* what) { return std::string(what) + ": " + ::strerror(errno); }

bool ParsePort(const std::string& text, std::uint16_t* port) {
    // Only 1 to 5 plain decimal digits pass, so signs, spaces and "0x" are refused before strtoul
    // sees them; "3240" gives 3240, while "65536" passes this check and fails the range check
    // below.
    if (text.empty() || text.size() > 5 ||
        text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    // Five digits at most cannot overflow an unsigned long, so strtoul needs no overflow check
    // here.
    const unsigned long value = std::strtoul(text.c_str(), nullptr, 10);
    if (value > 65535) {
        return false;
    }
    *port = static_cast<std::uint16_t>(value);
    return true;
}

}  // namespace

bool ParseListenAddress(const std::string& text, ListenAddress* address, std::string* error) {
    ListenAddress a;
    const std::string unixPrefix = "unix:";
    if (text.compare(0, unixPrefix.size(), unixPrefix) == 0) {
        a.isUnix = true;
        // A Unix socket counts as loopback, so the --allow-remote check never refuses one.
        a.loopback = true;
        a.path = text.substr(unixPrefix.size());
        if (a.path.empty()) {
            *error = "the Unix socket path is empty";
            return false;
        }
        // sun_path must also hold the terminating NUL, so the longest path is one byte shorter
        // than the field.
        if (a.path.size() >= sizeof(sockaddr_un{}.sun_path)) {
            *error = "the Unix socket path is longer than " +
                     std::to_string(sizeof(sockaddr_un{}.sun_path) - 1) + " bytes";
            return false;
        }
        // A NUL inside the path would end it early once it is copied into sun_path.
        if (a.path.find('\0') != std::string::npos) {
            *error = "the Unix socket path contains a NUL byte";
            return false;
        }
        *address = a;
        return true;
    }

    // The last colon splits host from port, so a bracketed IPv6 host keeps its own colons:
    // "[::1]:3240" gives host "[::1]" and port 3240.
    const std::size_t colon = text.rfind(':');
    if (colon == std::string::npos) {
        *error = "expected unix:PATH or HOST:PORT";
        return false;
    }
    std::string host = text.substr(0, colon);
    if (!ParsePort(text.substr(colon + 1), &a.port)) {
        *error = "the port is not a number from 0 to 65535";
        return false;
    }
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
        in6_addr v6{};
        if (::inet_pton(AF_INET6, host.c_str(), &v6) != 1) {
            *error = "'" + host + "' is not an IPv6 address";
            return false;
        }
        a.ipv6 = true;
        // Only ::1 counts as IPv6 loopback here; any other address needs --allow-remote.
        a.loopback = IN6_IS_ADDR_LOOPBACK(&v6);
        // The canonical form is the one written back in the ready line, e.g.
        // "[0:0:0:0:0:0:0:1]:3240" is stored as host "::1".
        char canonical[INET6_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET6, &v6, canonical, sizeof canonical);
        a.host = canonical;
    } else {
        if (host == "localhost") {
            host = "127.0.0.1";
        }
        in_addr v4{};
        if (::inet_pton(AF_INET, host.c_str(), &v4) != 1) {
            *error = "'" + host +
                     "' is not an IPv4 address (use unix:PATH, 127.0.0.1:PORT or [::1]:PORT)";
            return false;
        }
        a.loopback = (ntohl(v4.s_addr) >> 24) == 127;
        char canonical[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &v4, canonical, sizeof canonical);
        a.host = canonical;
    }
    *address = a;
    return true;
}

Listener::~Listener() {
    // Closes the socket before removing the file. unlinkPath is set only after a successful bind,
    // so a file that bind found already there is never removed.
    fd.Reset();
    if (!unlinkPath.empty()) {
        ::unlink(unlinkPath.c_str());
    }
}

bool Listener::Open(const ListenAddress& where, std::string* error) {
    // Stored before anything can fail, so IsTcp reflects the requested kind even after a failed
    // Open.
    address = where;
    if (address.isUnix) {
        fd = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!fd.Valid()) {
            *error = ErrnoText("socket");
            return false;
        }
        sockaddr_un sa{};
        // The memcpy writes no terminator; the zeroed sockaddr and the parser's length check leave
        // a NUL after the path.
        sa.sun_family = AF_UNIX;
        ::memcpy(sa.sun_path, address.path.data(), address.path.size());
        // An existing file is left alone: it may be another server's live socket.
        if (::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
            *error = ErrnoText(("cannot listen on " + address.path).c_str());
            return false;
        }
        // Also kept when listen below fails, so the destructor still removes the file this bind
        // created.
        unlinkPath = address.path;
        text = "unix:" + address.path;
    } else {
        const int family = address.ipv6 ? AF_INET6 : AF_INET;
        fd = UniqueFd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!fd.Valid()) {
            *error = ErrnoText("socket");
            return false;
        }
        // Lets a restarted server bind a port still held in TIME_WAIT; a failure here is not fatal
        // and is ignored.
        const int on = 1;
        ::setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_storage ss{};
        socklen_t length = 0;
        if (address.ipv6) {
            auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
            sa->sin6_family = AF_INET6;
            sa->sin6_port = htons(address.port);
            ::inet_pton(AF_INET6, address.host.c_str(), &sa->sin6_addr);
            length = sizeof(sockaddr_in6);
        } else {
            auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
            sa->sin_family = AF_INET;
            sa->sin_port = htons(address.port);
            ::inet_pton(AF_INET, address.host.c_str(), &sa->sin_addr);
            length = sizeof(sockaddr_in);
        }
        if (::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&ss), length) != 0) {
            *error = ErrnoText("cannot listen on the given address");
            return false;
        }
        sockaddr_storage bound{};
        socklen_t boundLength = sizeof bound;
        ::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&bound), &boundLength);
        const std::uint16_t port =
            ntohs(address.ipv6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                               : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
        text =
            (address.ipv6 ? "[" + address.host + "]" : address.host) + ":" + std::to_string(port);
    }
    // Both kinds listen here. On failure the socket stays in fd and is closed by the destructor.
    if (::listen(fd.Get(), BACKLOG) != 0) {
        *error = ErrnoText("listen");
        return false;
    }
    return true;
}

}  // namespace sim
