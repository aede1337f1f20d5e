#pragma once
// Serves the device model on the gadget's two bulk endpoint files: one thread reads commands
// from OUT, one writes answers to IN, with a queue between them, so that OUT never waits for
// IN. OUT is read in packets of 512 bytes: a larger read would wait for bytes that never come
// when the host sends a multiple of 512 without a zero-length packet.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "sim/device_model.h"

namespace sim::gadget {

class EndpointServer {
  public:
    EndpointServer(const DeviceModel& model, int inFd, int outFd);
    ~EndpointServer();
    EndpointServer(const EndpointServer&) = delete;
    EndpointServer& operator=(const EndpointServer&) = delete;

    void Start();
    // The host unconfigured or reset the device: it starts afresh, queued commands dropped.
    void Reset();
    // Ends both threads. Call after the gadget is unbound (blocked I/O then ends).
    void Stop();

  private:
    void ReadCommands();
    void WriteAnswers();
    bool Stopping();

    const DeviceModel& model;
    const int inFd;
    const int outFd;
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::vector<std::uint8_t>> commands;
    std::unique_ptr<DeviceSession> session;
    bool stopping = false;
    struct Worker {
        std::thread thread;
        std::atomic<bool> finished{false};
    };
    Worker reader;
    Worker writer;
};

}  // namespace sim::gadget
