// Region 1 at its maximum size read through the whole stack (CUsbDevice::ReadMemory over the
// WinUSB stand-in and the USB/IP client) from a px-k31a-sim process, twice:
// - on loopback, against the same bytes sent over a bare Unix stream socket in 1 MiB messages
//   and received into a buffer, measured in the same run: target at least 0.8;
// - with the simulator paced to a USB 2.0 wire, against the wire time (bytes / rate): target
//   at least 0.98. The same bytes sent over a bare socket through the simulator's own pacing,
//   measured in the same run, show that the pacing itself gives away no time (about 1.00,
//   never above).

#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/ratio_reporter.h"
#include "bench/region1_device.h"
#include "bench/usb2_wire.h"
#include "platform/base/linux/unique_fd.h"
#include "sim/rate_limiter.h"
#include "sim/socket_io.h"
#include "sim/stop_flag.h"
#include "wire/device_protocol.h"

namespace {

namespace dw = wire::device;

constexpr std::uint32_t DATA_ADDRESS = pxbench::REGION1_DATA_ADDRESS;
constexpr std::size_t LENGTH = pxbench::REGION1_LENGTH;  // 15,204,328 bytes
constexpr std::size_t MESSAGE = dw::MAX_CHUNK;

struct Setup : pxbench::Region1Device {
    Setup() : Region1Device(29) {}
    // Touched once up front, so neither side pays for first-use page faults in its loop.
    std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(LENGTH, 0);
};

Setup& Shared() {
    static Setup setup;
    return setup;
}

struct PacedSetup : pxbench::Region1Device {
    PacedSetup() : Region1Device(31, {"--rate-limit", pxbench::Usb2RateLimit()}) {}
    std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(LENGTH, 0);
};

PacedSetup& Paced() {
    static PacedSetup setup;
    return setup;
}

template <typename AnySetup>
void ReadThroughStack(benchmark::State& state, AnySetup& setup) {
    if (!setup.error.empty()) {
        state.SkipWithError(setup.error.c_str());
        return;
    }
    for (auto _ : state) {
        if (setup.connection->ReadMemory(DATA_ADDRESS, LENGTH, setup.buffer.data()) != 0) {
            state.SkipWithError("ReadMemory failed");
            return;
        }
    }
    if (setup.buffer != setup.data) state.SkipWithError("the stack read other bytes");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * LENGTH));
}

void BM_StackReadRegion1(benchmark::State& state) { ReadThroughStack(state, Shared()); }

void BM_StackReadRegion1AtUsb2Rate(benchmark::State& state) { ReadThroughStack(state, Paced()); }

// The loopback limit: a thread writes the bytes into one end of a Unix stream socket in 1 MiB
// messages; the measured side receives them into the buffer.
void BM_LoopbackUnixSocket(benchmark::State& state) {
    Setup& setup = Shared();
    for (auto _ : state) {
        int ends[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
            state.SkipWithError("socketpair failed");
            return;
        }
        platform::UniqueFd receiver(ends[0]);
        std::thread sender([&setup, fd = ends[1]] {
            platform::UniqueFd end(fd);
            for (std::size_t at = 0; at < LENGTH;) {
                const std::size_t step = std::min(MESSAGE, LENGTH - at);
                const ssize_t n = ::send(end.Get(), setup.data.data() + at, step, MSG_NOSIGNAL);
                if (n <= 0) return;
                at += static_cast<std::size_t>(n);
            }
        });
        std::size_t received = 0;
        while (received < LENGTH) {
            const ssize_t n = ::recv(receiver.Get(), setup.buffer.data() + received,
                                     LENGTH - received, MSG_WAITALL);
            if (n <= 0) break;
            received += static_cast<std::size_t>(n);
        }
        sender.join();
        if (received != LENGTH) {
            state.SkipWithError("the socket copy came up short");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * LENGTH));
}

// The simulator's pacing alone: a thread sends the bytes as the simulator answers a memory
// read, 1 MiB answers each with its USB/IP header through the simulator's send path and rate
// limiter; the measured side receives them into the buffer.
void BM_PacedUnixSocket(benchmark::State& state) {
    PacedSetup& setup = Paced();
    for (auto _ : state) {
        int ends[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
            state.SkipWithError("socketpair failed");
            return;
        }
        platform::UniqueFd receiver(ends[0]);
        std::thread sender([&setup, fd = ends[1]] {
            platform::UniqueFd end(fd);
            sim::StopFlag never;
            sim::RateLimiter limiter(pxbench::USB2_BYTES_PER_SECOND, never);
            const std::uint8_t header[48] = {};
            for (std::size_t at = 0; at < LENGTH;) {
                const std::size_t step = std::min(MESSAGE, LENGTH - at);
                if (!sim::SendAll(end.Get(), header, sizeof header, setup.data.data() + at, step,
                                  &limiter))
                    return;
                at += step;
            }
        });
        std::vector<std::uint8_t> header(48);
        std::size_t received = 0;
        while (received < LENGTH) {
            const std::size_t step = std::min(MESSAGE, LENGTH - received);
            if (::recv(receiver.Get(), header.data(), header.size(), MSG_WAITALL) !=
                    static_cast<ssize_t>(header.size()) ||
                ::recv(receiver.Get(), setup.buffer.data() + received, step, MSG_WAITALL) !=
                    static_cast<ssize_t>(step))
                break;
            received += step;
        }
        sender.join();
        if (received != LENGTH) {
            state.SkipWithError("the paced socket copy came up short");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * LENGTH));
}

BENCHMARK(BM_StackReadRegion1)->Apply(pxbench::Compare);
BENCHMARK(BM_LoopbackUnixSocket)->Apply(pxbench::Compare);
BENCHMARK(BM_StackReadRegion1AtUsb2Rate)->Apply(pxbench::Compare);
BENCHMARK(BM_PacedUnixSocket)->Apply(pxbench::Compare);

}  // namespace

int main(int argc, char** argv) {
    pxbench::InitializeInterleaved(argc, argv);
    pxbench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double stack = reporter.Time("BM_StackReadRegion1");
    const double loopback = reporter.Time("BM_LoopbackUnixSocket");
    if (stack > 0 && loopback > 0) {
        // Times are in milliseconds.
        const double megabytes = static_cast<double>(LENGTH) / 1e6;
        std::printf("stack over USB/IP:    %8.1f MB/s (fastest of each)\n",
                    megabytes / (stack / 1e3));
        std::printf("loopback Unix socket: %8.1f MB/s\n", megabytes / (loopback / 1e3));
    }
    reporter.PrintTimeRatio("BM_LoopbackUnixSocket", "BM_StackReadRegion1",
                            "stack / loopback throughput", "target >= 0.80");
    // Throughput is the inverse of time: the wire's time over the measured one.
    const double wire = pxbench::Usb2WireMilliseconds(LENGTH);
    pxbench::RatioReporter::PrintRatio("stack at 45 MB/s / wire throughput", wire,
                                       reporter.Time("BM_StackReadRegion1AtUsb2Rate"),
                                       "target >= 0.98");
    pxbench::RatioReporter::PrintRatio("paced bare socket / wire throughput", wire,
                                       reporter.Time("BM_PacedUnixSocket"),
                                       "the pacing's check: about 1.00, never above");
    benchmark::Shutdown();
    return 0;
}
