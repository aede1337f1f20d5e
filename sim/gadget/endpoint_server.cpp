#include "sim/gadget/endpoint_server.h"

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>

#include "wire/device_protocol.h"

namespace sim::gadget {
namespace {

namespace dw = wire::device;

constexpr std::size_t OUT_PACKET = 512;
// Answers leave in pieces of this size, a multiple of every bulk packet size, so only the
// answer's last packet can be short.
constexpr std::uint32_t IN_PIECE = 64 * 1024;
// While the device is not configured, I/O fails at once; the threads look again this often.
constexpr auto RETRY = std::chrono::milliseconds(20);

}  // namespace

EndpointServer::EndpointServer(const DeviceModel& served, int in, int out)
    : model(served), inFd(in), outFd(out), session(std::make_unique<DeviceSession>(served)) {}

EndpointServer::~EndpointServer() { Stop(); }

void EndpointServer::Start() {
    reader.thread = std::thread([this] {
        ReadCommands();
        reader.finished = true;
    });
    writer.thread = std::thread([this] {
        WriteAnswers();
        writer.finished = true;
    });
}

void EndpointServer::Reset() {
    std::lock_guard<std::mutex> lock(mutex);
    commands.clear();
    session = std::make_unique<DeviceSession>(model);
}

bool EndpointServer::Stopping() {
    std::lock_guard<std::mutex> lock(mutex);
    return stopping;
}

void EndpointServer::Stop() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
    }
    changed.notify_all();
    // A read that waits for the endpoint to be enabled is woken only by a signal (SIGUSR1 has
    // a handler that does nothing and does not restart the call); at most a few seconds.
    for (auto* t : {&reader, &writer}) {
        if (!t->thread.joinable()) {
            continue;
        }
        for (int i = 0; i < 250 && !t->finished; ++i) {
            ::pthread_kill(t->thread.native_handle(), SIGUSR1);
            std::this_thread::sleep_for(RETRY);
        }
        t->thread.join();
    }
}

void EndpointServer::ReadCommands() {
    std::uint8_t packet[OUT_PACKET];
    while (!Stopping()) {
        const ssize_t got = ::read(outFd, packet, sizeof packet);
        if (got > 0) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                commands.emplace_back(packet, packet + got);
            }
            changed.notify_all();
        } else if (got < 0 && errno != EINTR) {
            // ESHUTDOWN: unconfigured (usbip bind does that) or unbound; looked at again.
            std::this_thread::sleep_for(RETRY);
        }
    }
}

void EndpointServer::WriteAnswers() {
    for (;;) {
        std::vector<std::uint8_t> answer;
        {
            std::unique_lock<std::mutex> lock(mutex);
            changed.wait(lock, [this] { return stopping || !commands.empty(); });
            if (stopping) {
                return;
            }
            const std::vector<std::uint8_t> command = std::move(commands.front());
            commands.pop_front();
            session->BulkOut(dw::BULK_OUT_PIPE, command.data(),
                             static_cast<std::uint32_t>(command.size()));
            for (;;) {
                const InTransfer t = session->BulkIn(dw::BULK_IN_PIPE, IN_PIECE);
                if (t.status != TransferStatus::Ok) {
                    break;
                }
                answer.insert(answer.end(), t.data, t.data + t.length);
                if (t.length < IN_PIECE) {
                    break;
                }
            }
        }
        for (std::size_t at = 0; at < answer.size() && !Stopping();) {
            const std::size_t piece = std::min<std::size_t>(IN_PIECE, answer.size() - at);
            const ssize_t put = ::write(inFd, answer.data() + at, piece);
            if (put < 0 && errno == EINTR) {
                continue;
            }
            if (put <= 0) {
                break;  // unconfigured or reset: the host will not take the rest
            }
            at += static_cast<std::size_t>(put);
        }
    }
}

}  // namespace sim::gadget
