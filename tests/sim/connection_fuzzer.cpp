// Feeds arbitrary client bytes to one server connection: whatever arrives, the server answers
// within the buffers it owns and ends the connection instead of crashing.

#include <sys/socket.h>

#include <cstdint>
#include <memory>
#include <thread>

#include "sim/connection.h"
#include "sim/device_registry.h"
#include "sim/socket_io.h"
#include "sim/stop_flag.h"
#include "sim/unique_fd.h"

namespace {

sim::DeviceRegistry& Registry() {
    static sim::DeviceRegistry* registry = [] {
        auto memory = std::make_shared<sim::MemoryImage>();
        std::vector<sim::ExportedDevice> devices;
        for (std::uint32_t devnum = 1; devnum <= 2; ++devnum) {
            sim::DeviceSettings settings;
            settings.composite = devnum == 2;
            settings.faults.answerShortBy = devnum == 2 ? 3 : 0;
            sim::ExportedDevice d;
            d.model = std::make_shared<const sim::DeviceModel>(settings, memory);
            d.devnum = devnum;
            d.busid = "1-" + std::to_string(devnum);
            devices.push_back(std::move(d));
        }
        return new sim::DeviceRegistry(std::move(devices), true);
    }();
    return *registry;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        return 0;
    }
    sim::UniqueFd server(pair[0]);
    sim::UniqueFd client(pair[1]);
    static const sim::StopFlag STOP;
    std::thread serving([&] { sim::ServeConnection(server.Get(), Registry(), STOP); });
    // The input is small enough to sit in the socket buffer, so this never waits for the
    // server; then read everything it answers until it closes.
    sim::SendAll(client.Get(), data, size, nullptr, 0);
    ::shutdown(client.Get(), SHUT_WR);
    std::uint8_t sink[65536];
    while (::recv(client.Get(), sink, sizeof sink, 0) > 0) {
    }
    serving.join();
    return 0;
}
