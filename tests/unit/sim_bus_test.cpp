// The simulated PC's bus: configuration space, decoding, the two configuration mechanisms, ports,
// virtual time and windows, reached through the platform seam as the program reaches them.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "sim/ati.h"
#include "sim/machine.h"
#include "sim_fixture.h"

namespace {

using simtest::handed_at;
using simtest::note_signal;
using simtest::PowerCut;
using simtest::Scratch;
using simtest::watched_machine;

class Bus : public testing::Test {
  protected:
    void SetUp() override { reload(simtest::kTwoBoards); }
    void TearDown() override { sim::install(nullptr); }
    void reload(const std::string& text) {
        std::string err;
        m = simtest::load(text, scratch, &err);
        ASSERT_NE(m, nullptr) << err;
        sim::install(m.get());
        plat::enable_pointer_access();
    }
    std::uint32_t rd32(std::uint8_t bus, std::uint8_t reg) {
        std::uint32_t v = 0;
        EXPECT_EQ(plat::pcibios_read32(bus, 0, reg, &v), plat::kPciSuccessful);
        return v;
    }
    void wr32(std::uint8_t bus, std::uint8_t reg, std::uint32_t v) {
        EXPECT_EQ(plat::pcibios_write32(bus, 0, reg, v), plat::kPciSuccessful);
    }
    std::uint32_t mech1(std::uint32_t bus, std::uint32_t dev, std::uint32_t fn, std::uint32_t reg,
                        unsigned width) {
        plat::out32(0xCF8, 0x80000000u | bus << 16 | dev << 11 | fn << 8 | reg);
        if (width == 1) return plat::in8(static_cast<std::uint16_t>(0xCFC + (reg & 3)));
        if (width == 2) return plat::in16(static_cast<std::uint16_t>(0xCFC + (reg & 2)));
        return plat::in32(0xCFC);
    }

    Scratch scratch;
    std::unique_ptr<sim::Machine> m;
};

TEST_F(Bus, ReadOnlyRegistersKeepTheirValues) {
    std::uint32_t id = rd32(1, 0x00), cls = rd32(1, 0x08), sub = rd32(1, 0x2C);
    wr32(1, 0x00, 0);
    wr32(1, 0x08, 0);
    wr32(1, 0x2C, 0);
    EXPECT_EQ(rd32(1, 0x00), 0x51591002u);
    EXPECT_EQ(id, 0x51591002u);
    EXPECT_EQ(rd32(1, 0x08), cls);
    EXPECT_EQ(cls >> 8, 0x030000u);
    EXPECT_EQ(rd32(1, 0x2C), sub);
    EXPECT_EQ(sub & 0xFFFF, static_cast<std::uint32_t>(HVBURN_BOARD_VENDOR_ID));
    // Command: only I/O and memory enables take; status is read-only and shows the list.
    wr32(1, 0x04, 0xFFFFFFFF);
    EXPECT_EQ(rd32(1, 0x04), 0x02100003u);
}

TEST_F(Bus, BarProbingGivesTheSizeMask) {
    struct Case {
        std::uint8_t bus, reg;
        std::uint32_t mask;
    };
    const Case cases[] = {
        {1, 0x10, 0xF8000000u},  // ATI frame buffer, 128 MiB, 32-bit memory
        {1, 0x14, 0xFFFFFF01u},  // ATI I/O, 256 ports, I/O space bit
        {1, 0x18, 0xFFFF0000u},  // ATI registers, 64 KiB
        {1, 0x30, 0xFFFE0001u},  // ATI ROM, 128 KiB, with its enable bit
        {1, 0x1C, 0x00000000u},  // no BAR there
        {2, 0x10, 0xFF000000u},  // NV registers, 16 MiB
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reg);
        std::uint32_t old = rd32(c.bus, c.reg);
        wr32(c.bus, c.reg, 0xFFFFFFFF);
        EXPECT_EQ(rd32(c.bus, c.reg), c.mask);
        wr32(c.bus, c.reg, old);
        EXPECT_EQ(rd32(c.bus, c.reg), old);
    }
}

TEST_F(Bus, BarSizesCanBeOverridden) {
    std::string t = simtest::kTwoBoards;
    t.replace(t.find("registers ="), 0, "bar_sizes = { regs = 0x20000, rom = 0x10000 }\n");
    reload(t);
    wr32(1, 0x18, 0xFFFFFFFF);
    wr32(1, 0x30, 0xFFFFFFFF);
    EXPECT_EQ(rd32(1, 0x18), 0xFFFE0000u);
    EXPECT_EQ(rd32(1, 0x30), 0xFFFF0001u);
}

TEST_F(Bus, DecodingFollowsTheLiveRegisters) {
    plat::Window regs = plat::map_physical(0xfe000000, 0x10000);
    plat::Window moved = plat::map_physical(0xe0000000, 0x10000);
    plat::Window rom = plat::map_physical(0xfd000000, 0x20000);
    ASSERT_TRUE(regs.valid() && moved.valid() && rom.valid());
    EXPECT_EQ(plat::read32(regs, 0x40), 0x11223344u);
    EXPECT_EQ(plat::read8(rom, 0), 0xFF);  // erased part, ROM decoding still off

    // Memory decoding off: nothing answers, stores are lost.
    wr32(1, 0x04, 0x0001);
    EXPECT_EQ(plat::read32(regs, 0x40), 0xFFFFFFFFu);
    plat::write32(regs, 0x40, 0);
    wr32(1, 0x04, 0x0003);
    EXPECT_EQ(plat::read32(regs, 0x40), 0x11223344u);

    // Moving the BAR moves the registers.
    wr32(1, 0x18, 0xe0000000);
    EXPECT_EQ(plat::read32(regs, 0x40), 0xFFFFFFFFu);
    EXPECT_EQ(plat::read32(moved, 0x40), 0x11223344u);

    // The ROM needs its enable bit as well as memory decoding; the I/O aperture needs I/O.
    sim::AtiAdapter* ati = dynamic_cast<sim::AtiAdapter*>(m->function_at(1, 0, 0));
    ati->flash()->cells.program(0, 0x55);
    EXPECT_EQ(plat::read8(rom, 0), 0xFF);
    wr32(1, 0x30, 0xfd000001);
    EXPECT_EQ(plat::read8(rom, 0), 0x55);
    wr32(1, 0x04, 0x0001);
    EXPECT_EQ(plat::read8(rom, 0), 0xFF);
    EXPECT_EQ(plat::in32(0xC040), 0x11223344u);  // registers 00h-FFh through I/O
    wr32(1, 0x04, 0x0002);
    EXPECT_EQ(plat::in32(0xC040), 0xFFFFFFFFu);
    // A port written right after I/O decoding went off reaches nothing either.
    wr32(1, 0x04, 0x0003);
    EXPECT_EQ(plat::in32(0xC040), 0x11223344u);
    wr32(1, 0x04, 0x0002);
    plat::out32(0xC040, 0);
    wr32(1, 0x04, 0x0003);
    EXPECT_EQ(plat::in32(0xC040), 0x11223344u);
}

