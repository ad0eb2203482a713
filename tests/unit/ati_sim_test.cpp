// The simulated ATI adapter as hardware: latched straps, the serial-ROM controller's read mode,
// the ROM write gate, the flash-presence register, an unrouted ROM address, and the board
// wirings between controller and parallel part.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "sim/ati.h"
#include "sim/machine.h"
#include "sim_fixture.h"

namespace {

using simtest::Scratch;

const char* kHead =
    "[[device]]\ntype = \"ati\"\nbus = 1\ndevice = 0\ndevice_id = 0x5159\ncommand = 0x0003\n"
    "bars = { fb = 0xd0000000, io = 0xc000, regs = 0xfe000000, rom = 0xfd000000 }\n";

struct Board {
    Scratch s;
    std::unique_ptr<sim::Machine> m;
    plat::Window regs, rom;
    explicit Board(const std::string& extra, const std::string& flash = "") {
        std::string err;
        m = simtest::load(std::string(kHead) + extra + flash, s, &err);
        EXPECT_NE(m, nullptr) << err;
        if (!m) return;
        sim::install(m.get());
        plat::enable_pointer_access();
        plat::pcibios_write32(1, 0, 0x30, 0xfd000001);
        regs = plat::map_physical(0xfe000000, 0x10000);
        rom = plat::map_physical(0xfd000000, 0x20000);
    }
    ~Board() { sim::install(nullptr); }
    sim::AtiAdapter* ati() { return dynamic_cast<sim::AtiAdapter*>(m->function_at(1, 0, 0)); }
};

TEST(SimAtiAdapter, StrapAndPrivateIdAreLatchedNotWritable) {
    Board b("strap = 9\nprivate_id = 3\n");
    plat::write32(b.regs, 0xE4, 0);
    plat::write32(b.regs, 0xE0, 0);
    EXPECT_EQ(plat::read32(b.regs, 0xE4), 0x00900000u);
    EXPECT_EQ(plat::in32(0xC0E0), 0x00030000u);  // the same register through the I/O aperture
}

TEST(SimAtiAdapter, SerialPartAnswersOnlyInReadMode) {
    Board b("strap = 6\n", "[device.flash]\npart = \"m25p05\"\nimage = \"s.rom\"\n");
    b.ati()->flash()->cells.store(0, 0x55);
    b.ati()->flash()->cells.store(0x10003, 0x33);
    struct Case {
        std::uint32_t cntl1;
        bool reads_part;
    };
    // Status mode answers with the part's status register (00h: idle, not write-enabled).
    const Case cases[] = {{0x00000000, true},  {0x09000000, true},  {0x08123400, true},
                          {0x09000010, false}, {0x09000001, false}, {0x09FF0200, false}};
    for (const Case& c : cases) {
        plat::write32(b.regs, 0x1C0, c.cntl1);
        const int other = c.cntl1 == 0x09000010 ? 0x00 : 0xFF;
        EXPECT_EQ(plat::read8(b.rom, 0), c.reads_part ? 0x55 : other) << std::hex << c.cntl1;
        // 64 KiB part in a 128 KiB aperture: the upper half repeats it.
        if (c.reads_part) {
            EXPECT_EQ(plat::read8(b.rom, 0x3), 0x33);
        }
    }
    // Stores in read mode do not reach the part without an instruction.
    plat::write32(b.regs, 0x1C0, 0x09000000);
    plat::write8(b.rom, 0x20, 0x00);
    EXPECT_EQ(b.ati()->flash()->cells.read(0x20), 0xFF);
}

TEST(SimAtiAdapter, BusyBitsOfTheSerialController) {
    for (bool never_idle : {false, true}) {
        Board b(never_idle ? "strap = 6\nseprom_never_idle = true\n" : "strap = 6\n",
                "[device.flash]\npart = \"m25p05\"\nimage = \"s.rom\"\n");
        plat::write32(b.regs, 0x1C0, 0x09000000);
        EXPECT_EQ(plat::read32(b.regs, 0x1C0) & 0x1100u, never_idle ? 0x1100u : 0u);
    }
}

TEST(SimAtiAdapter, ParallelStoresPassOnlyTheOpenGate) {
    struct Case {
        const char* extra;
        std::uint32_t open_reg, open_value;
    };
    const Case cases[] = {
        {"", 0x30, 0x80},
        {"write_gate_reg = 0x1D0\nwrite_gate_mask = 0x00010000\n", 0x1D0, 0x00010000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.extra);
        Board b(c.extra,
                "[device.flash]\npart = \"sst39sf010\"\nimage = \"p.rom\"\n"
                "faults = { takes_plain_stores = true }\n");
        plat::write8(b.rom, 0x10, 0x42);
        EXPECT_EQ(b.ati()->flash()->cells.read(0x10), 0xFF);
        plat::write32(b.regs, c.open_reg, c.open_value);
        plat::write8(b.rom, 0x10, 0x42);
        EXPECT_EQ(b.ati()->flash()->cells.read(0x10), 0x42);
        plat::write32(b.regs, c.open_reg, 0);
        plat::write8(b.rom, 0x10, 0x00);
        EXPECT_EQ(b.ati()->flash()->cells.read(0x10), 0x42);
    }
}

TEST(SimAtiAdapter, PresenceRegisterTellsWhetherAPartAnswers) {
    const std::string flash = "[device.flash]\npart = \"sst39sf010\"\nimage = \"p.rom\"\n";
    const std::string reg = "presence_reg = 0x100\npresence_value = 0x00000042\n";
    struct Case {
        std::string extra, flash;
        std::uint32_t reads;
        std::uint32_t at = 0x100;
    };
    const Case cases[] = {
        {reg, flash, 0x42},
        {reg + "presence_fails = true\n", flash, 0},
        {reg, "", 0},
        // Over the serial controller's own register, the presence register is what reads.
        {"strap = 6\npresence_reg = 0x1C0\npresence_value = 0x00000042\n",
         "[device.flash]\npart = \"m25p05\"\nimage = \"s.rom\"\n", 0x42, 0x1C0}};
    for (const Case& c : cases) {
        Board b(c.extra, c.flash);
        plat::write32(b.regs, c.at, 0xFFFFFFFF);  // a status register: writes change nothing
        // The first read learns the decode; the second takes the path the bus learned.
        EXPECT_EQ(plat::read32(b.regs, c.at), c.reads);
        EXPECT_EQ(plat::read32(b.regs, c.at), c.reads);
    }
}

// Whether the ROM answers follows the BAR both ways, for every read and store (a byte program of
// cell 0 shows whether stores reach the part).
TEST(SimAtiAdapter, RomAtAnUnroutedPowerOnAddressAnswersOnlyOnceMoved) {
    Board b("rom_at_power_on = false\n",
            "[device.flash]\npart = \"sst39sf010\"\nimage = \"p.rom\"\n");
    sim::FlashStorage& cells = b.ati()->flash()->cells;
    cells.store(0, 0x55);
    plat::write32(b.regs, 0x30, 0x80);  // the write gate
    auto program = [](plat::Window w, std::uint8_t v) {
        plat::write8(w, 0x5555, 0xAA);
        plat::write8(w, 0x2AAA, 0x55);
        plat::write8(w, 0x5555, 0xA0);
        plat::write8(w, 0, v);
    };
    plat::Window moved = plat::map_physical(0xfc000000, 0x20000);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        EXPECT_EQ(plat::read8(b.rom, 0), 0xFF);
        EXPECT_EQ(plat::read8(b.rom, 0), 0xFF);
        program(b.rom, 0x00);
        EXPECT_EQ(cells.read(0), 0x55);
        plat::pcibios_write32(1, 0, 0x30, 0xfc000001);
        EXPECT_EQ(plat::read8(moved, 0), 0x55);
        EXPECT_EQ(plat::read8(moved, 0), 0x55);
        plat::pcibios_write32(1, 0, 0x30, 0xfd000001);  // back where the bridge does not route it
    }
    plat::pcibios_write32(1, 0, 0x30, 0xfc000001);
    program(moved, 0x11);
    EXPECT_EQ(cells.read(0), 0x11);
}

