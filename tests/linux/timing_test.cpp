// Time as the flash engines use it: the 15 µs wait counted on port 61h's toggle, the pacing port,
// the millisecond delay and the 91 Hz tick counter.
#include "hw/timing.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/time.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "fake_machine.h"
#include "platform/platform.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::duration_cast;
using std::chrono::nanoseconds;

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

// The changes are those of the port read: a function's register changed by the device (a thread
// here, as slow as a device may be) ends the wait only once it has changed as often as asked.
TEST(PortTiming, AWaitCountsTheChangesItReadsOnThePort) {
    fake::Machine m;
    fake::Header h;
    h.class_code = 0x068000;
    m.add("0000:00:05.0", h, {});
    plat::out32(0xCF8, 0x80000000u | 5u << 11 | 0x3C);
    for (std::uint64_t changes : {1u, 3u}) {
        SCOPED_TRACE(changes);
        std::atomic<bool> waiting{true};
        std::atomic<unsigned> made{0};
        std::thread device([&] {
            for (unsigned n = 1; waiting && n < 500; ++n) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                made = n;  // before the change, which the wait may see at once
                m.set_config_byte("0000:00:05.0", 0x3C, static_cast<std::uint8_t>(n));
            }
        });
        plat::wait_bit_changes(0xCFC, 0xFF, changes);
        const unsigned at_end = made;
        waiting = false;
        device.join();
        EXPECT_GE(at_end, changes) << "returned before the register changed enough";
        EXPECT_LT(at_end, 499u) << "never saw the changes";
    }
}

int handed_signal = 0;
std::uint64_t handed_ns = 0;
std::uint64_t mono_ns();
void note_signal(int sig, bool) {
    handed_signal = sig;
    handed_ns = mono_ns();
}

// A signal that comes in the middle of a long wait is handed over there, at the next read,
// and the wait then goes on to its end.
TEST(PortTiming, SignalsAreHandedOverInTheMiddleOfAWait) {
    plat::on_signal(note_signal);
    handed_signal = 0;
    const std::uint64_t t0 = mono_ns();
    std::thread sender([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        kill(getpid(), SIGHUP);
    });
    wait15microsec(19999);  // 20000 changes: 0.3 s
    const std::uint64_t t1 = mono_ns();
    sender.join();
    plat::on_signal(nullptr);
    EXPECT_EQ(handed_signal, SIGHUP);
    EXPECT_LT(handed_ns - t0, 150000000u) << "held until the wait ended";
    EXPECT_GE(t1 - t0, 19999u * 15000u);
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