// A window learns which device serves it on its first access and keeps that while the decode
// stands; every change of the live registers must reach a window that has already been used.
TEST_F(Bus, UsedWindowsSeeEveryChangeOfTheDecode) {
    struct Case {
        const char* name;
        std::uint32_t phys;  // the window, 64 KiB
        std::uint32_t off;
        void (*before)();  // brings the decode to where the case starts, or null
        std::uint32_t first;
        void (*change)();
        std::uint32_t then;
    };
    static auto cfg = [](std::uint8_t reg, std::uint32_t v) {
        plat::pcibios_write32(1, 0, reg, v);
    };
    const Case cases[] = {
        {"the BAR moves away", 0xfe000000, 0x40, nullptr, 0x11223344u,
         [] { cfg(0x18, 0xe0000000); }, 0xFFFFFFFFu},
        {"the BAR moves under the window", 0xe0000000, 0x40, nullptr, 0xFFFFFFFFu,
         [] { cfg(0x18, 0xe0000000); }, 0x11223344u},
        {"memory decoding goes off", 0xfe000000, 0x40, nullptr, 0x11223344u,
         [] { cfg(0x04, 0x0001); }, 0xFFFFFFFFu},
        {"memory decoding comes back", 0xfe000000, 0x40, [] { cfg(0x04, 0x0001); }, 0xFFFFFFFFu,
         [] { cfg(0x04, 0x0003); }, 0x11223344u},
        {"the ROM BAR is enabled", 0xfd000000, 0, nullptr, 0xFFFFFFFFu,
         [] { cfg(0x30, 0xfd000001); }, 0xFFFFFF55u},
        {"the ROM BAR is disabled", 0xfd000000, 0, [] { cfg(0x30, 0xfd000001); }, 0xFFFFFF55u,
         [] { cfg(0x30, 0xfd000000); }, 0xFFFFFFFFu},
        {"the enabled ROM BAR moves away", 0xfd000000, 0, [] { cfg(0x30, 0xfd000001); },
         0xFFFFFF55u, [] { cfg(0x30, 0xfc000001); }, 0xFFFFFFFFu},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reload(simtest::kTwoBoards);
        dynamic_cast<sim::AtiAdapter*>(m->function_at(1, 0, 0))->flash()->cells.program(0, 0x55);
        plat::Window w = plat::map_physical(c.phys, 0x10000);
        ASSERT_TRUE(w.valid());
        if (c.before) c.before();
        EXPECT_EQ(plat::read32(w, c.off), c.first);
        EXPECT_EQ(plat::read32(w, c.off), c.first);
        c.change();
        EXPECT_EQ(plat::read32(w, c.off), c.then);
        // Stores take the same way as reads.
        if (c.then == 0x11223344u) {
            plat::write32(w, c.off, 0x5A5A5A5A);
            EXPECT_EQ(
                dynamic_cast<sim::AtiAdapter*>(m->function_at(1, 0, 0))->registers().get(0x40),
                0x5A5A5A5Au);
        }
    }
}

// Within one window each address goes to whatever decodes it: the device an earlier access found
// does not take the addresses around it that another range holds, or that nothing holds.
TEST_F(Bus, OneWindowReachesEachDeviceItCovers) {
    wr32(1, 0x30, 0xfd000001);
    dynamic_cast<sim::AtiAdapter*>(m->function_at(1, 0, 0))->flash()->cells.program(0, 0x55);
    // The NV registers (16 MiB) moved over the ATI registers: the bus asks the ATI board first.
    wr32(2, 0x10, 0xfe000000);
    plat::Window w = plat::map_physical(0xfd000000, 0x1100000);
    ASSERT_TRUE(w.valid());
    struct Step {
        std::uint32_t off;
        std::uint32_t v;
    };
    const Step steps[] = {
        {0x0000000, 0xFFFFFF55u},  // ATI ROM
        {0x0030000, 0xFFFFFFFFu},  // between the ROM and the registers: nothing
        {0x1010040, 0x00000000u},  // NV registers past the ATI ones
        {0x1000040, 0x11223344u},  // ATI registers, inside the NV range
        {0x1010040, 0x00000000u}, {0x0000000, 0xFFFFFF55u},
    };
    for (const Step& s : steps) EXPECT_EQ(plat::read32(w, s.off), s.v) << std::hex << s.off;
}

// Port 61h is the chipset's until an I/O BAR covers it; then the device answers there.
TEST_F(Bus, AnIoBarOverPort61hTakesIt) {
    std::string t = simtest::kTwoBoards;
    t += "[[device]]\ntype = \"pci\"\nbus = 0\ndevice = 5\nvendor_id = 0x8086\ndevice_id = 0x1234\n"
         "class = 0x068000\nlink = \"pci\"\nbars = { io = 0xe000 }\nbar_sizes = { io = 0x20 }\n";
    reload(t);
    auto toggles = [&] {
        const std::uint8_t a = plat::in8(0x61) & 0x10;
        m->advance(sim::kRefreshToggleNs);
        return (plat::in8(0x61) & 0x10) != a;
    };
    EXPECT_TRUE(toggles());
    plat::out8(0xe001, 0x5A);
    EXPECT_EQ(plat::in8(0xe001), 0x5A);
    std::uint32_t v = 0;
    ASSERT_EQ(plat::pcibios_write32(0, 5 << 3, 0x14, 0x60), plat::kPciSuccessful);
    ASSERT_EQ(plat::pcibios_read32(0, 5 << 3, 0x14, &v), plat::kPciSuccessful);
    ASSERT_EQ(v, 0x61u);
    EXPECT_EQ(plat::in8(0x61), 0x5A);  // the function's storage, no refresh toggle
    EXPECT_FALSE(toggles());
    EXPECT_EQ(plat::in8(0xe001), 0xFF);
    ASSERT_EQ(plat::pcibios_write32(0, 5 << 3, 0x14, 0xe000), plat::kPciSuccessful);
    EXPECT_TRUE(toggles());
    EXPECT_EQ(plat::in8(0xe001), 0x5A);
}

TEST_F(Bus, UnassignedBarsClaimNothing) {
    wr32(1, 0x30, 0x00000001);  // enabled, but at address 0
    plat::Window low = plat::map_physical(0, 0x20000);
    EXPECT_EQ(plat::read16(low, 0), 0xFFFF);
}

TEST_F(Bus, Mechanism1AndBiosServicesAgree) {
    for (unsigned bus : {1u, 2u, 3u}) {
        for (unsigned reg = 0; reg < 256; ++reg) {
            SCOPED_TRACE(testing::Message() << "bus " << bus << " reg " << reg);
            std::uint8_t b = 0;
            std::uint16_t w = 0;
            std::uint32_t d = 0;
            auto bb = static_cast<std::uint8_t>(bus), r = static_cast<std::uint8_t>(reg);
            ASSERT_EQ(plat::pcibios_read8(bb, 0, r, &b), plat::kPciSuccessful);
            ASSERT_EQ(plat::pcibios_read16(bb, 0, r, &w), plat::kPciSuccessful);
            ASSERT_EQ(plat::pcibios_read32(bb, 0, r, &d), plat::kPciSuccessful);
            EXPECT_EQ(mech1(bus, 0, 0, reg, 1), b);
            EXPECT_EQ(mech1(bus, 0, 0, reg & ~1u, 2), w);  // the service aligns the register
            EXPECT_EQ(mech1(bus, 0, 0, reg & ~3u, 4), d);
            if (bus == 3) {
                EXPECT_EQ(d, 0xFFFFFFFFu);  // nothing there
            }
        }
    }
    // Writes through either reach the same register; writes to nothing are dropped.
    plat::out32(0xCF8, 0x80010018);
    plat::out32(0xCFC, 0xe0000000);
    EXPECT_EQ(rd32(1, 0x18), 0xe0000000u);
    EXPECT_EQ(plat::in32(0xCF8), 0x80010018u);  // the latch reads back
    plat::out32(0xCF8, 0x80030000);
    plat::out32(0xCFC, 0);
    EXPECT_EQ(mech1(3, 0, 0, 0, 4), 0xFFFFFFFFu);
    // Without the enable bit the data port reaches no function.
    plat::out32(0xCF8, 0x00010000);
    EXPECT_EQ(plat::in32(0xCFC), 0xFFFFFFFFu);
    // Functions other than 0 are their own functions.
    EXPECT_EQ(mech1(1, 0, 1, 0, 4), 0xFFFFFFFFu);
}

