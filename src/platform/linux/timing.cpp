// Time from CLOCK_MONOTONIC: it never jumps with the wall clock, so waits and tick differences stay
// honest while the program runs.
#include <time.h>

#include <cerrno>
#include <cstdint>

#include "platform/linux/host.h"
#include "platform/platform.h"

namespace plat {
namespace host {

std::uint64_t monotonic_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000u +
           static_cast<std::uint64_t>(ts.tv_nsec);
}

void spin_ns(std::uint64_t ns) {
    const std::uint64_t end = monotonic_ns() + ns;
    while (monotonic_ns() < end) {
    }
}

}  // namespace host

void delay_ms(std::uint32_t ms) {
    // An absolute deadline makes a signal-interrupted sleep resume without drifting, and never
    // return early: flash parts are timed with this.
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += static_cast<time_t>(ms / 1000);
    deadline.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
    }
}

std::uint32_t clock_ticks() {
    // floor(ns * 91 / 1e9), computed from seconds and nanoseconds apart so that it cannot overflow.
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    const std::uint64_t ticks = static_cast<std::uint64_t>(ts.tv_sec) * 91u +
                                static_cast<std::uint64_t>(ts.tv_nsec) * 91u / 1000000000u;
    return static_cast<std::uint32_t>(ticks);
}

}  // namespace plat
