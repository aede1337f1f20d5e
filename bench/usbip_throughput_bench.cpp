// Region 1 at its maximum size read through the whole stack (CUsbDevice::ReadMemory over the
// WinUSB stand-in and the USB/IP client) from a px-k31a-sim process, against the loopback
// limit measured in the same run: the same bytes sent over a bare Unix stream socket in 1 MiB
// messages and received into a buffer. Prints both throughputs and the stack's share of the
// limit; the target is at least 0.8.

#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/unique_fd.h"
#include "tests/memory/device_image.h"
#include "tests/memory/temp_dir.h"
#include "tests/support/sim_process.h"
#include "usb/device_wire.h"
#include "usb/usb_device.h"

namespace {

namespace dw = TqUsb::wire;

constexpr std::uint32_t REGION = 1;
constexpr std::uint32_t DATA_ADDRESS = dw::REGIONS[REGION].headerAddress + dw::HEADER_SIZE;
constexpr std::size_t LENGTH = dw::REGIONS[REGION].maxDataSize;  // 15,204,328 bytes
constexpr std::size_t MESSAGE = dw::MAX_CHUNK;

struct Setup {
    pxtest::TempDir dir;
    std::vector<std::uint8_t> data = pxtest::Pattern(LENGTH, 29);
    // Touched once up front, so neither side pays for first-use page faults in its loop.
    std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(LENGTH, 0);
    std::unique_ptr<pxtest::SimProcess> sim;
    std::unique_ptr<TqUsb::CUsbDevice> connection;
    std::string error;

    Setup() {
        const std::filesystem::path regionFile = dir.Path() / "region1.bin";
        std::ofstream(regionFile, std::ios::binary)
            .write(reinterpret_cast<const char*>(data.data()),
                   static_cast<std::streamsize>(data.size()));
        sim = std::make_unique<pxtest::SimProcess>(
            PX_SIM_BINARY, std::vector<std::string>{"--region1", regionFile.string()});
        if (!sim->Ready()) {
            error = sim->Error();
            return;
        }
        ::setenv("USBIP_SERVERS", sim->UsbipServers().c_str(), 1);
        connection = std::make_unique<TqUsb::CUsbDevice>();
        if (connection->Open(u"") != 0) error = "the virtual device did not open";
    }
    ~Setup() {
        if (connection) connection->Close();
    }
};

Setup& Shared() {
    static Setup setup;
    return setup;
}

void BM_StackReadRegion1(benchmark::State& state) {
    Setup& setup = Shared();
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

// Short repetitions, interleaved at random between the two, and the fastest of each: on a
// shared machine the others' load only ever adds time, and it adds it to both sides alike.
double Fastest(const std::vector<double>& times) {
    return *std::min_element(times.begin(), times.end());
}

BENCHMARK(BM_StackReadRegion1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(0.3)
    ->Repetitions(12)
    ->ComputeStatistics("min", Fastest);
BENCHMARK(BM_LoopbackUnixSocket)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(0.3)
    ->Repetitions(12)
    ->ComputeStatistics("min", Fastest);

// Keeps the fastest repetition of each benchmark, for the figures printed after the table.
class FastestReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs)
            if (!run.error_occurred && run.run_type == Run::RT_Aggregate &&
                run.aggregate_name == "min")
                seconds[run.run_name.function_name] = run.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> seconds;
};

}  // namespace

int main(int argc, char** argv) {
    // Interleaved by default; a flag given on the command line comes later and wins.
    std::vector<char*> args(argv, argv + argc);
    char interleave[] = "--benchmark_enable_random_interleaving=true";
    args.insert(args.begin() + 1, interleave);
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    FastestReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const auto stack = reporter.seconds.find("BM_StackReadRegion1");
    const auto loopback = reporter.seconds.find("BM_LoopbackUnixSocket");
    if (stack != reporter.seconds.end() && loopback != reporter.seconds.end()) {
        // Adjusted times are in the benchmarks' unit, milliseconds.
        const double megabytes = static_cast<double>(LENGTH) / 1e6;
        std::printf("stack over USB/IP:    %8.1f MB/s (fastest of each)\n",
                    megabytes / (stack->second / 1e3));
        std::printf("loopback Unix socket: %8.1f MB/s\n", megabytes / (loopback->second / 1e3));
        std::printf("stack / loopback throughput: %.2f (target >= 0.80)\n",
                    loopback->second / stack->second);
    }
    benchmark::Shutdown();
    return 0;
}