TEST_F(Bus, FindDeviceCountsInstancesInAddressOrder) {
    reload(R"(
[[device]]
type = "ati"
bus = 4
device = 0
device_id = 0x5B60
[[device]]
type = "ati"
bus = 1
device = 3
function = 1
device_id = 0x5B60
[[device]]
type = "ati"
bus = 1
device = 3
device_id = 0x5B61
)");
    std::uint16_t bdf = 0xAAAA;
    EXPECT_EQ(plat::pcibios_find_device(0x5B60, 0x1002, 0, &bdf), plat::kPciSuccessful);
    EXPECT_EQ(bdf, 0x0119);
    EXPECT_EQ(plat::pcibios_find_device(0x5B60, 0x1002, 1, &bdf), plat::kPciSuccessful);
    EXPECT_EQ(bdf, 0x0400);
    bdf = 0xAAAA;
    EXPECT_EQ(plat::pcibios_find_device(0x5B60, 0x1002, 2, &bdf), plat::kPciDeviceNotFound);
    EXPECT_EQ(plat::pcibios_find_device(0x5B60, 0x10DE, 0, &bdf), plat::kPciDeviceNotFound);
    EXPECT_EQ(bdf, 0xAAAA);
    // Function 0 of a device with several functions says so.
    EXPECT_EQ(mech1(1, 3, 0, 0x0E, 1), 0x80u);
    EXPECT_EQ(mech1(4, 0, 0, 0x0E, 1), 0x00u);
}

std::vector<unsigned> walk(unsigned bus, unsigned limit) {
    std::vector<unsigned> ids;
    std::uint8_t p = 0;
    plat::pcibios_read8(static_cast<std::uint8_t>(bus), 0, 0x34, &p);
    while (p != 0 && ids.size() < limit) {
        std::uint8_t id = 0, next = 0;
        plat::pcibios_read8(static_cast<std::uint8_t>(bus), 0, p, &id);
        plat::pcibios_read8(static_cast<std::uint8_t>(bus), 0, static_cast<std::uint8_t>(p + 1),
                            &next);
        ids.push_back(id);
        p = next;
    }
    return ids;
}

TEST_F(Bus, CapabilityListsPerLink) {
    struct Case {
        const char* keys;
        std::vector<unsigned> ids;
    };
    const Case cases[] = {
        {"link = \"agp\"", {0x02}},
        {"link = \"pcie\"", {0x10}},
        {"link = \"pci\"", {}},
        {"link = \"pci\"\ncapabilities = [0x01, 0x05]", {0x01, 0x05}},
        {"link = \"agp\"\ncapabilities = [0x01]", {0x01, 0x02}},
        {"link = \"pcie\"\ncapabilities = [0x01]\ncapability_loop = true",
         {0x01, 0x10, 0x01, 0x10, 0x01, 0x10}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keys);
        reload(std::string("[[device]]\ntype = \"pci\"\nbus = 5\ndevice = 0\nvendor_id = 0x1039\n"
                           "device_id = 0x6330\nclass = 0x030000\n") +
               c.keys + "\n");
        EXPECT_EQ(walk(5, 6), c.ids);
        std::uint16_t status = 0;
        plat::pcibios_read16(5, 0, 0x06, &status);
        EXPECT_EQ((status & 0x10) != 0, !c.ids.empty());
    }
}

TEST_F(Bus, RefreshToggleAndPortStorage) {
    // Bit 4 of port 61h changes every 15.085 us of virtual time: 66 changes in the first ms.
    int changes = 0;
    std::uint8_t last = plat::in8(0x61) & 0x10;
    while (m->now_ns() < 1000000) {
        std::uint64_t t = m->now_ns();
        std::uint8_t now = plat::in8(0x61) & 0x10;
        EXPECT_EQ(now, (t / sim::kRefreshToggleNs) % 2 ? 0x10 : 0x00) << t;
        changes += now != last;
        last = now;
    }
    EXPECT_EQ(changes, 66);
    plat::out8(0x61, 0xA5);
    EXPECT_EQ(plat::in8(0x61) & ~0x10, 0xA5 & ~0x10);
    plat::out8(0xEB, 0x00);  // swallowed
    EXPECT_EQ(plat::in8(0xEB), 0xFF);
}

// Ports the chipset answers before any route (the configuration mechanism, 61h where nothing
// decodes it) stay its own once an access nearby has shown which route serves that stretch.
TEST_F(Bus, ChipsetPortsComeFirstAfterAnyPortNearThem) {
    struct Case {
        const char* name;
        bool io_bar_over_config;  // a function's I/O BAR at C00h-CFFh covers CF8h-CFFh
        void (*nearby)();
        std::uint32_t (*then)();
        std::uint32_t want;
    };
    auto ati_ids = [] {
        plat::out32(0xCF8, 0x80010000);
        return plat::in32(0xCFC);
    };
    const Case cases[] = {
        {"EBh, then the configuration ports", false, [] { plat::out8(0xEB, 0); }, ati_ids,
         0x51591002u},
        {"EBh, then the speaker bits of 61h", false, [] { plat::out8(0xEB, 0); },
         [] {
             plat::out8(0x61, 0x03);
             return plat::in8(0x61) & 0x03u;
         },
         0x03u},
        {"40h, then a word written from 60h", false, [] { plat::out8(0x40, 0); },
         [] {
             plat::out16(0x60, 0x0300);
             return plat::in8(0x61) & 0x03u;
         },
         0x03u},
        {"a port of the BAR, then the configuration ports", true, [] { plat::in8(0xC00); }, ati_ids,
         0x51591002u},
        {"a write to the BAR, then the configuration ports", true, [] { plat::out8(0xC00, 1); },
         ati_ids, 0x51591002u},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string t = simtest::kTwoBoards;
        if (c.io_bar_over_config)
            t += "[[device]]\ntype = \"pci\"\nbus = 0\ndevice = 5\nvendor_id = 0x8086\n"
                 "device_id = 0x1234\nclass = 0x068000\nlink = \"pci\"\ncommand = 0x0001\n"
                 "bars = { io = 0xc00 }\nbar_sizes = { io = 0x100 }\n";
        reload(t);
        c.nearby();
        EXPECT_EQ(c.then(), c.want);
    }
}

