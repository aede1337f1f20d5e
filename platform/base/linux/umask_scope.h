#pragma once
// The process's umask, set for a scope and put back after it. The umask can only be read by
// setting it; nothing else of the run creates files while one of these lives.

#include <sys/stat.h>

namespace platform {

class UmaskScope {
  public:
    explicit UmaskScope(mode_t mask) : previous(::umask(mask)) {}
    ~UmaskScope() { ::umask(previous); }
    UmaskScope(const UmaskScope&) = delete;
    UmaskScope& operator=(const UmaskScope&) = delete;

    // The umask that was in force before this scope.
    mode_t Previous() const { return previous; }

  private:
    mode_t previous;
};

// The user's umask, left as it is.
inline mode_t CurrentUmask() { return UmaskScope(0).Previous(); }

}  // namespace platform
