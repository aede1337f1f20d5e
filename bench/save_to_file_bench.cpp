// SaveToFile of region 1 at its maximum size from a px-k31a-sim process, against the bare
// copy of the same bytes from a Unix socket into a file, measured in the same run. Both leave
// the bytes in the page cache for the system's write-back, as any written file does.
// Prints the save's throughput as a share of the copy's; the target is at least 0.8.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/ratio_reporter.h"
#include "bench/region1_device.h"
#include "memory/memory_format.h"
#include "tests/support/temp_dir.h"
#include "usb/usb_device.h"
#include "wire/device_protocol.h"

namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t REGION = pxbench::REGION1;
constexpr std::size_t CHUNK = wire::device::MAX_CHUNK;

struct Setup : pxbench::Region1Device {
    Setup() : Region1Device(17) {}
};

Setup& Shared() {
    static Setup setup;
    return setup;
}

void BM_SaveToFileFromSim(benchmark::State& state) {
    Setup& setup = Shared();
    if (!setup.error.empty()) {
        state.SkipWithError(setup.error.c_str());
        return;
    }
    const std::u16string target = (setup.dir.Path() / "saved.bin").u16string();
    TqUsb::CMemoryFormat format;
    for (auto _ : state) {
        if (format.SaveToFile(REGION, *setup.connection, target) != 0) {
            state.SkipWithError("SaveToFile failed");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * setup.data.size()));
}

// The loopback limit: a thread writes the bytes into one end of a Unix stream socket; the
// measured side reads them in 1 MiB pieces, as the device connection asks for them, and
// writes each piece to the file.
void BM_SocketIntoFile(benchmark::State& state) {
    Setup& setup = Shared();
    const std::string target = (setup.dir.Path() / "copied.bin").string();
    std::vector<char> piece(CHUNK);
    for (auto _ : state) {
        int ends[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
            state.SkipWithError("socketpair failed");
            return;
        }
        std::thread sender([&setup, fd = ends[1]] {
            std::size_t sent = 0;
            while (sent < setup.data.size()) {
                const ssize_t n = ::write(fd, setup.data.data() + sent, setup.data.size() - sent);
                if (n <= 0) break;
                sent += static_cast<std::size_t>(n);
            }
            ::close(fd);
        });
        const int file = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        std::size_t copied = 0;
        for (;;) {
            std::size_t filled = 0;
            while (filled < piece.size()) {
                const ssize_t n = ::read(ends[0], piece.data() + filled, piece.size() - filled);
                if (n <= 0) break;
                filled += static_cast<std::size_t>(n);
            }
            if (filled == 0 || ::write(file, piece.data(), filled) != static_cast<ssize_t>(filled))
                break;
            copied += filled;
        }
        const bool closed = ::close(file) == 0;
        ::close(ends[0]);
        sender.join();
        if (copied != setup.data.size() || !closed) {
            state.SkipWithError("the socket copy came up short");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * setup.data.size()));
}

BENCHMARK(BM_SaveToFileFromSim)->Apply(pxbench::Compare);
BENCHMARK(BM_SocketIntoFile)->Apply(pxbench::Compare);

}  // namespace

int main(int argc, char** argv) {
    pxbench::InitializeInterleaved(argc, argv);
    pxbench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // Throughput is the inverse of time: the save's share of the copy's throughput.
    reporter.PrintTimeRatio("BM_SocketIntoFile", "BM_SaveToFileFromSim",
                            "SaveToFile / socket-into-file throughput (fastest of each)",
                            "target >= 0.80");
    benchmark::Shutdown();
    return 0;
}
