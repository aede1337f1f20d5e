#pragma once
// Upper bounds of timed rows, scaled for builds that run slower than the product does (the
// sanitizers' stage sets PX_TEST_TIME_SLACK): a bound stays well below the limit it guards
// against, never close to the expected time.

#include <chrono>
#include <cstdlib>

namespace pxtest {

inline int TimeSlack() {
    const char* slack = std::getenv("PX_TEST_TIME_SLACK");
    const int factor = slack != nullptr ? std::atoi(slack) : 1;
    return factor > 1 ? factor : 1;
}

inline std::chrono::milliseconds WithSlack(std::chrono::milliseconds bound) {
    return bound * TimeSlack();
}

inline long long WithSlackMs(long long boundMs) { return boundMs * TimeSlack(); }

}  // namespace pxtest
