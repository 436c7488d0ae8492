// The clock for the agent's timers (key lifetimes, the accept pause): it
// never jumps with the wall clock.
#ifndef KEYFERRY_FRAMEWORK_BASE_MONOTONIC_CLOCK_H
#define KEYFERRY_FRAMEWORK_BASE_MONOTONIC_CLOCK_H

#include <time.h>

inline long long MonotonicMilliseconds() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

#endif
