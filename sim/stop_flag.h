#pragma once
// A one-way "stop now" flag that sleeping threads can wait on, so that a shutdown never waits
// for a pacing delay to run out.

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace sim {

class StopFlag {
  public:
    void Raise() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            raised = true;
        }
        changed.notify_all();
    }
    bool Raised() const {
        std::lock_guard<std::mutex> lock(mutex);
        return raised;
    }
    // Sleeps until `deadline`; true when woken early because the signal was raised.
    bool WaitUntil(std::chrono::steady_clock::time_point deadline) const {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_until(lock, deadline, [this] { return raised; });
    }

  private:
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    bool raised = false;
};

}  // namespace sim