// Under DOS a window used with pointer access off faults; the simulated PC says so, once, also
// for a window that has been used before.
TEST_F(Bus, AWindowUsedWithPointerAccessOffIsReportedOnce) {
    plat::Window w = plat::map_physical(0xfe000000, 0x10000);
    ASSERT_TRUE(w.valid());
    EXPECT_EQ(plat::read32(w, 0x40), 0x11223344u);
    testing::internal::CaptureStderr();
    plat::write32(w, 0x44, 1);
    plat::disable_pointer_access();
    EXPECT_EQ(plat::read32(w, 0x40), 0x11223344u);  // still served
    plat::write32(w, 0x44, 2);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "hvburn-sim: a window was used while pointer access was disabled\n");
}

TEST_F(Bus, EveryAccessCostsVirtualTime) {
    plat::Window w = plat::map_physical(0xfe000000, 0x10000);
    struct Case {
        const char* name;
        void (*access)(plat::Window);
        std::uint64_t ns;
    };
    const Case cases[] = {
        {"port in", [](plat::Window) { plat::in8(0x61); }, 1000},
        {"port out", [](plat::Window) { plat::out32(0xCF8, 0); }, 1000},
        {"config read",
         [](plat::Window) {
             std::uint32_t v;
             plat::pcibios_read32(1, 0, 0, &v);
         },
         1000},
        {"config write", [](plat::Window) { plat::pcibios_write8(1, 0, 0x3C, 5); }, 1000},
        {"find device",
         [](plat::Window) {
             std::uint16_t b;
             plat::pcibios_find_device(1, 2, 0, &b);
         },
         1000},
        {"mmio read", [](plat::Window x) { plat::read32(x, 0); }, 500},
        {"mmio write", [](plat::Window x) { plat::write8(x, 0, 0); }, 100},
        {"delay", [](plat::Window) { plat::delay_ms(7); }, 7000000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::uint64_t t0 = m->now_ns();
        c.access(w);
        EXPECT_EQ(m->now_ns() - t0, c.ns);
    }
}

TEST_F(Bus, ClockTicksAt91PerSecond) {
    // The tick that starts at 1/91 s: floor(now x 91 / 1 s).
    const std::uint64_t first_tick = (1000000000ull + 90) / 91;
    m->advance(first_tick - 1 - m->now_ns());
    EXPECT_EQ(plat::clock_ticks(), 0u);
    m->advance(first_tick - m->now_ns());
    EXPECT_EQ(plat::clock_ticks(), 1u);
    plat::delay_ms(10000);
    EXPECT_EQ(plat::clock_ticks(),
              static_cast<std::uint32_t>((m->now_ns() - 1000) * 91 / 1000000000));
    EXPECT_EQ(plat::clock_ticks() - 1u, 910u);
}

TEST_F(Bus, WindowsBoundTheirAccesses) {
    plat::Window w = plat::map_physical(0xfe000000, 0x100);
    ASSERT_TRUE(w.valid());
    std::uint64_t writes = m->write_count();
    EXPECT_EQ(plat::read32(w, 0x40), 0x11223344u);
    EXPECT_EQ(plat::read8(w, 0x100), 0xFF);  // past the window although the device is there
    plat::write32(w, 0x100, 0);
    EXPECT_EQ(m->write_count(), writes);  // nothing reached the bus
    EXPECT_TRUE(plat::unmap_physical(w));
    EXPECT_FALSE(plat::unmap_physical(w));
    EXPECT_EQ(plat::read32(w, 0x40), 0xFFFFFFFFu);
}

// Once a window has learned its decode, its accesses take the device's own paths where it has
// them: every width still reaches what the first access of the window reached, the frame buffer
// its memory and the registers their file.
TEST_F(Bus, LearnedWindowsReachWhatTheirFirstAccessReached) {
    const plat::Window fb = plat::map_physical(0xd0000000, 0x100);
    const plat::Window regs = plat::map_physical(0xfe000000, 0x100);
    ASSERT_TRUE(fb.valid() && regs.valid());
    const std::uint32_t values[] = {0xA1B2C3D4, 0x0000E5F6, 0x00000017};
    const unsigned widths[] = {4, 2, 1};
    const auto write = [](plat::Window w, unsigned width, std::uint32_t off, std::uint32_t v) {
        if (width == 4) plat::write32(w, off, v);
        if (width == 2) plat::write16(w, off, static_cast<std::uint16_t>(v));
        if (width == 1) plat::write8(w, off, static_cast<std::uint8_t>(v));
    };
    const auto read = [](plat::Window w, unsigned width, std::uint32_t off) -> std::uint32_t {
        return width == 4   ? plat::read32(w, off)
               : width == 2 ? plat::read16(w, off)
                            : plat::read8(w, off);
    };
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(testing::Message() << "width " << widths[i]);
        const std::uint32_t off = 0x80 + 8 * static_cast<std::uint32_t>(i);
        write(fb, widths[i], off, values[i]);
        write(regs, widths[i], off, ~values[i]);
        const std::uint32_t mask = widths[i] == 4 ? 0xFFFFFFFFu : (1u << (8 * widths[i])) - 1;
        EXPECT_EQ(read(fb, widths[i], off), values[i] & mask);
        EXPECT_EQ(read(regs, widths[i], off), ~values[i] & mask);
    }
    EXPECT_EQ(plat::read32(regs, 0x40), 0x11223344u);  // as the machine file seeds it
    EXPECT_EQ(plat::read32(fb, 0x40), 0u);             // never written
}

TEST_F(Bus, RefusedMappingsOverlapTheirAperture) {
    std::string t = simtest::kTwoBoards;
    t.replace(t.find("registers ="), 0, "refuse_map = [\"rom\", \"fb\"]\n");
    reload(t);
    EXPECT_TRUE(plat::map_physical(0xfe000000, 0x20000).valid());   // registers
    EXPECT_FALSE(plat::map_physical(0xfd000000, 0x20000).valid());  // ROM
    EXPECT_FALSE(plat::map_physical(0xfcff0000, 0x20000).valid());  // reaches into the ROM
    EXPECT_FALSE(plat::map_physical(0xd4000000, 0x20000).valid());  // inside the frame buffer
    // The refusal follows the BAR: once moved, its old range maps again.
    wr32(1, 0x30, 0xfc000000);
    EXPECT_TRUE(plat::map_physical(0xfd000000, 0x20000).valid());
    EXPECT_FALSE(plat::map_physical(0xfc000000, 0x100).valid());
}

// ---- waits counted on a port bit -----------------------------------------------------------

// What a wait on a port bit leaves behind: the clock, every line it traced, when a signal raised
// by an event was handed over, and where the power was cut.
struct WaitRun {
    std::uint64_t end_ns = 0;
    std::string trace;
    std::uint64_t signal_ns = 0;  // 0: none handed over
    std::string cut;
    bool returned = false;  // the wait came back: the power did not go during it
    bool operator==(const WaitRun&) const = default;
};
std::ostream& operator<<(std::ostream& o, const WaitRun& r) {
    return o << "end " << r.end_ns << " ns, signal at " << r.signal_ns << " ns, cut '" << r.cut
             << "', " << (r.returned ? "returned" : "did not return") << ", " << r.trace.size()
             << " bytes of trace";
}

