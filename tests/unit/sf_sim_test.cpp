// The simulated serial-ROM controller and serial parts: what the controller holds in flight shows
// in the state file, a watch on its lines changes nothing, and the machine file's serial faults
// are refused where they make no sense.
#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

#include "sim/ati.h"
#include "sim_fixture.h"

namespace {

std::string serial_machine(const std::string& device_extra, const std::string& flash_extra,
                           const std::string& part = "m25p05") {
    return "[[device]]\ntype = \"ati\"\nbus = 1\ndevice = 0\ndevice_id = 0x5B60\nstrap = 6\n" +
           device_extra + "[device.flash]\npart = \"" + part + "\"\nimage = \"s.rom\"\n" +
           flash_extra;
}

struct SfBoard {
    simtest::Scratch s;
    std::unique_ptr<sim::Machine> m;
    sim::AtiAdapter* ati = nullptr;
    explicit SfBoard(const std::string& text) {
        std::string err;
        m = simtest::load(text, s, &err);
        EXPECT_TRUE(m) << err;
        if (m) ati = dynamic_cast<sim::AtiAdapter*>(m->function_at(1, 0, 0));
    }
    void cntl1(std::uint32_t v) { ati->aperture_write(sim::Aperture::kRegs, 0x1C0, 4, v); }
    void cntl2(std::uint32_t v) { ati->aperture_write(sim::Aperture::kRegs, 0x1C4, 4, v); }
    std::uint32_t read(std::uint32_t off) {
        return ati->aperture_read(sim::Aperture::kRom, off, 1);
    }
    void store(std::uint32_t off, std::uint8_t v) {
        ati->aperture_write(sim::Aperture::kRom, off, 1, v);
    }
    std::string seprom_state() const {
        const std::string st = m->state_toml();
        const auto at = st.find("[function.seprom]");
        return at == std::string::npos ? std::string() : st.substr(at);
    }
};

bool has(const std::string& text, const std::string& line) {
    return text.find(line + "\n") != std::string::npos;
}

// A power cut in the middle of a page leaves the part without it; the state file says how far
// the controller had got: bytes collected, the page's address, the instruction shifting.
TEST(SfSim, TheControllersInFlightStateIsInTheStateFile) {
    SfBoard b(serial_machine("", ""));
    ASSERT_NE(b.ati, nullptr);
    b.cntl1(0x09000001);  // write enable, started by the store to byte 0
    b.store(0, 0);
    b.m->advance(100000);
    b.cntl1(0x097F0200);
    for (std::uint32_t i = 0; i < 37; ++i) b.store(0x1280 + i, 0x00);
    std::string st = b.seprom_state();
    EXPECT_TRUE(has(st, "instruction = 0x097F0200")) << st;
    EXPECT_TRUE(has(st, "shifting = false")) << st;
    EXPECT_TRUE(has(st, "page_bytes = 37")) << st;
    EXPECT_TRUE(has(st, "page_size = 128")) << st;
    EXPECT_TRUE(has(st, "page_address = 0x001280")) << st;
    EXPECT_TRUE(has(st, "part_busy = false")) << st;
    EXPECT_TRUE(has(st, "part_status = 0x02")) << st;  // write enabled, waiting for the page
    EXPECT_EQ(b.ati->flash()->cells.read(0x1280), 0xFF);

    // The page's last store sends it: the controller shifts, the part programs.
    for (std::uint32_t i = 37; i < 128; ++i) b.store(0x1280 + i, 0x00);
    st = b.seprom_state();
    EXPECT_TRUE(has(st, "shifting = true")) << st;
    EXPECT_TRUE(has(st, "page_bytes = 0")) << st;
    EXPECT_TRUE(has(st, "part_busy = true")) << st;
    EXPECT_EQ(b.ati->flash()->cells.read(0x1280), 0x00);

    // A status read in progress shows the bytes read of its reply.
    b.m->advance(10000000);
    b.cntl1(0x09000010);
    (void)b.ati->aperture_read(sim::Aperture::kRom, 2, 1);
    st = b.seprom_state();
    EXPECT_TRUE(has(st, "reply_bytes = 3")) << st;
    EXPECT_TRUE(has(st, "part_status = 0x00")) << st;
}

// The stall fault: the named opcode goes out the (after + 1)-th time, then nothing does, and the
// busy bits stay set.
TEST(SfSim, AStalledControllerSendsNothingMore) {
    SfBoard b(serial_machine("seprom_stall = { opcode = 0x06, after = 1 }\n", ""));
    ASSERT_NE(b.ati, nullptr);
    auto busy = [&] {
        return (b.ati->aperture_read(sim::Aperture::kRegs, 0x1C0, 4) & 0x1100) != 0;
    };
    b.cntl1(0x09000001);
    b.store(0, 0);
    b.m->advance(100000);
    EXPECT_FALSE(busy());
    b.cntl1(0x09000002);  // write disable
    b.store(0, 0);
    b.m->advance(100000);
    b.cntl1(0x09000001);  // the second write enable: it reaches the part, then the shifter hangs
    b.store(0, 0);
    b.m->advance(1000000000);
    EXPECT_TRUE(busy());
    EXPECT_TRUE(has(b.seprom_state(), "stalled = true"));
    EXPECT_TRUE(has(b.seprom_state(), "part_status = 0x02"));
    b.cntl1(0x09000002);  // never reaches the part
    b.store(0, 0);
    EXPECT_TRUE(has(b.seprom_state(), "part_status = 0x02"));
    // Status reads shift nothing; plain reads still come from the part.
    b.cntl1(0x09000010);
    EXPECT_EQ(b.ati->aperture_read(sim::Aperture::kRom, 0, 1), 0xFFu);
    b.ati->flash()->cells.store(0x40, 0x42);
    b.cntl1(0x09000000);
    EXPECT_EQ(b.ati->aperture_read(sim::Aperture::kRom, 0x40, 1), 0x42u);
}

TEST(SfSim, SerialFaultsAreRefusedWhereTheyMakeNoSense) {
    struct Case {
        std::string text;
        const char* error;
    };
    const std::string parallel =
        "[[device]]\ntype = \"ati\"\nbus = 1\ndevice = 0\ndevice_id = 0x5159\n"
        "[device.flash]\npart = \"sst39sf010\"\nimage = \"p.rom\"\n";
    const Case cases[] = {
        {parallel + "faults = { wel_stuck = \"set\" }\n", "'wel_stuck' needs a serial part"},
        {parallel + "faults = { never_ready_after = [2] }\n",
         "'never_ready_after' needs a serial part"},
        {serial_machine("", "faults = { wel_stuck = true }\n"), "wel_stuck"},
        {serial_machine("", "faults = { wel_stuck = \"half\" }\n"),
         "'wel_stuck' is \"set\" or \"clear\", not 'half'"},
        {serial_machine("", "faults = { never_ready_after = [0x100] }\n"), "never_ready_after"},
        {serial_machine("", "faults = { stuck_bits = [{ offset = 1, mask = 1, times = 0 }] }\n"),
         "times"},
        {serial_machine("seprom_stall = { after = 2 }\n", ""), "'seprom_stall' needs 'opcode'"},
        {serial_machine("seprom_stall = { opcode = 2, when = 1 }\n", ""),
         "unknown key 'when' in seprom_stall"},
        {"[host]\nclock_read_us = 0\n" + serial_machine("", ""), "clock_read_us"},
        {"[host]\nspeed = 1\n" + serial_machine("", ""), "unknown key 'speed' in [host]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        simtest::Scratch s;
        std::string err;
        EXPECT_EQ(simtest::load(c.text, s, &err), nullptr);
        EXPECT_NE(err.find(c.error), std::string::npos) << err;
    }
}

// The status instruction with another opcode in CNTL2 reads that command's reply: window offset
// k is the byte the part drove k bytes after the opcode, whichever offset is read first.
TEST(SfSim, TheStatusInstructionReadsTheReplyByOffset) {
    SfBoard b(serial_machine("", "", "at25f512"));
    ASSERT_NE(b.ati, nullptr);
    b.cntl2(0x150000);  // the Atmel identification: manufacturer and device code, repeated
    b.cntl1(0x10);
    EXPECT_EQ(b.read(3), 0x40u);
    EXPECT_EQ(b.read(0), 0x1Fu);
    EXPECT_EQ(b.read(2), 0x1Fu);
    EXPECT_EQ(b.read(1), 0x40u);
    EXPECT_TRUE(has(b.seprom_state(), "reply_bytes = 4")) << b.seprom_state();
    // A new opcode alone ends the reply too: the next read is the status register's.
    b.cntl2(0);
    EXPECT_EQ(b.read(0), 0x00u);
    EXPECT_TRUE(has(b.seprom_state(), "reply_bytes = 1")) << b.seprom_state();
}

// Hears the lines and keeps nothing: a watched link makes the controller and the part take the
// byte-by-byte way.
struct Deaf final : sim::SpiWatch {
    void lines(std::uint64_t, bool, bool, bool, bool) override {}
    void select(std::uint64_t) override {}
    void shift(std::uint64_t, std::uint64_t, std::uint8_t, std::uint8_t) override {}
    void deselect(std::uint64_t) override {}
    void busy(std::uint64_t, std::uint64_t) override {}
    void command(std::uint64_t, std::span<const std::uint8_t>,
                 std::span<const std::uint8_t>) override {}
};

// A status poll of an unwatched controller is one call to its part: whatever the part's faults
// and state, it answers and ends as the same poll on watched lines does, or a fault seen in a
// run would change when someone clips a logic analyser to it (--spi-log, --vcd).
TEST(SfSim, AWatchChangesNothingAPollSees) {
    enum Op { kCntl1, kCntl2, kStore, kRead, kAdvance };
    struct Step {
        Op op;
        std::uint32_t a = 0;
    };
    // Write enable, the erase (its opcode through the write-enable instruction's override),
    // then status polls across its end, some reading on into the reply, the status
    // instruction's opcode overridden by `status_op` (0: none).
    auto erase_and_poll = [](std::uint32_t erase_op, std::uint32_t status_op) {
        std::vector<Step> v{{kCntl1, 0x01},           {kStore, 0},    {kAdvance, 100000},
                            {kCntl2, erase_op << 16}, {kCntl1, 0x01}, {kStore, 0},
                            {kCntl2, status_op << 16}};
        for (std::uint32_t i = 0; i < 8; ++i)
            for (Step st : {Step{kCntl1, 0x10}, Step{kRead, 0}, Step{kRead, i % 5},
                            Step{kAdvance, 400000000}})
                v.push_back(st);
        return v;
    };
    struct Case {
        const char* name;
        std::string part;
        std::string faults;
        std::vector<Step> steps;
        const char* ends;  // a line of the final state that shows the row did what it is for
    };
    const Case cases[] = {
        {"busy, then ready", "m25p05", "", erase_and_poll(0xC7, 0), "part_busy = false"},
        {"busy bit 7, a latch that stays", "issi25", "", erase_and_poll(0xC7, 0),
         "part_status = 0x10"},
        {"latch stuck set", "m25p05", "faults = { wel_stuck = \"set\" }\n", erase_and_poll(0xC7, 0),
         "part_status = 0x02"},
        {"hangs after a status read", "m25p05", "faults = { never_ready_after = [5] }\n",
         erase_and_poll(0xC7, 0), "part_busy = true"},
        {"never ready", "m25p05", "faults = { never_ready = true }\n", erase_and_poll(0xC7, 0),
         "part_busy = true"},
        {"ready bit by 9Fh", "sst45lf010", "", erase_and_poll(0x60, 0x9F), "part_busy = false"},
        {"an identification through the status instruction", "m25p05", "",
         erase_and_poll(0xC7, 0xAB), "part_busy = false"},
        // EWSR arms only the next command: a status read between them leaves WRSR refused and
        // the power-on protection in place.
        {"EWSR, status, WRSR",
         "sst25vf512",
         "",
         {{kCntl2, 0x500000},
          {kCntl1, 0x01},
          {kStore, 0},
          {kCntl2, 0},
          {kCntl1, 0x10},
          {kRead, 0},
          {kCntl1, 0x08},
          {kStore, 0},
          {kAdvance, 1000000},
          {kCntl1, 0x10},
          {kRead, 1}},
         "part_status = 0x0C"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SfBoard plain(serial_machine("", c.faults, c.part));
        SfBoard watched(serial_machine("", c.faults, c.part));
        ASSERT_TRUE(plain.ati && watched.ati);
        Deaf deaf;
        ASSERT_TRUE(watched.ati->set_watch(&deaf));
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE("step " + std::to_string(i));
            const Step st = c.steps[i];
            for (SfBoard* b : {&plain, &watched}) {
                switch (st.op) {
                    case kCntl1:
                        b->cntl1(st.a);
                        break;
                    case kCntl2:
                        b->cntl2(st.a);
                        break;
                    case kStore:
                        b->store(st.a, 0x00);
                        break;
                    case kRead:
                        break;
                    case kAdvance:
                        b->m->advance(st.a);
                        break;
                }
            }
            if (st.op == kRead) {
                EXPECT_EQ(plain.read(st.a), watched.read(st.a));
            }
            ASSERT_EQ(plain.seprom_state(), watched.seprom_state());
        }
        EXPECT_TRUE(has(plain.seprom_state(), c.ends)) << plain.seprom_state();
    }
}

// The tick count's cost is the machine's: a slow one makes the same wait take fewer reads.
TEST(SfSim, TheHostsClockReadCost) {
    simtest::Scratch s;
    auto fast = simtest::load(serial_machine("", ""), s);
    auto slow = simtest::load("[host]\nclock_read_us = 250\n" + serial_machine("", ""), s);
    ASSERT_TRUE(fast && slow);
    fast->clock_ticks();
    slow->clock_ticks();
    EXPECT_EQ(fast->now_ns(), 1000u);
    EXPECT_EQ(slow->now_ns(), 250000u);
}

}  // namespace
