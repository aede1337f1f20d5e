#include "platform/linux/usbip/server_queries.h"

#include <signal.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/linux/base/interrupt.h"

namespace platform::usbip {
namespace {

// How often a wait for the servers looks whether the user asked the run to end.
constexpr std::chrono::milliseconds INTERRUPT_CHECK{20};

ServerAnswer Ask(const ServerAddress& server, std::chrono::milliseconds limit) {
    ServerAnswer answer;
    const Deadline deadline = Deadline::In(limit);
    answer.answered = QueryExportedDevices(server, deadline, &answer.devices, &answer.failure);
    answer.silent = !answer.answered && deadline.Passed();
    return answer;
}

// Shared between the caller and the askers, which may outlive the caller's wait (the run was
// interrupted): they touch nothing else.
struct Round {
    std::mutex lock;
    std::condition_variable done;
    std::vector<ServerAnswer> answers;
    std::vector<bool> finished;
    std::size_t left = 0;
};

void AskInto(const std::shared_ptr<Round>& round, std::size_t index, const ServerAddress& server,
             std::chrono::milliseconds limit) {
    ServerAnswer answer = Ask(server, limit);
    std::lock_guard<std::mutex> guard(round->lock);
    round->answers[index] = std::move(answer);
    round->finished[index] = true;
    --round->left;
    round->done.notify_all();
}

}  // namespace

std::vector<ServerAnswer> AskServers(const std::vector<ServerAddress>& servers,
                                     std::chrono::milliseconds limit) {
    // One server needs no other thread; its waits end on an interrupt by themselves.
    if (servers.size() <= 1) {
        std::vector<ServerAnswer> answers;
        for (const ServerAddress& server : servers) answers.push_back(Ask(server, limit));
        return answers;
    }
    auto round = std::make_shared<Round>();
    round->answers.resize(servers.size());
    round->finished.assign(servers.size(), false);
    round->left = servers.size();
    // The askers take no signal: the user's request to end reaches this thread, which stops
    // waiting for them.
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &previous);
    for (std::size_t i = 0; i < servers.size(); ++i) {
        try {
            std::thread(AskInto, round, i, servers[i], limit).detach();
        } catch (const std::system_error&) {
            // No thread to be had: this one asks, in turn.
            pthread_sigmask(SIG_SETMASK, &previous, nullptr);
            AskInto(round, i, servers[i], limit);
            pthread_sigmask(SIG_BLOCK, &all, nullptr);
        }
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);

    std::unique_lock<std::mutex> guard(round->lock);
    while (round->left > 0 && InterruptSignal() == 0) round->done.wait_for(guard, INTERRUPT_CHECK);
    std::vector<ServerAnswer> answers = round->answers;
    for (std::size_t i = 0; i < answers.size(); ++i) {
        if (!round->finished[i]) answers[i].failure = NOT_ASKED_TO_THE_END;
    }
    return answers;
}

}  // namespace platform::usbip
