// Time from CLOCK_MONOTONIC: it never jumps with the wall clock, so waits and tick differences stay
// honest while the program runs.
#include <time.h>

#include <cerrno>
#include <cstdint>

#include "platform/common/signals.h"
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
    sig::point();
    // An absolute deadline makes a signal-interrupted sleep resume without drifting, and never
    // return early: flash parts are timed with this. The kernel wakes a sleeper some 50-100 us
    // after its deadline (timer slack and wake-up latency), so the sleep ends this much before
    // the deadline and the rest is spun: the delay then ends within a microsecond of its time
    // unless the scheduler takes the processor away.
    constexpr std::uint64_t kSpinNs = 200 * 1000;
    const std::uint64_t end = host::monotonic_ns() + static_cast<std::uint64_t>(ms) * 1000000u;
    if (static_cast<std::uint64_t>(ms) * 1000000u > kSpinNs) {
        const std::uint64_t wake = end - kSpinNs;
        timespec deadline{};
        deadline.tv_sec = static_cast<time_t>(wake / 1000000000u);
        deadline.tv_nsec = static_cast<long>(wake % 1000000000u);
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
        }
    }
    while (host::monotonic_ns() < end) {
    }
}

std::uint32_t clock_ticks() {
    sig::point();
    // floor(ns * 91 / 1e9), computed from seconds and nanoseconds apart so that it cannot overflow.
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    const std::uint64_t ticks = static_cast<std::uint64_t>(ts.tv_sec) * 91u +
                                static_cast<std::uint64_t>(ts.tv_nsec) * 91u / 1000000000u;
    return static_cast<std::uint32_t>(ticks);
}

}  // namespace plat