struct WaitCase {
    const char* name;
    std::uint64_t start_ns;  // the clock when the wait starts
    std::uint8_t port61;     // written to 61h before (speaker bits)
    std::uint8_t mask;
    std::uint64_t changes;
    std::uint64_t cut_ns = 0;     // 0: none
    std::uint64_t signal_ns = 0;  // an event raising SIGINT then; 0: none
    // Instead: the event comes this long before the undisturbed wait ends.
    std::uint64_t signal_before_end_ns = 0;
    bool port_in_aperture = false;  // a function's I/O BAR decodes 60h-7Fh
    std::uint32_t handler_ms = 0;   // the signal handler takes this long, then returns
};

// The end of a run on a watched machine: when the signal was handed over, and the lines traced
// to `f` (closed here).
void finish(sim::Machine& m, std::FILE* f, WaitRun* r) {
    m.set_trace(nullptr);
    r->signal_ns = handed_at;
    (void)plat::clock_ticks();  // a signal caught as the power went is not left for others
    r->trace = simtest::end_run(f);
}

enum class Waiter { kLoop, kPrimitive, kPrimitiveUntraced };

WaitRun run_wait(const WaitCase& c, Waiter how, std::uint64_t signal_ns) {
    Scratch s;
    std::string text = simtest::kTwoBoards;
    if (c.port_in_aperture)
        text +=
            "[[device]]\ntype = \"pci\"\nbus = 0\ndevice = 3\nvendor_id = 0x8086\n"
            "device_id = 0x7113\nclass = 0x068000\nlink = \"pci\"\ncommand = 0x0001\n"
            "bars = { io = 0x60 }\nbar_sizes = { io = 0x20 }\n";
    auto m = watched_machine(text, s, c.handler_ms);
    if (m == nullptr) return {};
    plat::out8(0x61, c.port61);
    m->advance(c.start_ns - m->now_ns());
    if (c.cut_ns != 0) m->set_cut_at_ns(c.cut_ns);
    if (signal_ns != 0) m->add_event_at_ns(signal_ns, [] { raise(SIGINT); });
    std::FILE* f = simtest::scratch_trace();
    if (f == nullptr) return {};
    if (how != Waiter::kPrimitiveUntraced) m->set_trace(f);
    WaitRun r;
    try {
        if (how == Waiter::kLoop) {
            for (std::uint64_t n = 0; n < c.changes; ++n) {
                const std::uint8_t from = plat::in8(0x61) & c.mask;
                while ((plat::in8(0x61) & c.mask) == from) {
                }
            }
        } else {
            plat::wait_bit_changes(0x61, c.mask, c.changes);
        }
        r.returned = true;
        r.end_ns = m->now_ns();
        (void)plat::clock_ticks();  // the next seam call, where a signal still caught is handed
    } catch (const PowerCut& e) {
        r.end_ns = m->now_ns();
        r.cut = e.what();
    }
    finish(*m, f, &r);
    return r;
}

TEST(PortBitWait, MakesTheReadsOfThePlainLoopAndMeetsEventsAndCutsAtTheirInstant) {
    constexpr std::uint64_t kHalf = sim::kRefreshToggleNs;
    const WaitCase cases[] = {
        {"no change asked for", 5000, 0, 0x10, 0},
        {"started on a toggle's change", 3 * kHalf, 0, 0x10, 1},
        {"started 1 ns before a change", 3 * kHalf - 1, 0, 0x10, 2},
        {"started 1 ns after a change", 3 * kHalf + 1, 0, 0x10, 2},
        {"many changes while the phase drifts", 1234, 0, 0x10, 667},
        {"speaker bits in the mask hold still", 7777, 0x03, 0x13, 5},
        {"a bit that never changes, until the cut", 2000, 0x03, 0x02, 1, 200000},
        {"61h decoded by a device, until the cut", 2000, 0, 0x10, 3, 300000, 0, 0, true},
        {"cut in the middle of a read", 4000, 0, 0x10, 100, 40 * kHalf + 500},
        {"cut as a read ends", 4000, 0, 0x10, 100, 4000 + 377 * 1000},
        {"cut as a read starts", 4000, 0, 0x10, 100, 4000 + 377 * 1000 + 1},
        {"signal in the middle", 4000, 0, 0x10, 100, 0, 500123},
        {"signal as a read ends", 4000, 0, 0x10, 100, 0, 4000 + 377 * 1000},
        {"signal as a read starts", 4000, 0, 0x10, 100, 0, 4000 + 377 * 1000 + 1},
        {"signal and cut at one instant", 4000, 0, 0x10, 100, 600000, 600000},
        {"signal during the last read", 4000, 0, 0x10, 40, 0, 0, 500},
        {"signal during the last read but one", 4000, 0, 0x10, 40, 0, 0, 1500},
        // From 4000 ns the tenth change ends with a read that ends at 152000 ns.
        {"cut as the tenth change's last read ends", 4000, 0, 0x10, 40, 152000},
        {"cut as the last change's last read ends", 4000, 0, 0x10, 10, 152000},
        {"signal as the tenth change's last read ends", 4000, 0, 0x10, 40, 0, 152000},
        {"a long wait, cut late", 1234, 0, 0x10, 6667, 98765432},
        // The handler returns with the toggle changed since the last read: 5670 ns ago, and
        // 14450 ns ago, when the next read comes after the toggle's next change too.
        {"a handler that takes 4 ms, in the middle of a change", 4000, 0, 0x10, 100, 0, 500123, 0,
         false, 4},
        {"a handler that takes 6 ms, in the middle of a change", 4000, 0, 0x10, 100, 0, 500123, 0,
         false, 6},
    };
    for (const WaitCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::uint64_t signal_ns = c.signal_ns;
        if (c.signal_before_end_ns != 0)
            signal_ns = run_wait(c, Waiter::kLoop, 0).end_ns - c.signal_before_end_ns;
        const WaitRun loop = run_wait(c, Waiter::kLoop, signal_ns);
        EXPECT_EQ(loop.cut.empty(), c.cut_ns == 0) << loop.cut;
        EXPECT_EQ(loop.signal_ns != 0, signal_ns != 0 && signal_ns < c.cut_ns - 1);
        const WaitRun traced = run_wait(c, Waiter::kPrimitive, signal_ns);
        EXPECT_EQ(traced.end_ns, loop.end_ns);
        EXPECT_EQ(traced.signal_ns, loop.signal_ns);
        EXPECT_EQ(traced.cut, loop.cut);
        EXPECT_EQ(traced.returned, loop.returned);
        EXPECT_TRUE(traced.trace == loop.trace) << "the trace differs";
        WaitRun untraced = run_wait(c, Waiter::kPrimitiveUntraced, signal_ns);
        EXPECT_EQ(untraced.trace, "");
        untraced.trace = loop.trace;
        EXPECT_EQ(untraced, loop);
    }
}

// ---- runs of byte reads ----------------------------------------------------------------------

// What a run of byte reads of the ATI board's ROM leaves behind, beside what a wait leaves.
struct ReadRun {
    WaitRun run;
    std::vector<std::uint8_t> bytes;
    std::uint32_t same = 0;
    std::uint8_t after = 0;  // a read after the run: a busy part's status goes on from it
    bool operator==(const ReadRun&) const = default;
};

