#pragma once
// A soft resource limit of the process for the length of a scope: the limit that was there is
// put back however the scope ends (a failed ASSERT returns early), so that no later test of the
// program runs with too few descriptors.

#include <sys/resource.h>

namespace pxtest {

class RlimitScope {
  public:
    // Sets the soft limit of `resource` (RLIMIT_NOFILE, ...) to `soft`, the hard limit kept.
    RlimitScope(int which, rlim_t soft) : resource(which) {
        if (::getrlimit(resource, &before) != 0) return;
        rlimit lowered = before;
        lowered.rlim_cur = soft;
        set = ::setrlimit(resource, &lowered) == 0;
    }
    ~RlimitScope() {
        if (set) ::setrlimit(resource, &before);
    }
    RlimitScope(const RlimitScope&) = delete;
    RlimitScope& operator=(const RlimitScope&) = delete;

    // False when the limit could not be read or set (errno says why): the test cannot run.
    bool Set() const { return set; }

  private:
    int resource;
    rlimit before{};
    bool set = false;
};

}  // namespace pxtest
