#pragma once
// A one-way "stop now" flag that sleeping threads can wait on, so that a shutdown never waits
// for a pacing delay to run out.

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace sim {

class StopSignal {
  public:
    void Raise() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            raised_ = true;
        }
        changed_.notify_all();
    }
    bool Raised() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return raised_;
    }
    // Sleeps until `deadline`; true when woken early because the signal was raised.
    bool WaitUntil(std::chrono::steady_clock::time_point deadline) const {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_until(lock, deadline, [this] { return raised_; });
    }

  private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool raised_ = false;
};

}  // namespace sim
