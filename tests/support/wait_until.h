#pragma once
// The one bounded wait of the tests for something that another process makes true.

#include <chrono>
#include <thread>

#include "tests/support/time_slack.h"

namespace pxtest {

// Asks `done` every `interval` until it answers true or `bound` (scaled by the time slack) has
// passed; its last answer.
template <typename Predicate>
bool WaitUntil(std::chrono::milliseconds bound, Predicate done,
               std::chrono::milliseconds interval = std::chrono::milliseconds(2)) {
    const auto deadline = std::chrono::steady_clock::now() + WithSlack(bound);
    for (;;) {
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return done();
        std::this_thread::sleep_for(interval);
    }
}

}  // namespace pxtest
