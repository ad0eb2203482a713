// The read-back poll as one seam call on the simulated PC: whatever the machine makes in one
// step, the program sees what the same poll made access by access would show it, to the
// nanosecond.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "sim/machine.h"
#include "sim_fixture.h"

namespace {

// A tick of the 91 Hz count, rounded down.
constexpr std::uint64_t kTick = 1000000000u / 91;
constexpr std::uint32_t kCell = 0x1234;
constexpr std::uint8_t kByte = 0x5A;

struct ReadbackCase {
    const char* name;
    bool inverted = false;  // the R200 board whose Am29LV010B is wired inverted
    std::string faults;
    bool program = true;  // a byte program of kCell just before the poll
    // The byte the poll waits for: 0 for what the cell holds once the program is done.
    int want = -1;
    // The program starts this long after a tick's change, and the poll this long after it;
    // every run is made again with the poll later by each of `phases` steps of 100 ns.
    std::uint64_t program_after_tick_ns = 2000000;
    std::uint64_t poll_after_ns = 0;
    std::uint32_t limit = 45;
    std::uint64_t cut_after_ns = 0;     // from the poll's start at phase 0; 0: none
    std::uint64_t signal_after_ns = 0;  // likewise, an event that raises SIGINT
    bool traced = false;
    unsigned clock_read_us = 0;  // 0: the machine's own cost
    unsigned phases = 17;
};

struct ReadbackRun {
    bool done = false;
    bool got = false;
    std::vector<std::uint32_t> ticks;  // each count the expiry was asked about, once
    std::uint8_t cell = 0;             // what the cell reads when the part is done
    std::uint8_t after = 0;            // the read after the poll (the status still, if it expired)
    std::uint64_t took_ns = 0;         // from the poll's first read to its end
    simtest::PollEnd end;
};

std::vector<std::uint32_t>* seen_ticks = nullptr;
bool tick_expiry(std::uint32_t now, std::uint32_t start, std::uint32_t limit) {
    if (seen_ticks->empty() || seen_ticks->back() != now) seen_ticks->push_back(now);
    return now - start > limit;
}

std::string machine_text(const ReadbackCase& c) {
    std::string t = c.clock_read_us != 0
                        ? "[host]\nclock_read_us = " + std::to_string(c.clock_read_us) + "\n"
                        : std::string();
    t += "[[device]]\ntype = \"ati\"\nbus = 1\ndevice = 0\n";
    t += c.inverted ? "device_id = 0x514C\nstrap = 4\n" : "device_id = 0x5159\n";
    t += "bars = { fb = 0xd0000000, io = 0xc000, regs = 0xfe000000, rom = 0xfd000000 }\n"
         "[device.flash]\n";
    t += c.inverted ? "part = \"am29lv010\"\nwiring = \"inverted\"\n" : "part = \"sst39sf010\"\n";
    return t + "image = \"p.rom\"\n" + c.faults;
}

// The board's part as the program sees it: `want` < 0 asks for what the cell holds once the
// program is done (the poll then waits for that).
ReadbackRun run_poll(const ReadbackCase& c, std::uint64_t phase_ns, bool one_call, int want) {
    simtest::Scratch s;
    auto m = simtest::watched_machine(machine_text(c), s);
    if (m == nullptr) return {};
    plat::enable_pointer_access();
    EXPECT_EQ(plat::pcibios_write32(1, 0, 0x30, 0xfd000001), plat::kPciSuccessful);
    const plat::Window reg = plat::map_physical(0xfe000000, 0x10000);
    const plat::Window rom = plat::map_physical(0xfd000000, 0x20000);
    EXPECT_TRUE(reg.valid() && rom.valid());
    plat::write32(reg, 0x30, 0x80);  // the write gate
    m->advance((m->now_ns() / kTick + 1) * kTick + c.program_after_tick_ns - m->now_ns());
    if (c.program) {
        // The byte program's cycles, through the wiring as the programmer makes them.
        const auto cycle = [&](std::uint32_t a, std::uint8_t v) {
            if (c.inverted)
                plat::write8(rom, ~a & 0xFFFF, static_cast<std::uint8_t>(~v));
            else
                plat::write8(rom, a, v);
        };
        cycle(0x5555, 0xAA);
        cycle(0x2AAA, 0x55);
        cycle(0x5555, 0xA0);
        plat::write8(rom, kCell, c.inverted ? static_cast<std::uint8_t>(~kByte) : kByte);
    }
    ReadbackRun r;
    if (want < 0) {
        m->advance(1000000000);
        r.cell = plat::read8(rom, kCell);
        sim::install(nullptr);
        return r;
    }
    const std::uint64_t start_ns = m->now_ns() + c.poll_after_ns;
    m->advance(c.poll_after_ns + phase_ns);
    seen_ticks = &r.ticks;
    const std::uint64_t poll_ns = m->now_ns();
    const auto poll = [&] {
        const std::uint32_t start = plat::clock_ticks();
        const auto w = static_cast<std::uint8_t>(want);
        if (one_call) {
            plat::ReadbackPoll p;
            p.w = rom;
            p.off = kCell;
            p.want = w;
            p.start = start;
            p.limit = c.limit;
            p.expired = tick_expiry;
            r.got = plat::poll_readback(p);
        } else {
            bool got = true;
            while (plat::read8(rom, kCell) != w)
                if (tick_expiry(plat::clock_ticks(), start, c.limit)) {
                    got = false;
                    break;
                }
            r.got = got;
        }
        r.done = true;
        r.after = plat::read8(rom, kCell);
    };
    r.end = simtest::watched_poll(*m, c.traced, c.cut_after_ns != 0 ? start_ns + c.cut_after_ns : 0,
                                  c.signal_after_ns != 0 ? start_ns + c.signal_after_ns : 0, poll);
    r.took_ns = r.end.end_ns - poll_ns;
    return r;
}

TEST(ReadbackPoll, OneCallShowsWhatThePollMadeAccessByAccessShows) {
    constexpr std::uint64_t kNever = 0;
    // (The program's status reads give bit 7 the complement of the byte's, bit 6 toggling from
    // set at the first: the second read gives this.)
    constexpr int kStatusValue = ~kByte & 0x80;
    const ReadbackCase cases[] = {
        {"the byte there at the first read", false, "", false},
        {"ready after some rounds", false, ""},
        {"wired inverted", true, ""},
        {"polled late in the program", false, "", true, -1, 2000000, 11000},
        {"across a tick's change", false, "", true, -1, kTick - 5000},
        {"expiry before ready", false, "faults = { never_ready = true }\n", true, kByte, 2000000, 0,
         1},
        {"a byte the status gives on the way", false, "", true, kStatusValue},
        {"a cut in the middle", false, "", true, -1, 2000000, 0, 45, 7000},
        {"a signal in the middle", false, "", true, -1, 2000000, 0, 45, kNever, 6000},
        {"traced", true, "", true, -1, 2000000, 0, 45, kNever, kNever, true, 0, 3},
        {"a slow clock read", false, "", true, -1, 2000000, 0, 45, kNever, kNever, false, 3, 25},
    };
    for (const ReadbackCase& c : cases) {
        SCOPED_TRACE(c.name);
        const int want = c.want >= 0 ? c.want : run_poll(c, 0, false, -1).cell;
        if (c.want < 0 && c.program && c.faults.empty()) {
            EXPECT_EQ(want, kByte) << "the part holds the byte programmed";
        }
        for (unsigned i = 0; i < c.phases; ++i) {
            const std::uint64_t phase = 100u * i * (c.clock_read_us != 0 ? 10 : 1);
            SCOPED_TRACE("phase " + std::to_string(phase));
            const ReadbackRun loop = run_poll(c, phase, false, want);
            const ReadbackRun one = run_poll(c, phase, true, want);
            EXPECT_EQ(one.done, loop.done);
            EXPECT_EQ(one.got, loop.got);
            EXPECT_EQ(one.after, loop.after);
            EXPECT_EQ(one.ticks, loop.ticks);
            simtest::expect_same_end(one.end, loop.end);
            if (!c.faults.empty() && loop.end.cut.empty()) {
                EXPECT_FALSE(loop.got) << "a part that never gets ready ends in the expiry";
            }
            if (i == 0) {
                EXPECT_EQ(loop.end.trace.empty(), !c.traced);
                EXPECT_EQ(loop.end.cut.empty(), c.cut_after_ns == 0) << loop.end.cut;
                if (c.program && c.want < 0 && c.cut_after_ns == 0) {
                    EXPECT_GT(loop.took_ns, 4 * sim::cost::kMmioRead) << "it waited for the part";
                }
            }
        }
    }
}

}  // namespace