// A page-write part writes its page when the byte-load window closes, whatever the program does
// next: a run that ends inside the window leaves the page in the image file, as the part writes
// it with the PC still on, and so does a power cut after the window closed with no access since;
// a cut inside the window loses the page, which the part held only in its load buffer.
TEST(SimAtiAdapter, PageWriteStartsWhenTheByteLoadWindowCloses) {
    struct Case {
        const char* what;
        std::uint64_t cut_after_ns;  // after the last store; 0: the run ends 50 us after it
        bool written;
    };
    const Case cases[] = {
        {"run ends inside the window", 0, true},
        {"power cut after the window closed", 300 * 1000, true},
        {"power cut inside the window", 100 * 1000, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Board b("", "[device.flash]\npart = \"sst29ee010\"\nimage = \"p.rom\"\n");
        plat::write32(b.regs, 0x30, 0x80);  // the write gate
        plat::write8(b.rom, 0x5555, 0xAA);
        plat::write8(b.rom, 0x2AAA, 0x55);
        plat::write8(b.rom, 0x5555, 0xA0);
        for (std::uint32_t i = 0; i < 128; ++i) plat::write8(b.rom, 0x400 + i, 0x5A);
        const std::uint64_t last = b.m->now_ns();
        struct Cut {};
        if (c.cut_after_ns != 0) {
            b.m->set_cut_at_ns(last + c.cut_after_ns);
            b.m->set_cut_handler([](const std::string&) { throw Cut{}; });
            // The program waits on the clock alone, never touching the part.
            EXPECT_THROW(plat::delay_ms(1), Cut);
        } else {
            b.m->advance(50 * 1000);
        }
        b.m->finish();
        std::ifstream f(b.s.dir / "p.rom", std::ios::binary);
        std::string img((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        ASSERT_EQ(img.size(), 128u * 1024);
        EXPECT_EQ(img.substr(0x400, 128), std::string(128, c.written ? '\x5a' : '\xff'));
    }
}

// While a page is being loaded, a read shows DQ7 of the complement of the byte loaded at the
// highest offset of that page, whatever order the stores came in; each page starts afresh.
TEST(SimAtiAdapter, PageLoadStatusFollowsTheHighestByteLoaded) {
    struct Store {
        std::uint32_t at;
        std::uint8_t v;
    };
    struct Case {
        const char* what;
        std::vector<Store> earlier;  // a page written before, its window waited out
        std::vector<Store> stores;
        std::uint8_t dq7;
    };
    const Case cases[] = {
        {"one byte", {}, {{0x405, 0x00}}, 0x80},
        {"a lower offset stored last", {}, {{0x405, 0x00}, {0x402, 0x80}}, 0x80},
        {"a higher offset stored last", {}, {{0x402, 0x00}, {0x405, 0x80}}, 0x00},
        {"after a page that reached its top", {{0x47F, 0x80}}, {{0x401, 0x00}}, 0x80},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Board b("", "[device.flash]\npart = \"sst29ee010\"\nimage = \"p.rom\"\n");
        plat::write32(b.regs, 0x30, 0x80);  // the write gate
        auto page = [&](const std::vector<Store>& stores) {
            plat::write8(b.rom, 0x5555, 0xAA);
            plat::write8(b.rom, 0x2AAA, 0x55);
            plat::write8(b.rom, 0x5555, 0xA0);
            for (const Store& st : stores) plat::write8(b.rom, st.at, st.v);
        };
        if (!c.earlier.empty()) {
            page(c.earlier);
            b.m->advance(20ull * 1000 * 1000);  // the window and the page write are over
        }
        page(c.stores);
        const std::uint8_t first = plat::read8(b.rom, 0x400);
        const std::uint8_t second = plat::read8(b.rom, 0x400);
        EXPECT_EQ(first & 0x80, c.dq7);
        EXPECT_EQ(second & 0x80, c.dq7);
        EXPECT_NE(first & 0x40, second & 0x40);  // DQ6 toggles
    }
}

// A part busy with a byte program drives its status (DQ7 the complement of the data, DQ6
// toggling) onto its own data lines; the program reads them where the board brings them.
TEST(SimAtiWiring, BusyStatusComesBackThroughTheBoard) {
    for (sim::Wiring k : {sim::Wiring::kDirect, sim::Wiring::kRemapped, sim::Wiring::kInverted}) {
        SCOPED_TRACE(sim::wiring_name(k));
        Board b("", std::string("[device.flash]\npart = \"am29lv010\"\nimage = \"p.rom\"\n") +
                        "wiring = \"" + sim::wiring_name(k) + "\"\n");
        plat::write32(b.regs, 0x30, 0x80);  // the write gate
        const sim::RomWiring w{k};
        // A store that reaches the part as `data` at `addr`.
        auto store = [&](std::uint32_t addr, std::uint8_t data) {
            unsigned v = 0;
            while (w.part_data(static_cast<std::uint8_t>(v)) != data) ++v;
            plat::write8(b.rom, w.window_offset(addr), static_cast<std::uint8_t>(v));
        };
        store(0x5555, 0xAA);
        store(0x2AAA, 0x55);
        store(0x5555, 0xA0);
        store(0x100, 0x00);
        const std::uint8_t first = plat::read8(b.rom, 0x100);
        const std::uint8_t second = plat::read8(b.rom, 0x100);
        const std::uint8_t dq6 = w.window_data(0x40);
        EXPECT_EQ(first ^ second, dq6);
        EXPECT_EQ(first & ~dq6, w.window_data(0x80));
    }
}

TEST(SimAtiWiring, TranslationsOfTheThreeBoards) {
    struct Case {
        sim::Wiring kind;
        std::uint32_t window, part;  // a command address as stored and as the part decodes it
        std::uint8_t byte, data;     // a command byte as stored and as the part receives it
    };
    // The remapped values are those the program computes for its command cycles.
    const Case cases[] = {
        {sim::Wiring::kDirect, 0x5555, 0x5555, 0xAA, 0xAA},
        {sim::Wiring::kRemapped, 0x2DAA, 0x5555, 0xD2, 0xAA},
        {sim::Wiring::kRemapped, 0xC255, 0x2AAA, 0x2D, 0x55},
        {sim::Wiring::kRemapped, 0x0400, 0x0001, 0x48, 0x90},
        {sim::Wiring::kRemapped, 0x10400, 0x10001, 0x78, 0xF0},
        {sim::Wiring::kInverted, 0xAAAA, 0x5555, 0x55, 0xAA},
        {sim::Wiring::kInverted, 0xFFFF, 0x0000, 0x6F, 0x90},
    };
    for (const Case& c : cases) {
        sim::RomWiring w{c.kind};
        EXPECT_EQ(w.part_address(c.window), c.part) << sim::wiring_name(c.kind);
        EXPECT_EQ(w.window_offset(c.part), c.window) << sim::wiring_name(c.kind);
        EXPECT_EQ(w.part_data(c.byte), c.data) << sim::wiring_name(c.kind);
    }
    // Every address and byte has exactly one image on each board.
    for (sim::Wiring k : {sim::Wiring::kRemapped, sim::Wiring::kInverted}) {
        sim::RomWiring w{k};
        for (std::uint32_t a = 0; a < 0x10000; ++a)
            ASSERT_EQ(w.window_offset(w.part_address(a)), a);
        for (unsigned d = 0; d < 256; ++d) {
            auto b = static_cast<std::uint8_t>(d);
            // What the part drives back reaches the controller unchanged on the inverted board.
            if (k == sim::Wiring::kInverted)
                ASSERT_EQ(w.window_data(b), b);
            else
                ASSERT_EQ(w.window_data(w.part_data(b)), b);
        }
    }
}

}  // namespace
