// The Linux body's other seams as the tests have them: a mutex folder of the test's choice and
// releases that report a planned failure.

#include <mutex>
#include <utility>

#include "platform/base/linux/mutex_directory.h"
#include "platform/last_error.h"
#include "tests/support/test_seams.h"

namespace platform {
namespace {

struct ChosenFolder {
    std::mutex lock;
    std::string path;
    bool shared = false;
};

ChosenFolder& MutexFolder() {
    static auto* folder = new ChosenFolder;
    return *folder;
}

struct Plan {
    bool armed = false;
    unsigned skip = 0;
    DWORD error = ERROR_SUCCESS;
};

struct Plans {
    std::mutex lock;
    Plan unmap;
    Plan close;
    Plan& For(ReleaseCall call) { return call == ReleaseCall::UnmapViewOfFile ? unmap : close; }
};

Plans& AllPlans() {
    // Never destroyed: handles are still closed while static objects are being destroyed.
    static auto* plans = new Plans;
    return *plans;
}

}  // namespace

DWORD OpenMutexDirectory(MutexDirectory* directory) {
    std::string path;
    bool shared = false;
    {
        ChosenFolder& chosen = MutexFolder();
        std::lock_guard<std::mutex> guard(chosen.lock);
        path = chosen.path;
        shared = chosen.shared;
    }
    if (path.empty()) return OpenUsersMutexDirectory(directory);
    // The chosen folder is never passed over: it is used or refused.
    return shared ? OpenSharedMutexDirectory(path, directory)
                  : OpenPrivateMutexDirectory(path, directory);
}

void SetMutexDirectoryForTesting(const std::string& directory, bool shared) {
    ChosenFolder& chosen = MutexFolder();
    std::lock_guard<std::mutex> guard(chosen.lock);
    chosen.path = directory;
    chosen.shared = shared;
}

DWORD ReleaseOutcome(ReleaseCall call) {
    Plans& plans = AllPlans();
    std::lock_guard<std::mutex> guard(plans.lock);
    Plan& plan = plans.For(call);
    if (!plan.armed) return ERROR_SUCCESS;
    if (plan.skip > 0) {
        --plan.skip;
        return ERROR_SUCCESS;
    }
    plan.armed = false;
    return plan.error;
}

void FailReleaseForTesting(ReleaseCall call, unsigned skip, DWORD error) {
    Plans& plans = AllPlans();
    std::lock_guard<std::mutex> guard(plans.lock);
    plans.For(call) = Plan{true, skip, error};
}

WalkObserver& ChosenWalkObserver() {
    static auto* observer = new WalkObserver;
    return *observer;
}

void BeforeWalkStep(WalkStep step, int folder, const std::string& name) {
    const WalkObserver& observer = ChosenWalkObserver();
    if (observer) observer(step, folder, name);
}

void SetWalkObserverForTesting(WalkObserver observer) {
    ChosenWalkObserver() = std::move(observer);
}

void ClearReleaseFailuresForTesting() {
    Plans& plans = AllPlans();
    std::lock_guard<std::mutex> guard(plans.lock);
    plans.unmap = Plan{};
    plans.close = Plan{};
}

}  // namespace platform
