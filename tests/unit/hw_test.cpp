// The hardware layer on the simulated PC: configuration primitives of both engines, windows,
// the port-timed wait and the speaker signals.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "hw/dpmi.h"
#include "hw/pcilib.h"
#include "hw/release.h"
#include "hw/timing.h"
#include "nv/nv_pci.h"
#include "sim/machine.h"

namespace {

const char* kMachine = R"(
[[device]]
type = "ati"
bus = 1
device = 0
device_id = 0x5159
link = "agp"
command = 0x0003
bars = { fb = 0xd0000000, io = 0xc000, regs = 0xfe000000, rom = 0x0 }
registers = { 0x0040 = 0x12345678, 0x1FFFC = 0xCAFEF00D }
bar_sizes = { regs = 0x20000 }

[[device]]
type = "nv"
bus = 2
device = 0
device_id = 0x0141
link = "pcie"
bars = { regs = 0xf0000000 }
)";

class OnMachine : public testing::Test {
  protected:
    void SetUp() override {
        std::string err;
        machine = sim::load_machine_text(text(), "/tmp", "hw.toml", &err);
        ASSERT_NE(machine, nullptr) << err;
        sim::install(machine.get());
        plat::enable_pointer_access();
    }
    void TearDown() override {
        plat::disable_pointer_access();
        sim::install(nullptr);
    }
    virtual std::string text() const { return kMachine; }
    std::unique_ptr<sim::Machine> machine;
};

constexpr unsigned kAtiDn = 0 << 3;

TEST_F(OnMachine, AtiPrimitivesAlignAndReportEmptySlots) {
    EXPECT_EQ(PCI_rw(1, kAtiDn, 0), 0x1002);
    EXPECT_EQ(PCI_rw(1, kAtiDn, 3), 0x5159);  // odd index: the word at 2
    EXPECT_EQ(PCI_rd(1, kAtiDn, 0), 0x51591002u);
    EXPECT_EQ(PCI_rd(1, kAtiDn, 0x3F), PCI_rd(1, kAtiDn, 0x3C));
    EXPECT_EQ(PCI_rd(1, kAtiDn, 0x03), 0x51591002u);
    EXPECT_EQ(PCI_rb(1, kAtiDn, 0x0B), 0x03);
    // An empty slot: all ones, which never matches a configured vendor.
    EXPECT_EQ(PCI_rw(5, 0, 0), 0xFFFF);
    EXPECT_EQ(PCI_rb(5, 0, 0), 0xFF);
    EXPECT_EQ(PCI_rd(5, 0, 0), 0xFFFFFFFFu);
    // Writes align the same way: a dword at 13h lands in the BAR at 10h.
    PCI_wd(1, kAtiDn, 0x13, 0xFFFFFFFF);
    EXPECT_NE(PCI_rd(1, kAtiDn, 0x10), 0xFFFFFFFFu);  // size mask, not all ones
    PCI_wd(1, kAtiDn, 0x10, 0xd0000000);
    EXPECT_EQ(PCI_rd(1, kAtiDn, 0x10) & 0xFFFFFFF0u, 0xd0000000u);
    PCI_ww(1, kAtiDn, 0x05, 0x0002);  // the command word at 4
    EXPECT_EQ(PCI_rw(1, kAtiDn, 4) & 3, 2);
    PCI_wb(1, kAtiDn, 0x04, 0x03);
    EXPECT_EQ(PCI_rw(1, kAtiDn, 4) & 3, 3);
}

TEST_F(OnMachine, NvPrimitives) {
    WORD bdf = 0xAAAA, type = 0xBBBB;
    nIndex = 0;
    ASSERT_EQ(get_pci_busDeviceNo(0x10DE, 0x0141, &bdf, &type), 1);
    EXPECT_EQ(bdf, 0x0200);
    EXPECT_EQ(type, 0x0141);
    // A single adapter has no second instance; the outputs stay untouched.
    nIndex = 1;
    bdf = 0xAAAA;
    type = 0xBBBB;
    EXPECT_EQ(get_pci_busDeviceNo(0x10DE, 0x0141, &bdf, &type), 0);
    EXPECT_EQ(bdf, 0xAAAA);
    EXPECT_EQ(type, 0xBBBB);
    nIndex = 0;
    EXPECT_EQ(get_pci_busDeviceNo(0x10DE, 0x0040, &bdf, &type), 0);

    EXPECT_EQ(PCI_read_config_reg(0x0200, 0), 0x014110DE);
    // Register 1: status in the high half, command in the low half. Writing it back changes only
    // the command register.
    int r1 = PCI_read_config_reg(0x0200, 1);
    PCI_write_config_word(0x0200, 1, static_cast<DWORD>(r1) | 0xFFFF0002u);
    int after = PCI_read_config_reg(0x0200, 1);
    EXPECT_EQ(static_cast<DWORD>(after) >> 16, static_cast<DWORD>(r1) >> 16);
    EXPECT_EQ(after & 0x2, 0x2);
    EXPECT_EQ(PCI_read_config_reg(0x0200, 4) & ~0xFu, 0xf0000000u);
}

