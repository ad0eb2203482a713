// The program's adapter set-up on the Linux backend, against a made-up sysfs tree and a plain file
// standing for physical memory: a configuration read that fails, a register base that was never
// assigned or names I/O space, and a frame buffer without an address are refused before anything
// is written; a sound board is set up with its stores inside its own apertures only.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "ati/aticmd.h"
#include "fake_machine.h"
#include "hvtypes.h"
#include "nv/nv_pci.h"
#include "platform/platform.h"

namespace {

constexpr std::uint32_t kRegs = 0x40000;  // 64 KiB register aperture
constexpr std::uint32_t kFb = 0x100000;   // 1 MiB frame buffer, where the ROM is moved to
constexpr std::size_t kMemSize = 0x200000;
const char* const kAti = "0000:01:00.0";

// A board as firmware leaves it: ROM BAR unassigned (the kernel sized it), I/O at C000h.
fake::Header ati_board() {
    fake::Header h;
    h.bar[0] = kFb;
    h.bar[1] = 0xC001;
    h.bar[2] = kRegs;
    return h;
}

const std::vector<fake::Resource> kAtiResources = {{kFb, 0x100000, fake::kMem},
                                                   {0xC000, 0x100, fake::kIo},
                                                   {kRegs, 0x10000, fake::kMem},
                                                   {},
                                                   {},
                                                   {},
                                                   {0, 0x20000, fake::kMem}};

ASICINFO family() {
    ASICINFO a;
    std::memset(&a, 0, sizeof a);
    std::memcpy(a.ref, "asic", 4);
    a.flreg = 0xFFFF;
    return a;
}

// The bytes of physical memory that may differ after the run: none, or the register aperture.
bool only_registers_changed(const std::string& before, const std::string& after) {
    if (before.size() != after.size()) return false;
    return before.compare(0, kRegs, after, 0, kRegs) == 0 &&
           before.compare(kRegs + 0x10000, std::string::npos, after, kRegs + 0x10000) == 0;
}

TEST(LinuxSetupAccess, SoundBoardStoresOnlyIntoItsRegisters) {
    fake::Machine m;
    m.add(kAti, ati_board(), kAtiResources);
    m.memory(kMemSize);
    m.poke(kFb, "\x55\xAA\x40");  // the ROM, once it answers where the frame buffer was
    const std::string config = m.config(kAti);
    const std::string memory = m.memory_bytes();
    ASICINFO info = family();
    plat::Window reg, rom;
    testing::internal::CaptureStderr();
    ASSERT_EQ(SetupAccess(1, 0, &info, &reg, &rom, 2), nullptr);
    EXPECT_EQ(plat::read8(rom, 0), 0x55);
    EXPECT_EQ(plat::read8(rom, 1), 0xAA);
    EXPECT_EQ(SetupAccess(0, 0, nullptr, nullptr, nullptr, 0), nullptr);
    testing::internal::GetCapturedStderr();  // the notes on the windows past the apertures
    EXPECT_EQ(m.config(kAti), config);
    const std::string after = m.memory_bytes();
    EXPECT_TRUE(only_registers_changed(memory, after));
    EXPECT_NE(after.compare(kRegs + 0x198, 12, memory, kRegs + 0x198, 12), 0)
        << "the pad registers were written";
}

TEST(LinuxSetupAccess, UnusableConfigurationIsRefusedBeforeAnyWrite) {
    struct Case {
        const char* what;
        fake::Header board;
        const char* text;
    };
    auto with = [](auto change) {
        fake::Header h = ati_board();
        change(h);
        return h;
    };
    const Case cases[] = {
        {"ROM BAR read fails", with([](fake::Header& h) { h.length = 0x30; }),
         "PCI config read error"},
        {"register BAR read fails", with([](fake::Header& h) { h.length = 0x18; }),
         "PCI config read error"},
        {"register BAR unassigned", with([](fake::Header& h) { h.bar[2] = 0; }),
         "Reg base not assigned"},
        {"register BAR is an I/O BAR", with([](fake::Header& h) { h.bar[2] = 0xC101; }),
         "Reg base is I/O space"},
        {"no frame buffer to move the ROM to", with([](fake::Header& h) { h.bar[0] = 0; }),
         "Rom mapping error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fake::Machine m;
        m.add(kAti, c.board, kAtiResources);
        m.memory(kMemSize);
        const std::string config = m.config(kAti);
        const std::string memory = m.memory_bytes();
        ASICINFO info = family();
        plat::Window reg, rom;
        testing::internal::CaptureStderr();
        const char* err = SetupAccess(1, 0, &info, &reg, &rom, 2);
        // The strap probe does not map what the set-up refused either: no strap, parallel.
        const int kind = CheckParSer(1, 0);
        testing::internal::GetCapturedStderr();
        ASSERT_NE(err, nullptr);
        EXPECT_STREQ(err, c.text);
        EXPECT_EQ(kind, 1);
        EXPECT_EQ(m.config(kAti), config);
        EXPECT_TRUE(m.memory_bytes() == memory) << "physical memory was written";
        EXPECT_EQ(SetupAccess(0, 0, nullptr, nullptr, nullptr, 0), nullptr);  // idle
        EXPECT_EQ(m.config(kAti), config);
    }
}

TEST(LinuxMapNV, BaseThatCannotBeMappedIsRefusedAndTheCommandPutBack) {
    struct Case {
        const char* what;
        std::uint32_t bar;
        std::size_t length;
        std::uint16_t command;
        bool maps;
        const char* out;
    };
    const char* const cannot = "Cannot map NV43(GeForce 6600) with PCI ID=0x141.\n";
    const Case cases[] = {
        {"sound", kFb, 256, 0x0003, true, "NV PCI base address: 0x00100000.\n"},
        {"memory decoding was off", kFb, 256, 0x0000, true, "NV PCI base address: 0x00100000.\n"},
        {"base read fails", kFb, 0x10, 0x0000, false, "Reading PCI config lsw failed\n"},
        {"base unassigned", 0, 256, 0x0000, false, "NV PCI base address not assigned.\n"},
        {"base is an I/O BAR", 0xC001, 256, 0x0000, false, "NV PCI base address is an I/O port.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fake::Machine m;
        fake::Header h;
        h.vendor = 0x10DE;
        h.device = 0x0141;
        h.command = c.command;
        h.bar[0] = c.bar;
        h.length = c.length;
        m.add("0000:02:00.0", h, {{kFb, 0x100000, fake::kMem}});
        m.memory(kMemSize);
        const std::string config = m.config("0000:02:00.0");
        const std::string memory = m.memory_bytes();
        WORD chip = 0;
        short row = -1;
        nIndex = 0;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const TX_NVBOOL r = mapNV(&chip, &row);
        testing::internal::GetCapturedStderr();
        const std::string out = testing::internal::GetCapturedStdout();
        std::string after = m.memory_bytes();
        if (c.maps) {
            EXPECT_EQ(r, NVBOOL_True);
            EXPECT_EQ(out, c.out);
            EXPECT_EQ(chip, 0x0141);
            // The engine-enable bit, in the aperture and nowhere else.
            EXPECT_EQ(static_cast<std::uint8_t>(after[kFb + 0x202]),
                      fake::Machine::pattern(kFb + 0x202) | 0x10);
            after[kFb + 0x202] = static_cast<char>(fake::Machine::pattern(kFb + 0x202));
            EXPECT_TRUE(after == memory);
            EXPECT_EQ(m.config("0000:02:00.0")[4], static_cast<char>(c.command | 2));
            continue;
        }
        EXPECT_EQ(r, NVBOOL_False);
        EXPECT_EQ(out, std::string(c.out) + cannot);
        EXPECT_TRUE(after == memory) << "physical memory was written";
        EXPECT_EQ(m.config("0000:02:00.0"), config);
    }
}

}  // namespace
