#pragma once
// The USB/IP server: accepts connections on one listener and serves each on its own thread,
// any number at once, until it is told to stop.

#include <atomic>
#include <list>
#include <memory>
#include <thread>

#include "sim/device_registry.h"
#include "sim/listen_address.h"
#include "sim/stop_flag.h"
#include "sim/unique_fd.h"

namespace sim {

class UsbipServer {
  public:
    UsbipServer(DeviceRegistry& registry, Listener& listener);
    ~UsbipServer();  // stops and joins every connection
    UsbipServer(const UsbipServer&) = delete;
    UsbipServer& operator=(const UsbipServer&) = delete;

    // Serves until `stopFd` becomes readable (a signalfd or a pipe). False when accepting
    // failed for good.
    bool Run(int stopFd);

  private:
    struct Connection {
        UniqueFd fd;
        std::thread thread;
        std::atomic<bool> finished{false};
    };

    void Accept();
    void ReapFinished();
    void StopAll();

    DeviceRegistry& registry;
    Listener& listener;
    StopFlag stop;
    std::list<std::unique_ptr<Connection>> connections;
};

}  // namespace sim