struct RunCase {
    const char* name;
    std::uint32_t off;
    std::uint32_t n;
    std::uint32_t differ_at = UINT32_MAX;  // count_same: the expected bytes differ here
    std::uint64_t cut_after_ns = 0;        // from the run's start; 0: none
    std::uint64_t signal_after_ns = 0;     // an event raising SIGINT then; 0: none
    std::uint32_t handler_ms = 0;
    // A byte program of FFh^off's byte at `off` just before: the part answers with its status
    // until it is done (the reads are not plain memory then).
    bool programming = false;
    bool small_part = false;  // a 64 KiB part, which the 128 KiB window shows twice
    // The board's serial part (64 KiB, SST 25VF512) behind the controller in read mode instead;
    // `programming` is then a byte program through the controller.
    bool serial = false;
    // Every cell 24h (or flat_byte): a search for 24h 24h 7Eh reads three bytes at each position.
    bool flat = false;
    std::uint8_t flat_byte = 0x24;
    std::uint64_t start_after_ns = 0;  // the run starts this much later (after the program)
};

enum class Reader { kLoop, kRun };
// What the run stands for: read_bytes, count_same, find_bytes of a three-byte text, or
// count_differ over the range's offsets in a scattered order.
enum class RunOp { kRead, kCompare, kFind, kDiffer };

// What the part's cell `a` holds in these runs: no two neighbours alike.
std::uint8_t cell_byte(std::uint32_t a) {
    return static_cast<std::uint8_t>(a * 7 + a / 251);
}

ReadRun run_reads(const RunCase& c, RunOp op, Reader how, bool traced) {
    Scratch s;
    const std::uint32_t part = c.small_part || c.serial ? 0x10000 : 0x20000;
    {
        std::string image(part, '\0');
        for (std::uint32_t a = 0; a < part; ++a)
            image[a] = static_cast<char>(c.flat ? c.flat_byte : cell_byte(a));
        std::ofstream(s.dir / "ati.rom", std::ios::binary) << image;
    }
    std::string machine_text = simtest::kTwoBoards;
    if (c.small_part) machine_text.replace(machine_text.find("sst39sf010"), 10, "sst39vf512");
    if (c.serial) {
        machine_text.replace(machine_text.find("0x5159"), 6, "0x5B60\nstrap = 6");
        machine_text.replace(machine_text.find("sst39sf010"), 10, "sst25vf512");
    }
    auto m = watched_machine(machine_text, s, c.handler_ms);
    if (m == nullptr) return {};
    plat::enable_pointer_access();
    plat::pcibios_write32(1, 0, 0x30, 0xfd000001);  // the ROM BAR decodes
    const plat::Window rom = plat::map_physical(0xfd000000, 0x20000);
    (void)plat::read8(rom, 0);  // the bus has learned the decode
    if (c.programming && c.serial) {
        const plat::Window reg = plat::map_physical(0xfe000000, 0x10000);
        plat::write32(reg, 0x1C0, 0x09000001);  // write enable
        plat::write8(rom, 0, 0);
        plat::write32(reg, 0x1C0, 0x09000000);  // read mode, where a store is a byte program
        plat::write8(rom, c.off, 0);
    } else if (c.programming) {
        plat::write32(plat::map_physical(0xfe000000, 0x100), 0x30, 0x80);  // the write gate
        plat::write8(rom, 0x5555, 0xAA);
        plat::write8(rom, 0x2AAA, 0x55);
        plat::write8(rom, 0x5555, 0xA0);
        plat::write8(rom, c.off, 0);
    }
    m->advance(c.start_after_ns);
    const std::uint64_t t0 = m->now_ns();
    if (c.cut_after_ns != 0) m->set_cut_at_ns(t0 + c.cut_after_ns);
    if (c.signal_after_ns != 0) m->add_event_at_ns(t0 + c.signal_after_ns, [] { raise(SIGINT); });
    const auto held = [&](std::uint32_t a) -> std::uint8_t {
        return a >= 0x20000 ? 0xFF : c.flat ? c.flat_byte : cell_byte(a % part);
    };
    std::vector<std::uint8_t> want(c.n);
    for (std::uint32_t i = 0; i < c.n; ++i) {
        want[i] = held(c.off + i);
        if (c.programming && i == 0) want[i] = 0;
        if (i == c.differ_at) want[i] ^= 0x40;
    }
    // 37 is prime to every case's length: each offset once, in another order.
    std::vector<std::uint32_t> offs(c.n);
    std::vector<std::uint8_t> want_at(c.n);
    for (std::uint32_t i = 0; i < c.n; ++i) {
        offs[i] = c.off + static_cast<std::uint32_t>(std::uint64_t{i} * 37 % c.n);
        want_at[i] = held(offs[i]);
        if (i == c.differ_at) want_at[i] ^= 0x40;
    }
    // The text searched for: what the part holds at differ_at (found there or where it stands
    // before), else at the middle with its last byte changed (its first bytes match here and
    // there, the whole never).
    std::uint8_t text[3];
    const std::uint32_t text_at = c.off + (c.differ_at < c.n ? c.differ_at : c.n / 2);
    for (std::uint32_t i = 0; i < 3; ++i) {
        const std::uint32_t a = text_at + i;
        text[i] = held(a);
    }
    if (c.differ_at >= c.n) text[2] ^= 0x5A;
    std::FILE* f = simtest::scratch_trace();
    if (f == nullptr) return {};
    if (traced) m->set_trace(f);
    ReadRun r;
    r.bytes.assign(c.n, 0);
    try {
        if (how == Reader::kLoop && op == RunOp::kDiffer) {
            for (std::uint32_t i = 0; i < c.n; ++i)
                if (plat::read8(rom, offs[i]) != want_at[i]) ++r.same;
        } else if (op == RunOp::kDiffer) {
            r.same = plat::count_differ(rom, offs.data(), want_at.data(), c.n);
        } else if (how == Reader::kLoop && op == RunOp::kFind) {
            r.same = c.off + c.n;
            for (std::uint32_t p = c.off; p < c.off + c.n; ++p) {
                std::uint32_t i = 0;
                while (i < 3 && plat::read8(rom, p + i) == text[i]) ++i;
                if (i == 3) {
                    r.same = p;
                    break;
                }
            }
        } else if (op == RunOp::kFind) {
            r.same = plat::find_bytes(rom, c.off, c.off + c.n, text, 3);
        } else if (how == Reader::kLoop && op == RunOp::kCompare) {
            while (r.same < c.n && plat::read8(rom, c.off + r.same) == want[r.same]) ++r.same;
        } else if (how == Reader::kLoop) {
            for (std::uint32_t i = 0; i < c.n; ++i) r.bytes[i] = plat::read8(rom, c.off + i);
        } else if (op == RunOp::kCompare) {
            r.same = plat::count_same(rom, c.off, want.data(), c.n);
        } else {
            plat::read_bytes(rom, c.off, r.bytes.data(), c.n);
        }
        r.run.returned = true;
        r.run.end_ns = m->now_ns();
        (void)plat::clock_ticks();  // the next seam call, where a signal still caught is handed
        r.after = plat::read8(rom, c.off);
    } catch (const PowerCut& e) {
        r.run.end_ns = m->now_ns();
        r.run.cut = e.what();
        // What a cut run stored is not compared: the loop stored it byte by byte.
        r.bytes.clear();
        r.same = 0;
    }
    finish(*m, f, &r.run);
    return r;
}

