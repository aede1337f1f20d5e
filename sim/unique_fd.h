#pragma once
// An owned file descriptor, closed exactly once when its owner goes. The tool's own is in its
// platform layer, which the simulator may not use (it shares wire/ with the tool and nothing
// else), and wire/ makes no system call: the two programs keep a copy each.

#include <unistd.h>

#include <utility>

namespace sim {

class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int owned) : fd(owned) {}
    ~UniqueFd() { Reset(); }
    UniqueFd(UniqueFd&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            Reset();
            fd = std::exchange(other.fd, -1);
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int Get() const { return fd; }
    bool Valid() const { return fd >= 0; }
    void Reset() {
        if (fd >= 0) {
            ::close(std::exchange(fd, -1));
        }
    }

  private:
    int fd = -1;
};

}  // namespace sim
