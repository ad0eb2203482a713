// The status poll as one seam call on the simulated PC: whatever the machine makes in one step,
// the program sees what the same poll made access by access would show it, to the nanosecond.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "sim/machine.h"
#include "sim_fixture.h"

namespace {

constexpr std::uint32_t kCntl1 = 0x1C0;
constexpr std::uint32_t kStatusIns = 0x09000010;
// A tick of the 91 Hz count, rounded down.
constexpr std::uint64_t kTickNs = 1000000000u / 91;

struct PollCase {
    const char* name;
    std::string part = "m25p05";
    std::string faults;
    std::uint8_t busy = 0x01;
    // The byte program starts this long after a tick's change, and the poll this long after it;
    // every run is made again with the poll later by each of `phases` steps of 100 ns.
    std::uint64_t program_after_tick_ns = 2000000;
    std::uint64_t poll_after_ns = 0;
    std::uint32_t limit = 182;
    std::uint64_t cut_after_ns = 0;     // from the poll's start at phase 0; 0: none
    std::uint64_t signal_after_ns = 0;  // likewise, an event that raises SIGINT
    bool traced = false;
    unsigned clock_read_us = 0;  // 0: the machine's own cost
    unsigned phases = 17;
    std::uint64_t cut_after_writes = 0;  // a cut at that bus write of the poll; 0: none
};

struct PollRun {
    bool done = false;
    bool idle = false;
    std::vector<std::uint32_t> ticks;  // each count the expiry was asked about, once
    simtest::PollEnd end;
};

std::vector<std::uint32_t>* seen = nullptr;
bool short_expiry(std::uint32_t now, std::uint32_t start, std::uint32_t limit) {
    if (seen->empty() || seen->back() != now) seen->push_back(now);
    return now - start > limit;
}

PollRun run_poll(const PollCase& c, std::uint64_t phase_ns, bool one_call) {
    simtest::Scratch s;
    std::string text = c.clock_read_us != 0
                           ? "[host]\nclock_read_us = " + std::to_string(c.clock_read_us) + "\n"
                           : std::string();
    text +=
        "[[device]]\ntype = \"ati\"\nbus = 1\ndevice = 0\ndevice_id = 0x5B60\nstrap = 6\n"
        "bars = { fb = 0xd0000000, io = 0xc000, regs = 0xfe000000, rom = 0xfd000000 }\n"
        "[device.flash]\npart = \"" +
        c.part + "\"\nimage = \"s.rom\"\n" + c.faults;
    auto m = simtest::watched_machine(text, s);
    if (m == nullptr) return {};
    plat::enable_pointer_access();
    EXPECT_EQ(plat::pcibios_write32(1, 0, 0x30, 0xfd000001), plat::kPciSuccessful);
    const plat::Window reg = plat::map_physical(0xfe000000, 0x10000);
    const plat::Window rom = plat::map_physical(0xfd000000, 0x20000);
    EXPECT_TRUE(reg.valid() && rom.valid());
    // A byte program after write enable: the part is busy for its program time.
    m->advance((m->now_ns() / kTickNs + 1) * kTickNs + c.program_after_tick_ns - m->now_ns());
    plat::write32(reg, kCntl1, 0x09000001);
    plat::write8(rom, 0, 0);
    plat::write32(reg, kCntl1, 0x09000000);
    plat::write8(rom, 0x100, 0x5A);
    plat::write32(reg, kCntl1, kStatusIns);
    // The cut and the signal stay where they are while the phase moves the poll's rounds.
    const std::uint64_t start_ns = m->now_ns() + c.poll_after_ns;
    m->advance(c.poll_after_ns + phase_ns);
    if (c.cut_after_writes != 0) m->set_cut_after_writes(m->write_count() + c.cut_after_writes);
    PollRun r;
    seen = &r.ticks;
    const auto poll = [&] {
        const std::uint32_t start = plat::clock_ticks();
        if (one_call) {
            plat::StatusPoll p;
            p.reg = reg;
            p.rearm_off = kCntl1;
            p.rearm = kStatusIns;
            p.status = rom;
            p.busy = c.busy;
            p.start = start;
            p.limit = c.limit;
            p.expired = short_expiry;
            r.idle = plat::poll_status(p);
        } else {
            bool idle = true;
            for (std::uint8_t b = plat::read8(rom, 0); (b & c.busy) != 0; b = plat::read8(rom, 0)) {
                if (short_expiry(plat::clock_ticks(), start, c.limit)) {
                    idle = false;
                    break;
                }
                plat::write32(reg, kCntl1, kStatusIns);
            }
            r.idle = idle;
        }
        r.done = true;
    };
    r.end = simtest::watched_poll(*m, c.traced, c.cut_after_ns != 0 ? start_ns + c.cut_after_ns : 0,
                                  c.signal_after_ns != 0 ? start_ns + c.signal_after_ns : 0, poll);
    return r;
}

TEST(StatusPoll, OneCallShowsWhatThePollMadeAccessByAccessShows) {
    constexpr std::uint64_t kNever = 0;
    const PollCase cases[] = {
        {"idle at the first read", "m25p05", "", 0x01, 2000000, 5000000},
        {"ready after a round or a few", "m25p05", "", 0x01, 2000000, 2996000},
        {"many rounds, busy bit 7 on a part with a latch that stays", "issi25", "", 0x80},
        {"across a tick's change", "m25p05", "", 0x01, kTickNs - 300000},
        {"expiry before ready", "m25p05", "faults = { never_ready = true }\n", 0x01, 2000000, 0, 1},
        {"a cut in the middle", "m25p05", "", 0x01, 2000000, 0, 182, 300000},
        {"a signal in the middle", "m25p05", "", 0x01, 2000000, 0, 182, kNever, 300000},
        {"traced", "m25p05", "", 0x01, 2000000, 0, 182, kNever, kNever, true, 0, 3},
        {"a slow clock read", "m25p05", "", 0x01, 2000000, 0, 182, kNever, kNever, false, 250, 25},
        {"a cut counted in writes", "m25p05", "", 0x01, 2000000, 0, 182, kNever, kNever, false, 0,
         17, 200},
        {"a cut at the first write", "m25p05", "", 0x01, 2000000, 0, 182, kNever, kNever, false, 0,
         3, 1},
    };
    for (const PollCase& c : cases) {
        SCOPED_TRACE(c.name);
        for (unsigned i = 0; i < c.phases; ++i) {
            const std::uint64_t phase = 100u * i * (c.clock_read_us != 0 ? 10 : 1);
            SCOPED_TRACE("phase " + std::to_string(phase));
            const PollRun loop = run_poll(c, phase, false);
            const PollRun one = run_poll(c, phase, true);
            EXPECT_EQ(one.done, loop.done);
            EXPECT_EQ(one.idle, loop.idle);
            EXPECT_EQ(one.ticks, loop.ticks);
            simtest::expect_same_end(one.end, loop.end);
            if (i == 0) {
                EXPECT_EQ(loop.end.trace.empty(), !c.traced);
            }
            if (c.cut_after_writes != 0) {
                EXPECT_FALSE(loop.end.cut.empty()) << "the poll makes that many writes";
            }
        }
    }
}

}  // namespace
