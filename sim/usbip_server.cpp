#include "sim/usbip_server.h"

#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>

#include "sim/connection.h"
#include "wire/device_protocol.h"
#include "wire/usbip_codec.h"

namespace sim {

namespace usbip = wire::usbip;

UsbipServer::UsbipServer(DeviceRegistry& devices, Listener& listening)
    : registry(devices), listener(listening) {}

UsbipServer::~UsbipServer() { StopAll(); }

bool UsbipServer::Run(int stopFd) {
    for (;;) {
        pollfd fds[2] = {{listener.Fd(), POLLIN, 0}, {stopFd, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            std::fprintf(stderr, "px-k31a-sim: poll: %s\n", ::strerror(errno));
            return false;
        }
        if (fds[1].revents != 0) {
            StopAll();
            return true;
        }
        if (fds[0].revents != 0) {
            Accept();
        }
        ReapFinished();
    }
}

void UsbipServer::Accept() {
    UniqueFd fd(::accept4(listener.Fd(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!fd.Valid()) {
        // A client that gave up before we took it, or a passing shortage of descriptors:
        // neither ends the server.
        const int error = errno;
        if (error != EAGAIN && error != EINTR && error != ECONNABORTED) {
            std::fprintf(stderr, "px-k31a-sim: accept: %s\n", ::strerror(error));
        }
        // Out of descriptors, the pending client stays queued and poll reports it at once
        // again: give the connections that are ending time to free some.
        if (error == EMFILE || error == ENFILE) {
            ReapFinished();
            stop.WaitUntil(std::chrono::steady_clock::now() + std::chrono::milliseconds(100));
        }
        return;
    }
    if (listener.IsTcp()) {
        // Many small request/answer pairs: Nagle plus delayed ACK would add tens of ms each.
        const int on = 1;
        ::setsockopt(fd.Get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    } else {
        // The default Unix send buffer holds a fifth of a memory read's answer, so the answer
        // would leave in stalls, each waiting for the client to drain the last piece. Room for
        // a whole answer lets it go in one call. The kernel caps this at net.core.wmem_max; TCP
        // is left to size its own buffers.
        const int bytes = static_cast<int>(wire::device::MAX_CHUNK + usbip::URB_HEADER_SIZE);
        ::setsockopt(fd.Get(), SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
    }
    auto connection = std::make_unique<Connection>();
    connection->fd = std::move(fd);
    Connection* c = connection.get();
    connection->thread = std::thread([this, c] {
        ServeConnection(c->fd.Get(), registry, stop);
        c->finished = true;
    });
    connections.push_back(std::move(connection));
}

void UsbipServer::ReapFinished() {
    for (auto it = connections.begin(); it != connections.end();) {
        if ((*it)->finished) {
            (*it)->thread.join();
            it = connections.erase(it);
        } else {
            ++it;
        }
    }
}

void UsbipServer::StopAll() {
    stop.Raise();
    // Wakes every thread blocked on its socket; each closes nothing itself, so the descriptor
    // stays valid until it is joined here.
    for (auto& c : connections) {
        ::shutdown(c->fd.Get(), SHUT_RDWR);
    }
    for (auto& c : connections) {
        c->thread.join();
    }
    connections.clear();
}

}  // namespace sim
