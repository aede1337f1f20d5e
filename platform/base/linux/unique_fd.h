#pragma once
// An owned file descriptor: closed once, when the owner goes.

#include <unistd.h>

#include <utility>

namespace platform {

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
    int Release() { return std::exchange(fd, -1); }
    // Returns close's result so that a caller to whom a write-back error matters can see it.
    int Reset() {
        if (fd < 0) return 0;
        return ::close(std::exchange(fd, -1));
    }

  private:
    int fd = -1;
};

}  // namespace platform