// A run is the loop of byte reads it stands for: the same bytes, the same instants, the same
// trace lines, and a cut or an event falls on the same read; past the window's end the bytes
// read as all ones, as each read would.
TEST(WindowRuns, MakeTheReadsOfThePlainLoopAndMeetEventsAndCutsAtTheirInstant) {
    const RunCase cases[] = {
        {"nothing to read", 0x100, 0},
        {"one byte", 0x100, 1},
        {"many bytes", 0, 0x3000},
        {"across the window's end", 0x1FF00, 0x200},
        {"differs at the first byte", 0x10, 64, 0},
        {"differs in the middle", 0x10, 4096, 1234},
        {"differs at the last byte", 0x10, 4096, 4095},
        {"cut in the middle of a read", 0x40, 4096, UINT32_MAX, 1000 * sim::cost::kMmioRead + 7},
        {"cut as a read ends", 0x40, 4096, UINT32_MAX, 1000 * sim::cost::kMmioRead},
        {"cut after the last read", 0x40, 100, UINT32_MAX, 100 * sim::cost::kMmioRead},
        {"signal in the middle", 0x40, 4096, UINT32_MAX, 0, 777 * sim::cost::kMmioRead + 3},
        {"signal as a read ends", 0x40, 4096, UINT32_MAX, 0, 777 * sim::cost::kMmioRead},
        {"signal whose handler takes 2 ms", 0x40, 4096, UINT32_MAX, 0, 5000, 2},
        {"signal and cut at one instant", 0x40, 4096, 2000, 900 * sim::cost::kMmioRead,
         900 * sim::cost::kMmioRead},
        {"the part busy, then done", 0x40, 200, UINT32_MAX, 0, 0, 0, true},
        {"a part the window shows twice", 0xFF00, 0x200, 0x180, 0, 0, 0, false, true},
        {"the part busy, cut while it is", 0x40, 200, UINT32_MAX, 7 * sim::cost::kMmioRead + 1, 0,
         0, true},
        {"the part busy, signal while it is", 0x40, 200, UINT32_MAX, 0, 5 * sim::cost::kMmioRead, 0,
         true},
        {"a serial part", 0xFF00, 0x200, UINT32_MAX, 0, 0, 0, false, false, true},
        {"a serial part, differs", 0x10, 4096, 1234, 0, 0, 0, false, false, true},
        {"a serial part, cut", 0x40, 4096, UINT32_MAX, 1000 * sim::cost::kMmioRead + 7, 0, 0, false,
         false, true},
        {"a serial part busy, then done", 0x40, 200, UINT32_MAX, 0, 0, 0, true, false, true},
        {"a serial part busy, signal while it is", 0x40, 200, UINT32_MAX, 0,
         5 * sim::cost::kMmioRead, 0, true, false, true},
        {"a flat part, across the window's end", 0x1FF00, 0x200, UINT32_MAX, 0, 0, 0, false, false,
         false, true},
        // The part's end of busy falls on the start of a read in one of these.
        {"the part busy, then done, 100 ns on", 0x40, 200, UINT32_MAX, 0, 0, 0, true, false, false,
         false, 0x24, 100},
        {"the part busy, then done, 200 ns on", 0x40, 200, UINT32_MAX, 0, 0, 0, true, false, false,
         false, 0x24, 200},
        {"the part busy, then done, 300 ns on", 0x40, 200, UINT32_MAX, 0, 0, 0, true, false, false,
         false, 0x24, 300},
        {"the part busy, then done, 400 ns on", 0x40, 200, UINT32_MAX, 0, 0, 0, true, false, false,
         false, 0x24, 400},
        // Its status, 80h and C0h in turn while the byte programs, meets what the cells hold.
        {"a flat part busy, a short run", 0x40, 5, UINT32_MAX, 0, 0, 0, true, false, false, true,
         0x80},
        {"a flat part the window shows twice", 0xFF00, 0x200, UINT32_MAX, 0, 0, 0, false, true,
         false, true},
        {"a flat part, cut", 0x40, 4096, UINT32_MAX, 1000 * sim::cost::kMmioRead + 7, 0, 0, false,
         false, false, true},
        {"a flat part, signal", 0x40, 4096, UINT32_MAX, 0, 776 * sim::cost::kMmioRead + 3, 0, false,
         false, false, true},
    };
    for (const RunCase& c : cases) {
        for (const RunOp op : {RunOp::kRead, RunOp::kCompare, RunOp::kFind, RunOp::kDiffer}) {
            const bool compare = op != RunOp::kRead;
            SCOPED_TRACE(std::string(c.name) + (op == RunOp::kRead      ? ", read_bytes"
                                                : op == RunOp::kCompare ? ", count_same"
                                                : op == RunOp::kFind    ? ", find_bytes"
                                                                        : ", count_differ"));
            const ReadRun loop = run_reads(c, op, Reader::kLoop, true);
            // (A compare with a busy part ends at its first read; a search may find its text
            // before the cut.)
            if (op == RunOp::kRead || op == RunOp::kDiffer ||
                (op == RunOp::kCompare && !c.programming)) {
                EXPECT_EQ(loop.run.cut.empty(), c.cut_after_ns == 0) << loop.run.cut;
            }
            if (!compare && loop.bytes.size() > 2 && !(c.serial && c.programming) && !c.flat) {
                EXPECT_NE(loop.bytes[1], loop.bytes[2]);  // not a blank bus
            }
            if (!compare && c.programming && loop.run.cut.empty()) {
                EXPECT_NE(loop.bytes[0], 0) << "the part's status, not the byte programmed";
                if (!c.flat) {
                    EXPECT_EQ(loop.bytes[199], cell_byte(0x107));
                }
            }
            const ReadRun traced = run_reads(c, op, Reader::kRun, true);
            EXPECT_TRUE(traced.run.trace == loop.run.trace) << "the trace differs";
            EXPECT_EQ(traced, loop) << traced.run << " against " << loop.run;
            const ReadRun untraced = run_reads(c, op, Reader::kRun, false);
            const ReadRun loop_untraced = run_reads(c, op, Reader::kLoop, false);
            EXPECT_EQ(untraced.run.trace, "");
            EXPECT_EQ(untraced, loop_untraced) << untraced.run << " against " << loop_untraced.run;
            if (op == RunOp::kCompare && c.cut_after_ns == 0 && !c.programming) {
                EXPECT_EQ(loop.same, std::min(c.n, c.differ_at));
            }
            if (op == RunOp::kDiffer && c.cut_after_ns == 0 && !c.programming) {
                EXPECT_EQ(loop.same, c.differ_at < c.n ? 1u : 0u);
            }
            if (op == RunOp::kFind && c.cut_after_ns == 0 && !c.programming && c.n >= 3 &&
                c.differ_at <= c.n - 3) {
                EXPECT_LE(loop.same, c.off + c.differ_at) << "the text stands there";
            }
        }
    }
}

// ---- a run of stores --------------------------------------------------------------------------

struct StoreCase {
    const char* name;
    std::uint32_t n;                     // stores at 0, 3, 6... below n
    std::uint64_t cut_after_ns = 0;      // from the run's start; 0: none
    std::uint64_t cut_after_writes = 0;  // bus writes from the run's start; 0: none
    std::uint64_t signal_after_ns = 0;   // an event raising SIGINT then; 0: none
    bool gate_open = true;               // the ROM write gate: closed, the part sees no store
};

