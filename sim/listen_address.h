#pragma once
// Where px-k31a-sim listens: "unix:PATH" or "HOST:PORT" with a numeric host ("localhost" is
// taken as 127.0.0.1; an IPv6 host goes in brackets, "[::1]:3240").

#include <cstdint>
#include <string>

#include "sim/unique_fd.h"

namespace sim {

struct ListenAddress {
    bool isUnix = false;
    std::string path;  // Unix socket path
    std::string host;  // numeric host, as written back in the ready line
    bool ipv6 = false;
    std::uint16_t port = 0;  // 0: the system picks a free port
    bool loopback = false;
};

// False with a message in *error when `text` is not a valid address.
bool ParseListenAddress(const std::string& text, ListenAddress* address, std::string* error);

// A listening socket (close-on-exec) and the address as a client would write it, with the
// actual port. A Unix socket's file is removed when the listener goes.
class Listener {
  public:
    Listener() = default;
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    bool Open(const ListenAddress& address, std::string* error);
    int Fd() const { return fd.Get(); }
    bool IsTcp() const { return !address.isUnix; }
    // "unix:/the/path" or "127.0.0.1:40123".
    const std::string& Text() const { return text; }

  private:
    UniqueFd fd;
    ListenAddress address;
    std::string text;
    std::string unlinkPath;
};

}  // namespace sim
