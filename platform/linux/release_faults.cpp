/*
 * Keeps one failure plan per release call under one lock: FailReleaseForTesting arms a plan,
 * TakePlannedReleaseFailure counts down its skips on each call and then hands out its error once,
 * disarming it, and ClearReleaseFailuresForTesting drops both plans.
 */
#include "platform/linux/release_faults.h"

#include <mutex>

#include "platform/last_error.h"

namespace platform {
namespace {

struct Plan {
    bool armed = false;
    unsigned skip = 0;
    DWORD error = ERROR_SUCCESS;
};

struct Plans {
    std::mutex lock;
    Plan unmap;
    Plan close;
    // Every call other than UnmapViewOfFile, that is CloseHandle, uses the close plan.
    Plan& For(ReleaseCall call) { return call == ReleaseCall::UnmapViewOfFile ? unmap : close; }
};

Plans& AllPlans() {
    // Never destroyed: handles are still closed while static objects are being destroyed.
    static auto* plans = new Plans;
    return *plans;
}

}  // namespace

void FailReleaseForTesting(ReleaseCall call, unsigned skip, DWORD error) {
    Plans& plans = AllPlans();
    std::lock_guard<std::mutex> guard(plans.lock);
    plans.For(call) = Plan{true, skip, error};
}

void ClearReleaseFailuresForTesting() {
    Plans& plans = AllPlans();
    std::lock_guard<std::mutex> guard(plans.lock);
    plans.unmap = Plan{};
    plans.close = Plan{};
}

DWORD TakePlannedReleaseFailure(ReleaseCall call) {
    Plans& plans = AllPlans();
    std::lock_guard<std::mutex> guard(plans.lock);
    Plan& plan = plans.For(call);
    if (!plan.armed) return ERROR_SUCCESS;
    // With skip 2, the first two calls return ERROR_SUCCESS and the third returns the planned
    // error. After that, every call succeeds until a plan is armed again.
    if (plan.skip > 0) {
        --plan.skip;
        return ERROR_SUCCESS;
    }
    plan.armed = false;
    return plan.error;
}

}  // namespace platform
