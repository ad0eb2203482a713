// Time as the flash engines use it: the 15 µs wait counted on port 61h's toggle, the pacing port,
// the millisecond delay and the 91 Hz tick counter.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/time.h>
#include <time.h>

#include <chrono>
#include <cstdint>

#include "platform/platform.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::duration_cast;
using std::chrono::nanoseconds;

// The program's wait: count + 1 changes of bit 4 of port 61h.
void wait15microsec(unsigned count) {
    std::uint8_t s = plat::in8(0x61) & 0x10;
    while ((plat::in8(0x61) & 0x10) == s) {
    }
    while (count != 0) {
        s = plat::in8(0x61) & 0x10;
        while ((plat::in8(0x61) & 0x10) == s) {
        }
        --count;
    }
}

TEST(PortTiming, Wait15MicrosecNeverReturnsEarlyNorOverstaysMuch) {
    for (unsigned n : {0u, 1u, 3u, 66u}) {
        SCOPED_TRACE(testing::Message() << "n = " << n);
        std::int64_t shortest = INT64_MAX;
        for (int rep = 0; rep < 50; ++rep) {
            const auto t0 = Clock::now();
            wait15microsec(n);
            const auto ns = duration_cast<nanoseconds>(Clock::now() - t0).count();
            shortest = std::min<std::int64_t>(shortest, ns);
            ASSERT_GE(ns, static_cast<std::int64_t>(n) * 15000);
        }
        // At most n + 1 full toggle periods; the slack is for scheduling, and the shortest of many
        // runs is the one that shows the toggle's own rate.
        EXPECT_LE(shortest, static_cast<std::int64_t>(n + 1) * 15085 + 20000);
    }
}

TEST(PortTiming, PacingPortWriteTakesAMicrosecond) {
    const auto t0 = Clock::now();
    for (int i = 0; i < 1000; ++i) plat::out8(0xEB, 0);
    EXPECT_GE(duration_cast<nanoseconds>(Clock::now() - t0).count(), 1000 * 1000);
}

void on_alarm(int) {}

TEST(Delay, NeverReturnsEarlyEvenWhenSignalsInterruptIt) {
    // A timer signal every 2 ms without SA_RESTART interrupts every sleep it can.
    struct sigaction sa {};
    sa.sa_handler = on_alarm;
    struct sigaction old {};
    ASSERT_EQ(sigaction(SIGALRM, &sa, &old), 0);
    itimerval it{{0, 2000}, {0, 2000}};
    ASSERT_EQ(setitimer(ITIMER_REAL, &it, nullptr), 0);
    for (std::uint32_t ms : {0u, 1u, 10u, 75u}) {
        const auto t0 = Clock::now();
        plat::delay_ms(ms);
        const auto ns = duration_cast<nanoseconds>(Clock::now() - t0).count();
        EXPECT_GE(ns, static_cast<std::int64_t>(ms) * 1000000) << ms << " ms";
        EXPECT_LT(ns, static_cast<std::int64_t>(ms) * 1000000 + 50000000) << ms << " ms";
    }
    itimerval off{};
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &old, nullptr);
}

std::uint64_t mono_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000u +
           static_cast<std::uint64_t>(ts.tv_nsec);
}

TEST(ClockTicks, CountsNinetyOneTicksPerSecondOfTheMonotonicClock) {
    // Its value is floor(monotonic ns × 91 / 1e9), bracketed by two clock readings.
    const std::uint64_t before = mono_ns();
    const std::uint32_t t = plat::clock_ticks();
    const std::uint64_t after = mono_ns();
    const auto ticks_at = [](std::uint64_t ns) {
        return static_cast<std::uint32_t>(ns / 1000000000u * 91 +
                                          ns % 1000000000u * 91 / 1000000000u);
    };
    EXPECT_GE(t, ticks_at(before));
    EXPECT_LE(t, ticks_at(after));

    // And over a wait of half a second it advances by 45 or 46.
    const std::uint32_t t0 = plat::clock_ticks();
    plat::delay_ms(500);
    const std::uint32_t d = plat::clock_ticks() - t0;
    EXPECT_GE(d, 45u);
    EXPECT_LE(d, 47u);
}

}  // namespace