TEST_F(OnMachine, RomMapSeesTheApertureAndNothingPastIt) {
    plat::Window w = RomMap(0xfe000000);
    ASSERT_TRUE(w.valid());
    EXPECT_EQ(plat::read32(w, 0x40), 0x12345678u);
    EXPECT_EQ(plat::read8(w, 0x41), 0x56);
    EXPECT_EQ(plat::read32(w, 0x1FFFC), 0xCAFEF00Du);
    EXPECT_EQ(plat::read8(w, 0x20000), 0xFF);  // outside the 128 KiB window
    plat::write32(w, 0x40, 0x0BADBEEF);
    EXPECT_EQ(plat::read32(w, 0x40), 0x0BADBEEFu);
    EXPECT_EQ(RomUnmap(w), 1);
}

class RefusedMachine : public OnMachine {
    std::string text() const override {
        return std::string(kMachine).replace(std::string(kMachine).find("bar_sizes"), 0,
                                             "refuse_map = [\"regs\"]\n");
    }
};

TEST_F(RefusedMachine, RefusedMappings) {
    EXPECT_FALSE(RomMap(0xfe000000).valid());
    testing::internal::CaptureStdout();
    plat::Window w = mmap(0xfe000000, 0x2000000, 0, 0, 0, 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "mapping physical address failed\n");
    EXPECT_FALSE(w.valid());
}

TEST_F(OnMachine, Wait15MicrosecNeverReturnsEarly) {
    for (std::uint32_t n : {0u, 1u, 3u, 66u, 6667u}) {
        SCOPED_TRACE(n);
        // Started right after a toggle, the wait sees the next toggle and n more: even a wait
        // of 0 lasts a whole period.
        wait15microsec(0);
        std::uint64_t t0 = machine->now_ns();
        wait15microsec(n);
        std::uint64_t took = machine->now_ns() - t0;
        EXPECT_GE(took, n * 15000ull);
        EXPECT_GE(took + 2000, (n + 1) * sim::kRefreshToggleNs);
        // ...and does not overshoot by more than one toggle period and a port read.
        EXPECT_LE(took, (n + 1) * sim::kRefreshToggleNs + 2000);
    }
}

TEST_F(OnMachine, SpeakerSignals) {
    struct Case {
        const char* name;
        void (*signal)();
        int tones;
        std::uint64_t tone_ms;
        std::uint64_t gap_ms;
    };
    const Case cases[] = {
        {"no beeps", [] { multibeep_err(0, 10, 300); }, 0, 0, 0},
        {"three error beeps", [] { multibeep_err(3, 10, 300); }, 3, 10, 300},
        {"two error beeps", [] { multibeep_err(2, 10, 300); }, 2, 10, 300},
        {"success beep", [] { beep(10); }, 1, 10, 0},
        {"progress beep", [] { beep_progress(60); }, 1, 60, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        std::uint64_t t0 = machine->now_ns();
        c.signal();
        const auto& log = machine->speaker_log();
        ASSERT_EQ(static_cast<int>(log.size()), c.tones);
        for (std::size_t i = 0; i < log.size(); ++i) {
            EXPECT_EQ(log[i].hz, 4000u);
            EXPECT_FALSE(log[i].sounding);
            EXPECT_EQ(log[i].stop_ns - log[i].start_ns, c.tone_ms * 1000000);
            if (i > 0) {
                EXPECT_EQ(log[i].start_ns - log[i - 1].stop_ns, c.gap_ms * 1000000);
            }
        }
        // The wait after the last tone is part of the signal too.
        EXPECT_EQ(machine->now_ns() - t0, c.tones * (c.tone_ms + c.gap_ms) * 1000000);
    }
}

// The undo list: released() takes off the action it names and only that one, and what is left
// runs newest first, each once.
std::string undone;
TEST(UndoList, ReleasedTakesOffTheNamedActionOnly) {
    undone.clear();
    release_on_exit([] { undone += 'a'; });
    const ReleaseFn b = [] { undone += 'b'; };
    release_on_exit(b);
    release_on_exit([] { undone += 'c'; });
    released(b);
    release_all();
    release_all();
    EXPECT_EQ(undone, "ca");
}

}  // namespace