// What a run of stores of the ATI board's ROM leaves behind: the wait's account and the cells.
struct StoreRun {
    WaitRun run;
    std::vector<std::uint8_t> cells;
    bool operator==(const StoreRun&) const = default;
};

// The stores reach the cells of a part that writes every plain store, so each shows.
StoreRun run_stores(const StoreCase& c, bool loop, bool traced) {
    constexpr std::uint32_t kPart = 0x20000;
    Scratch s;
    {
        std::string image(kPart, '\0');
        for (std::uint32_t a = 0; a < kPart; ++a) image[a] = static_cast<char>(cell_byte(a));
        std::ofstream(s.dir / "ati.rom", std::ios::binary) << image;
    }
    std::string text = simtest::kTwoBoards;
    const std::string image_key = "image = \"ati.rom\"";
    text.replace(text.find(image_key), image_key.size(),
                 image_key + "\nfaults = { takes_plain_stores = true }");
    auto m = watched_machine(text, s);
    if (m == nullptr) return {};
    plat::enable_pointer_access();
    plat::pcibios_write32(1, 0, 0x30, 0xfd000001);  // the ROM BAR decodes
    if (c.gate_open) plat::write32(plat::map_physical(0xfe000000, 0x100), 0x30, 0x80);
    const plat::Window rom = plat::map_physical(0xfd000000, kPart);
    (void)plat::read8(rom, 0);  // the bus has learned the decode
    std::vector<std::uint8_t> held(c.n);
    for (std::uint32_t i = 0; i < c.n; ++i) held[i] = cell_byte(i);
    const std::uint64_t t0 = m->now_ns();
    if (c.cut_after_ns != 0) m->set_cut_at_ns(t0 + c.cut_after_ns);
    if (c.cut_after_writes != 0) m->set_cut_after_writes(m->write_count() + c.cut_after_writes);
    if (c.signal_after_ns != 0) m->add_event_at_ns(t0 + c.signal_after_ns, [] { raise(SIGINT); });
    std::FILE* f = simtest::scratch_trace();
    if (f == nullptr) return {};
    if (traced) m->set_trace(f);
    StoreRun r;
    try {
        if (loop) {
            for (std::uint32_t i = 0; i < c.n; i += 3) {
                plat::write8(rom, i, static_cast<std::uint8_t>(~held[i]));
                (void)plat::clock_ticks();
            }
        } else {
            plat::store_complements(rom, held.data(), c.n, 3);
        }
        r.run.returned = true;
        r.run.end_ns = m->now_ns();
    } catch (const PowerCut& e) {
        r.run.end_ns = m->now_ns();
        r.run.cut = e.what();
    }
    auto* ati = dynamic_cast<sim::AtiAdapter*>(m->function_at(1, 0, 0));
    if (ati != nullptr && ati->flash() != nullptr)
        for (std::uint32_t a = 0; a < c.n + 3; ++a) r.cells.push_back(ati->flash()->cells.read(a));
    finish(*m, f, &r.run);
    return r;
}

// The run is the loop of stores and tick reads it stands for: the same cells, instants and
// trace lines, and a cut (in time or in writes) or an event falls on the same access.
TEST(WindowRuns, StoreComplementsMakeTheStoresOfThePlainLoopAndMeetEventsAndCuts) {
    constexpr std::uint64_t kRound = sim::cost::kMmioWrite + sim::cost::kTicks;
    const StoreCase cases[] = {
        {"nothing to store", 0},
        {"one store", 1},
        {"many stores", 0x3000},
        {"to the window's end and past it", 0x20010},
        {"the gate closed", 0x300, 0, 0, 0, false},
        {"cut in the middle of a store", 0x3000, 700 * kRound + 3},
        {"cut in the middle of a tick read", 0x3000, 700 * kRound + sim::cost::kMmioWrite + 1},
        {"cut as a round ends", 0x3000, 700 * kRound},
        {"cut at the 500th store", 0x3000, 0, 500},
        {"cut at the first store", 0x3000, 0, 1},
        {"cut at the last store", 0x300, 0, 0x100},
        {"signal in the middle", 0x3000, 0, 0, 777 * kRound + 5},
        {"signal as a round ends", 0x3000, 0, 0, 777 * kRound},
        {"signal and cut at one instant", 0x3000, 900 * kRound, 0, 900 * kRound},
    };
    for (const StoreCase& c : cases) {
        SCOPED_TRACE(c.name);
        const StoreRun loop = run_stores(c, true, true);
        EXPECT_EQ(loop.run.cut.empty(), c.cut_after_ns == 0 && c.cut_after_writes == 0)
            << loop.run.cut;
        // Each store turns its cell over; the cells between keep what they held.
        for (std::uint32_t a = 0; loop.run.returned && a < std::min(c.n, 7u); ++a) {
            const bool stored = a % 3 == 0 && c.gate_open;
            EXPECT_EQ(loop.cells[a],
                      stored ? static_cast<std::uint8_t>(~cell_byte(a)) : cell_byte(a))
                << a;
        }
        const StoreRun traced = run_stores(c, false, true);
        EXPECT_TRUE(traced.run.trace == loop.run.trace) << "the trace differs";
        EXPECT_EQ(traced, loop) << traced.run << " against " << loop.run;
        const StoreRun untraced = run_stores(c, false, false);
        const StoreRun loop_untraced = run_stores(c, true, false);
        EXPECT_EQ(untraced.run.trace, "");
        EXPECT_EQ(untraced, loop_untraced) << untraced.run << " against " << loop_untraced.run;
    }
}

// A signal caught between two accesses is handed to the program before the next one acts, also
// when that access is one the bus serves from what it learned of the decode.
TEST_F(Bus, ACaughtSignalIsHandedOverBeforeTheNextAccessActs) {
    const plat::Window w = plat::map_physical(0xfe000000, 0x10000);  // the ATI registers
    struct Case {
        const char* name;
        void (*access)(plat::Window);
    };
    const Case cases[] = {
        {"in8 of 61h", [](plat::Window) { plat::in8(0x61); }},
        {"in8", [](plat::Window) { plat::in8(0xC000); }},
        {"in16", [](plat::Window) { plat::in16(0xC000); }},
        {"in32", [](plat::Window) { plat::in32(0xC000); }},
        {"out8", [](plat::Window) { plat::out8(0xC000, 1); }},
        {"out16", [](plat::Window) { plat::out16(0xC000, 1); }},
        {"out32", [](plat::Window) { plat::out32(0xC000, 1); }},
        {"read8", [](plat::Window x) { plat::read8(x, 0x40); }},
        {"read16", [](plat::Window x) { plat::read16(x, 0x40); }},
        {"read32", [](plat::Window x) { plat::read32(x, 0x40); }},
        {"write8", [](plat::Window x) { plat::write8(x, 0x40, 1); }},
        {"write16", [](plat::Window x) { plat::write16(x, 0x40, 1); }},
        {"write32", [](plat::Window x) { plat::write32(x, 0x40, 1); }},
    };
    plat::on_signal(note_signal);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.access(w);  // the bus learns the decode: the next one is served from it
        handed_at = UINT64_MAX;
        const std::uint64_t t0 = m->now_ns();
        raise(SIGINT);
        c.access(w);
        EXPECT_EQ(handed_at, t0);
        EXPECT_GT(m->now_ns(), t0);
    }
    plat::on_signal(nullptr);
}

}  // namespace
