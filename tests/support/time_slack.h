#pragma once
// Upper bounds of timed rows and of every wait of the tests, scaled for builds and machines that
// run slower than the product does (the sanitizers' stage and the Windows stage under Wine set
// PX_TEST_TIME_SLACK; a loaded CI machine may too): a bound stays well below the limit it guards
// against, never close to the expected time. Lower bounds (the tool waited at least its limit)
// are never scaled.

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
// For Qt's waits, which take an int.
inline int WithSlackMs(int boundMs) { return boundMs * TimeSlack(); }

}  // namespace pxtest
