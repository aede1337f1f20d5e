// Asking USB/IP servers for their device lists: the poll loop that the tool uses (every server
// in one thread, non-blocking sockets) against the thread per server that it used before, kept
// here as the baseline and measured in the same run. For 1 and for 64 servers, answering (an
// in-process server that lists one device on each of its sockets) and silent (sockets that are
// listened on and never accepted, waited for 300 ms). Printed: loop / threads time for each;
// about 1.00 or below is as fast as before, with no thread made.

#include <benchmark/benchmark.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "bench/ratio_reporter.h"
#include "platform/base/linux/unique_fd.h"
#include "platform/usb_host/usbip/server_list.h"
#include "platform/usb_host/usbip/server_queries.h"
#include "tests/platform/usb_host/usbip/devlist_query.h"
#include "tests/support/temp_dir.h"
#include "wire/usbip_codec.h"

namespace {

namespace usbip = platform::usbip;

// Silent servers never accept, so each silent round waits out this limit in both ways of asking;
// the timed difference is the cost beyond the wait.
constexpr std::chrono::milliseconds SILENT_LIMIT{300};
// Long enough that an answering server is not taken for silent under load: Ask stops the benchmark
// with an error when any answer's state does not match the mode.
constexpr std::chrono::milliseconds ANSWER_LIMIT{2000};

// An OP_REP_DEVLIST with one device of one vendor-specific interface.
std::vector<std::uint8_t> OneDeviceList() {
    namespace w = wire::usbip;
    // Room for a header, the device count, one device record and its one interface record.
    std::vector<std::uint8_t> reply(w::OP_HEADER_SIZE + w::DEVLIST_COUNT_SIZE +
                                    w::DEVICE_RECORD_SIZE + w::INTERFACE_RECORD_SIZE);
    w::EncodeOpHeader(w::OpHeader{w::VERSION, w::OP_REP_DEVLIST, w::ST_OK}, reply.data());
    // The count's fourth byte, its low byte in network order, made 1: one device in the list.
    reply[w::OP_HEADER_SIZE + 3] = 1;
    w::DeviceRecord record;
    record.busid = "1-1";
    record.idVendor = 0x1d7c;
    record.idProduct = 0x02b4;
    record.bNumInterfaces = 1;
    w::EncodeDeviceRecord(record, reply.data() + w::OP_HEADER_SIZE + w::DEVLIST_COUNT_SIZE);
    // The interface record fills the tail of the reply, so its class byte lies four bytes before
    // the end; 0xFF is the vendor-specific class.
    reply[reply.size() - 4] = 0xFF;
    return reply;
}

// `count` listening Unix sockets. Answering ones are served by one thread: accept, read the
// request, send the list, close.
class Servers {
  public:
    // When the temporary folder is not made, no socket is made and Addresses stays empty, so each
    // round asks no server.
    Servers(int count, bool answering) {
        if (!folder.Made()) return;
        for (int i = 0; i < count; ++i) {
            const std::string path = folder.Child("s" + std::to_string(i)).string();
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
            platform::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
            ::bind(fd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
            ::listen(fd.Get(), 1024);
            listeners.push_back(std::move(fd));
            // One address per socket, in socket order, so answer i belongs to socket i.
            addresses.push_back(usbip::ParseServerList("unix:" + path)[0]);
        }
        // Started only after listeners is complete: Serve reads that vector without a lock.
        if (answering) server = std::thread([this] { Serve(); });
    }
    // The join comes in the body, before folder and listeners are destroyed, so Serve never polls
    // a closed descriptor; stop is seen within one 20 ms poll.
    ~Servers() {
        stop = true;
        if (server.joinable()) server.join();
    }
    const std::vector<usbip::ServerAddress>& Addresses() const { return addresses; }

  private:
    void Serve() {
        const std::vector<std::uint8_t> reply = OneDeviceList();
        std::vector<pollfd> entries;
        for (const platform::UniqueFd& fd : listeners) entries.push_back({fd.Get(), POLLIN, 0});
        while (!stop) {
            // The timeout bounds how long stop goes unseen; errors and timeouts just poll again.
            if (::poll(entries.data(), entries.size(), 20) <= 0) continue;
            for (const pollfd& entry : entries) {
                if (!(entry.revents & POLLIN)) continue;
                // One connection per ready listener per pass; others still queued make poll report
                // it again.
                platform::UniqueFd client(::accept4(entry.fd, nullptr, nullptr, SOCK_CLOEXEC));
                if (!client.Valid()) continue;
                std::uint8_t request[wire::usbip::OP_HEADER_SIZE];
                // A short read (the client left) gets no reply. MSG_NOSIGNAL turns a send to a
                // closed peer into an error instead of a SIGPIPE that would end the benchmark.
                if (::recv(client.Get(), request, sizeof request, MSG_WAITALL) ==
                    static_cast<ssize_t>(sizeof request))
                    ::send(client.Get(), reply.data(), reply.size(), MSG_NOSIGNAL);
            }
        }
    }

    pxtest::TempDir folder;
    std::vector<platform::UniqueFd> listeners;
    std::vector<usbip::ServerAddress> addresses;
    std::atomic<bool> stop{false};
    std::thread server;
};

// ---- the baseline: a thread per server, as discovery asked before -----------------------------

struct Round {
    // Shared through shared_ptr: a detached thread still holds the lock and notifies after its
    // decrement, so the Round must outlive the waiter's return.
    std::mutex lock;
    std::condition_variable done;
    std::vector<usbip::ServerAnswer> answers;
    // Askers not yet finished; the waiter returns when it reaches zero.
    std::size_t left = 0;
};

void AskInto(const std::shared_ptr<Round>& round, std::size_t index,
             const usbip::ServerAddress& server, std::chrono::milliseconds limit) {
    usbip::ServerAnswer answer;
    const usbip::Deadline deadline = usbip::Deadline::In(limit);
    answer.answered =
        pxtest::QueryExportedDevices(server, deadline, &answer.devices, &answer.failure);
    // Silent only when no answer came and the deadline passed; a failure before it counts as an
    // answer that failed.
    answer.silent = !answer.answered && deadline.Passed();
    std::lock_guard<std::mutex> guard(round->lock);
    // Each thread writes its own slot, so answers keep the servers' order.
    round->answers[index] = std::move(answer);
    --round->left;
    round->done.notify_all();
}

std::vector<usbip::ServerAnswer> AskWithThreads(const std::vector<usbip::ServerAddress>& servers,
                                                std::chrono::milliseconds limit) {
    auto round = std::make_shared<Round>();
    round->answers.resize(servers.size());
    round->left = servers.size();
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    // New threads inherit the creating thread's signal mask, so with all blocked the askers take
    // no signal; the caller's mask is restored once all are started.
    pthread_sigmask(SIG_BLOCK, &all, &previous);
    for (std::size_t i = 0; i < servers.size(); ++i)
        std::thread(AskInto, round, i, servers[i], limit).detach();
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    std::unique_lock<std::mutex> guard(round->lock);
    // The predicate covers a notify sent before the wait began and spurious wakeups.
    round->done.wait(guard, [&] { return round->left == 0; });
    // Copied while the lock is held, after every asker has written.
    return round->answers;
}

// ---- the measurements -------------------------------------------------------------------------

template <bool THREADS>
void Ask(benchmark::State& state, int count, bool answering) {
    Servers servers(count, answering);
    const auto limit = answering ? ANSWER_LIMIT : SILENT_LIMIT;
    for (auto _ : state) {
        const std::vector<usbip::ServerAnswer> answers =
            THREADS ? AskWithThreads(servers.Addresses(), limit)
                    : usbip::AskServers(servers.Addresses(), usbip::AskLimits{limit, 0});
        for (const usbip::ServerAnswer& answer : answers) {
            // Answering servers must all answer and silent ones must all stay silent; a mismatch
            // ends this benchmark with the failure text.
            if (answer.answered != answering) {
                state.SkipWithError(("a server: " + answer.failure).c_str());
                return;
            }
        }
    }
}

void BM_Loop1Answering(benchmark::State& s) { Ask<false>(s, 1, true); }
void BM_Threads1Answering(benchmark::State& s) { Ask<true>(s, 1, true); }
void BM_Loop64Answering(benchmark::State& s) { Ask<false>(s, 64, true); }
void BM_Threads64Answering(benchmark::State& s) { Ask<true>(s, 64, true); }
void BM_Loop1Silent(benchmark::State& s) { Ask<false>(s, 1, false); }
void BM_Threads1Silent(benchmark::State& s) { Ask<true>(s, 1, false); }
void BM_Loop64Silent(benchmark::State& s) { Ask<false>(s, 64, false); }
void BM_Threads64Silent(benchmark::State& s) { Ask<true>(s, 64, false); }

BENCHMARK(BM_Loop1Answering)->Apply(pxbench::Compare);
BENCHMARK(BM_Threads1Answering)->Apply(pxbench::Compare);
BENCHMARK(BM_Loop64Answering)->Apply(pxbench::Compare);
BENCHMARK(BM_Threads64Answering)->Apply(pxbench::Compare);
BENCHMARK(BM_Loop1Silent)->Apply(pxbench::Compare);
BENCHMARK(BM_Threads1Silent)->Apply(pxbench::Compare);
BENCHMARK(BM_Loop64Silent)->Apply(pxbench::Compare);
BENCHMARK(BM_Threads64Silent)->Apply(pxbench::Compare);

}  // namespace

int main(int argc, char** argv) {
    pxbench::InitializeInterleaved(argc, argv);
    pxbench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // Each loop run is paired with the thread run of the same suffix, for example BM_Loop64Silent
    // with BM_Threads64Silent.
    for (const char* kind : {"1Answering", "64Answering", "1Silent", "64Silent"}) {
        const std::string label = std::string("discovery of ") + kind + ": loop / threads time";
        reporter.PrintTimeRatio(std::string("BM_Loop") + kind, std::string("BM_Threads") + kind,
                                label.c_str(), "about 1.00 or below, with no thread");
    }
    benchmark::Shutdown();
    return 0;
}
