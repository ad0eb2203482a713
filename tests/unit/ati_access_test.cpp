// ATI adapter discovery and register access on simulated boards: which adapters enter the table
// and with which family, the probes, set-up and teardown with everything they must put back, the
// ROM move, the write gate and the serial ROM sizes.
#include <gtest/gtest.h>

#include <string>

#include "ati_bench.h"
#include "hw/pcilib.h"

namespace {

using atitest::Bench;
using atitest::board;

// Built from the default spec. Tests that put it in a board's flash read its first two bytes, 55h
// AAh, through the ROM window to prove that the window reaches the flash.
imagebuild::Bytes valid_image() {
    return imagebuild::ati_image(imagebuild::AtiImageSpec{});
}

// FindAdapter reports through globals: na counts the entries, and bus, dev and asictype run in
// parallel under one index. Each case starts a fresh Bench, so nothing found on one machine
// carries over to the next.
TEST(AtiDiscovery, OnlyConfiguredBoardsOfTheMakerOnTheLowBusesEnter) {
    struct Case {
        const char* name;
        std::string machine;
        int found;  // -1: not in the table, else its bus
    };
    // Shares device id 5159h with the eligible board, so its vendor id has to keep it out. It also
    // fills function 0 in the function 1 case: the slot is occupied there, yet the ATI board
    // behind it must stay unseen.
    const std::string vga_pci =
        "\n[[device]]\ntype = \"pci\"\nbus = 1\ndevice = 0\nvendor_id = 0x1234\n"
        "device_id = 0x5159\nclass = 0x030000\n";
    // Bus 7 device 31 and bus 8 bracket the scan: the first must enter, the second must not,
    // though both boards match the configured family.
    const Case cases[] = {
        {"eligible", board(1), 1},
        {"last slot scanned, bus 7 device 31", board(7, "", nullptr, 0x5159, 31), 7},
        {"another vendor with the same device id", vga_pci, -1},
        {"device id of no family", board(1, "", nullptr, 0x7000), -1},
        {"another subsystem vendor id", board(1, "subsystem_vendor_id = 0x1002\n"), -1},
        {"bus 8", board(8), -1},
        {"function 1 is never scanned",
         vga_pci + "\n[[device]]\ntype = \"ati\"\nbus = 1\ndevice = 0\nfunction = 1\n"
                   "device_id = 0x5159\n",
         -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bench b;
        ASSERT_TRUE(b.start(c.machine));
        FindAdapter();
        if (c.found < 0) {
            EXPECT_EQ(na, 0);
            continue;
        }
        ASSERT_EQ(na, 1);
        EXPECT_EQ(bus[0], c.found);
        // The default configuration defines one family, so a match has to be index 0.
        EXPECT_EQ(asictype[0], 0);
    }
}

// The strap decides whether a board is parallel or serial, and FindAdapter then takes the first
// family line of that kind whose masked device id matches. Without one the adapter still enters
// the table, with asictype equal to nasic.
TEST(AtiDiscovery, FamilyIsTheFirstOfTheBoardsFlashKind) {
    struct Case {
        const char* name;
        const char* cfg;
        int strap;
        int asictype;  // index, or the family count for "none"
    };
    // An expected 1 has two meanings here. In the first case two families are loaded and 1 is the
    // second of them; in the last only one is loaded, so 1 equals nasic and means none. In the
    // third case 5159h AND FFF0h is 5150h, so the looser line wins over the exact one after it.
    const Case cases[] = {
        {"parallel strap skips a serial family", "asic_sf 5159 FFFF S\nasic 5159 FFFF P\n", 4, 1},
        {"serial strap takes the serial family", "asic 5159 FFFF P\nasic_sf 5159 FFFF S\n", 10, 1},
        {"first matching family in file order", "asic 5150 FFF0 A\nasic 5159 FFFF B\n", 8, 0},
        {"keyword case does not matter", "ASIC_SF 5159 FFFF S\nAsic 5159 FFFF P\n", 7, 0},
        {"no-ROM strap counts as parallel", "asic_sf 5159 FFFF S\nasic 5159 FFFF P\n", 13, 1},
        {"no family of its kind", "asic_sf 5159 FFFF S\n", 4, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bench b;
        // Every family line needs its presence fields; the tests give none.
        std::string cfg;
        // Turns "asic 5159 FFFF P" into "asic 5159 FFFF P FFFF 0 0", line by line. Each cfg text
        // must end in a newline: otherwise find gives npos, npos + 1 wraps to 0 and rest never
        // gets shorter.
        for (std::string rest = c.cfg; !rest.empty();) {
            std::size_t nl = rest.find('\n');
            cfg += rest.substr(0, nl) + " FFFF 0 0\n";
            rest = rest.substr(nl + 1);
        }
        cfg += "rom B5BF X 20000 0\n";
        ASSERT_TRUE(b.start(board(1, "strap = " + std::to_string(c.strap) + "\n"), cfg));
        FindAdapter();
        ASSERT_EQ(na, 1);
        EXPECT_EQ(asictype[0], c.asictype);
        // rtype is a global left behind by the scan, 1 for a parallel board and 0 for a serial
        // one. It must be right even when no family matched.
        EXPECT_EQ(rtype, StrapIsParallel(c.strap));
        // nasic is one past the last valid index, so AdapterFamily must give null here instead of
        // a record beyond the loaded ones.
        if (c.asictype == nasic) {
            EXPECT_EQ(AdapterFamily(0), nullptr);
        }
    }
}

TEST(AtiDiscovery, TableStopsAtThirtyTwoAdapters) {
    std::string machine;
    for (unsigned d = 0; d < 32; ++d)
        machine += board(1, "bar_sizes = { fb = 0x100000 }\n", nullptr, 0x5159, d);
    // The thirty-third board would be eligible on its own; the limit of the table alone keeps it
    // out.
    machine += board(2, "bar_sizes = { fb = 0x100000 }\n");
    Bench b;
    ASSERT_TRUE(b.start(machine));
    FindAdapter();
    ASSERT_EQ(na, 32);
    EXPECT_EQ(bus[31], 1);
    // dev holds the device number shifted left by three, with the function in the low bits: device
    // 31 is stored as F8h. SetupAccess takes the value in this form.
    EXPECT_EQ(dev[31], 31 << 3);
}

TEST(AtiProbes, StrapIsReadWithMemoryDecodingOnAndTheCommandPutBack) {
    struct Case {
        std::uint16_t command;
        int strap;
        int rtype;
    };
    // Strap 8 is parallel: a probe that forgot to turn decoding on would read all ones, strap 15,
    // a serial strap.
    const Case cases[] = {{0x0000, 8, 1}, {0x0001, 8, 1}, {0x0003, 10, 0}, {0x0000, 14, 1}};
    // Bit 1 of the command register is memory decoding. It starts clear in three of the cases and
    // set in the one with 0003h, so a probe that simply cleared or set it at the end would fail
    // one of them.
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "command " << c.command << " strap " << c.strap);
        Bench b;
        char extra[96];
        std::snprintf(extra, sizeof extra, "command = 0x%04X\nstrap = %d\n", c.command, c.strap);
        ASSERT_TRUE(b.start(board(1, extra)));
        EXPECT_EQ(CheckParSer(1, 0), c.rtype);
        EXPECT_EQ(rtype, c.rtype);
        // A 32-bit read at 04h returns the status register in its upper half, hence the mask.
        EXPECT_EQ(b.cfg32(1, 0x04) & 0xFFFF, c.command);
    }
}

TEST(AtiProbes, BoardWithoutRegisterWindowCountsAsParallel) {
    Bench b;
    // Strap 10 is serial and would give 0 if it could be read, so the 1 expected below has to come
    // from the fallback for a refused mapping.
    ASSERT_TRUE(b.start(board(1, "strap = 10\nrefuse_map = [\"regs\"]\n")));
    EXPECT_EQ(CheckParSer(1, 0), 1);
}

TEST(AtiProbes, BootDisplayAndChipIdentification) {
    struct Case {
        const char* extra;
        int active;
    };
    // A boot display needs I/O decoding (bit 0), memory decoding (bit 1) and the VGA class
    // together; each of the other cases lacks exactly one of them.
    const Case cases[] = {
        {"command = 0x0003\n", 1},
        {"command = 0x0002\n", 0},
        {"command = 0x0001\n", 0},
        {"command = 0x0003\nclass = 0x038000\n", 0},  // a display controller, not VGA
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.extra);
        Bench b;
        ASSERT_TRUE(b.start(board(1, c.extra, nullptr, 0x5157)));
        EXPECT_EQ(find_active_device(1, 0), c.active);
        // The global device_id is set even when the answer is 0. 5157h differs from the bench's
        // default id, so it must have been read from this board.
        EXPECT_EQ(device_id, 0x5157);
    }
    Bench b;
    // Revision 2Ah splits into version 2 (upper nibble) and minor Ah (lower nibble). Register E0h
    // is all ones except bits 16 to 19, so a field cut from it reads 0 only if it lies within
    // those bits.
    ASSERT_TRUE(b.start(board(1,
                              "command = 0x0003\nrevision = 0x2A\nprivate_id = 5\n"
                              "registers = { 0xE0 = 0xFFF0FFFF }\n",
                              nullptr, 0x514C)));
    read_hwchipid(1, 0);
    EXPECT_EQ(chip_type, 0x514C);
    EXPECT_EQ(chip_version, 2);
    EXPECT_EQ(chip_minor, 0xA);
    EXPECT_EQ(chip_privateid, 5);
    EXPECT_EQ(chip_foundary, 0);

    // An I/O base that failed to read names no port: the private id reads as from a port that
    // nothing decodes.
    Bench failed;
    ASSERT_TRUE(
        failed.start(board(1, "private_id = 0\nconfig_read_fails = [0x14]\n", nullptr, 0x514C)));
    // The board's real private id is 0, so Fh below shows that its port was not reached: four bits
    // of an all-ones read. The chip type does not depend on the I/O base and is still found.
    read_hwchipid(1, 0);
    EXPECT_EQ(chip_type, 0x514C);
    EXPECT_EQ(chip_privateid, 0xF);
}

// A family whose init entries cover the three teardown kinds: restored (and2 != 0), left as set
// (and2 = 0), and written without reading (and = 0); one end entry.
const char* kSequences =
    "asic 5159 FFFF RV100 FFFF 0 0\n"
    "init_reg 40 FFFF0000 1234 FF00FF00 00AA00AA\n"
    "init_reg 44 0 5A5A5A5A 0 0\n"
    "init_reg 48 0 77 FFFFFFFF 0\n"
    "end_reg 4C FFFFFF00 C3\n"
    "rom B5BF SST39SF010 20000 0\n";

// One function does both jobs: SetupAccess with an adapter opens it and remembers what it changed,
// and the call with null pointers and flag 0 undoes that from memory. The test checks the board's
// own registers after each half.
TEST(AtiSetupAccess, SetUpThenTearDownPutsEverythingBack) {
    struct Case {
        const char* name;
        std::string bars;
        bool moves;
    };
    const Case cases[] = {
        {"ROM BAR unassigned: the ROM is moved",
         "bars = { fb = 0xd0000000, io = 0xc000, regs = 0xfe000000, rom = 0x0 }\n", true},
        {"ROM answers at its own address",
         "bars = { fb = 0xd0000000, io = 0xc000, regs = 0xfe000000, rom = 0xfd000000 }\n", false},
        {"ROM BAR's power-on address not routed",
         "bars = { fb = 0xd0000000, io = 0xc000, regs = 0xfe000000, rom = 0xfd000000 }\n"
         "rom_at_power_on = false\n",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bench b;
        b.image("a.rom", valid_image());
        ASSERT_TRUE(b.start(board(1,
                                  c.bars + "command = 0x0001\nregisters = { 0x40 = 0x89ABCDEF, "
                                           "0x44 = 0x11111111, 0x48 = 0x22222222, 0x4C = "
                                           "0x33333333, 0x1C0 = 0xFF123456, 0x19C = 0xFFFFFFFF, "
                                           "0x1A0 = 0x00080001, 0x198 = 0x12345678 }\n",
                                  "a.rom"),
                            kSequences));
        // Taken before FindAdapter, so that a change left behind by the scan would also show up
        // after the teardown.
        const std::uint32_t bar10 = b.cfg32(1, 0x10);
        const std::uint32_t bar30 = b.cfg32(1, 0x30);
        FindAdapter();
        ASSERT_EQ(na, 1);
        plat::Window reg, rom;
        ASSERT_EQ(SetupAccess(bus[0], dev[0], AdapterFamily(0), &reg, &rom, 2), nullptr);
        EXPECT_EQ(plat::read8(rom, 0), 0x55);
        EXPECT_EQ(plat::read8(rom, 1), 0xAA);
        // A window that reached nothing would read all ones and give Fh here, so the 0 also shows
        // that reg is live.
        EXPECT_EQ(plat::read32(reg, 0xE4) >> 20 & 0xF, 0u);
        // When the ROM has no usable address of its own, the frame buffer BAR goes to 80000000h
        // and the ROM takes over the start of the range it gave up: D0000000h, plus bit 0, the ROM
        // enable, gives D0000001h.
        if (c.moves) {
            EXPECT_EQ(b.cfg32(1, 0x10), 0x80000000u);
            EXPECT_EQ(b.cfg32(1, 0x30), (bar10 & 0xFFFE0000u) | 1u);
        } else {
            EXPECT_EQ(b.cfg32(1, 0x10), bar10);
            EXPECT_EQ(b.cfg32(1, 0x30), bar30 | 1u);
        }
        // The board starts at 0001h, I/O only; the windows need memory decoding as well, so bit 1
        // is added.
        EXPECT_EQ(b.cfg32(1, 0x04) & 0xFFFF, 0x0003u);
        // Serial-ROM and pad registers; the init entries.
        EXPECT_EQ(b.reg(1, 0x1C0), 0x08123456u);
        // This value and the next two fit keeping bits 19 to 21 and clearing the rest: 12345678h
        // AND 00380000h is 00300000h.
        EXPECT_EQ(b.reg(1, 0x19C), 0x00380000u);
        EXPECT_EQ(b.reg(1, 0x1A0), 0x00080000u);
        EXPECT_EQ(b.reg(1, 0x198), 0x00300000u);
        // (old AND and) OR or: 89ABCDEFh AND FFFF0000h is 89AB0000h, and OR 1234h gives 89AB1234h.
        EXPECT_EQ(b.reg(1, 0x40), 0x89AB1234u);
        EXPECT_EQ(b.reg(1, 0x44), 0x5A5A5A5Au);
        EXPECT_EQ(b.reg(1, 0x48), 0x77u);
        // The value from before the init write is kept in the family record itself; the teardown
        // works from it.
        EXPECT_EQ(asicinfo[0].initval[0], 0x89ABCDEFu);

        ASSERT_EQ(SetupAccess(0, 0, nullptr, nullptr, nullptr, 0), nullptr);
        EXPECT_EQ(b.cfg32(1, 0x10), bar10);
        EXPECT_EQ(b.cfg32(1, 0x30), bar30);
        EXPECT_EQ(b.cfg32(1, 0x04) & 0xFFFF, 0x0001u);
        // 89ABCDEFh AND FF00FF00h is 8900CD00h, and OR 00AA00AAh gives 89AACDAAh. Working from the
        // current 89AB1234h would give 89AA12AAh instead.
        EXPECT_EQ(b.reg(1, 0x40), 0x89AACDAAu);  // (saved AND and2) OR or2
        EXPECT_EQ(b.reg(1, 0x44), 0x5A5A5A5Au);  // and2 0: left as set
        EXPECT_EQ(b.reg(1, 0x48), 0x22222222u);  // restored even though set without reading
        EXPECT_EQ(b.reg(1, 0x4C), 0x333333C3u);
        // The released windows no longer reach the board.
        EXPECT_EQ(plat::read32(reg, 0x40), 0xFFFFFFFFu);
    }
}

TEST(AtiSetupAccess, FailuresLeaveTheModuleIdleAndTheBoardAsFound) {
    struct Case {
        const char* name;
        std::string extra;
        const char* cfg;
        DWORD flag;
        const char* error;  // nullptr: set-up succeeds
    };
    // The last three fields are register, mask and value. The board answers 1142h at 100h, and
    // 1142h AND FFh is 42h, so the test passes only if the mask is applied.
    const char* presence = "asic 5159 FFFF RV100 100 FF 42\nrom B5BF SST39SF010 20000 0\n";
    const std::string present = "presence_reg = 0x100\npresence_value = 0x1142\n";
    // Flag 1 makes a failed presence test fatal, while flag 2 goes on regardless. A presence
    // register of FFFFh, as in the default configuration, means that there is nothing to test.
    const Case cases[] = {
        {"register window refused", "refuse_map = [\"regs\"]\n", atitest::kCfg5159, 2,
         "Reg mapping error"},
        {"ROM window refused", "refuse_map = [\"rom\"]\n", atitest::kCfg5159, 2,
         "Rom mapping error"},
        {"presence test failing, flag 1", present + "presence_fails = true\n", presence, 1,
         "Flash not detected"},
        {"presence test failing, flag 2", present + "presence_fails = true\n", presence, 2,
         nullptr},
        {"presence test passing, flag 1", present, presence, 1, nullptr},
        {"no presence register configured, flag 1", "presence_fails = true\n", atitest::kCfg5159, 1,
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bench b;
        b.image("a.rom", valid_image());
        ASSERT_TRUE(b.start(board(1, "command = 0x0001\n" + c.extra, "a.rom"), c.cfg));
        const std::uint32_t before[3] = {b.cfg32(1, 0x04), b.cfg32(1, 0x10), b.cfg32(1, 0x30)};
        FindAdapter();
        plat::Window reg, rom;
        const char* r = SetupAccess(bus[0], dev[0], AdapterFamily(0), &reg, &rom, c.flag);
        if (c.error == nullptr) {
            ASSERT_EQ(r, nullptr);
            EXPECT_EQ(plat::read8(rom, 0), 0x55);
            SetupAccess(0, 0, nullptr, nullptr, nullptr, 0);
        } else {
            // No teardown follows a failure: SetupAccess must already have undone its own changes,
            // and the register checks below hold it to that.
            ASSERT_NE(r, nullptr);
            EXPECT_STREQ(r, c.error);
        }
        EXPECT_EQ(b.cfg32(1, 0x04), before[0]);
        EXPECT_EQ(b.cfg32(1, 0x10), before[1]);
        EXPECT_EQ(b.cfg32(1, 0x30), before[2]);
        // Idle again: a teardown now touches nothing.
        const std::uint64_t writes = b.machine().write_count();
        EXPECT_EQ(SetupAccess(0, 0, nullptr, nullptr, nullptr, 0), nullptr);
        EXPECT_EQ(b.machine().write_count(), writes);
    }
}

TEST(AtiSetupAccess, SecondSetUpIsRefusedAndTheFirstStays) {
    Bench b;
    b.image("a.rom", valid_image());
    b.image("b.rom", valid_image());
    ASSERT_TRUE(
        b.start(board(1, "command = 0x0003\n", "a.rom") + board(2, "command = 0x0002\n", "b.rom")));
    FindAdapter();
    ASSERT_EQ(na, 2);
    const std::uint32_t first[2] = {b.cfg32(1, 0x10), b.cfg32(1, 0x30)};
    // The command register is included for the second board because a refused call must not even
    // turn on its decoding.
    const std::uint32_t second[3] = {b.cfg32(2, 0x04), b.cfg32(2, 0x10), b.cfg32(2, 0x30)};
    plat::Window reg, rom, reg2, rom2;
    ASSERT_EQ(SetupAccess(bus[0], dev[0], AdapterFamily(0), &reg, &rom, 1), nullptr);
    // Refused because one set-up is already active, not because of the adapter: the same call
    // succeeds once the first has been torn down.
    EXPECT_STREQ(SetupAccess(bus[1], dev[1], AdapterFamily(1), &reg2, &rom2, 2),
                 "SetupAccess() fail");
    EXPECT_EQ(b.cfg32(2, 0x04), second[0]);
    EXPECT_EQ(b.cfg32(2, 0x10), second[1]);
    EXPECT_EQ(b.cfg32(2, 0x30), second[2]);
    EXPECT_EQ(plat::read8(rom, 0), 0x55);  // the first set-up still in force
    ASSERT_EQ(SetupAccess(0, 0, nullptr, nullptr, nullptr, 0), nullptr);
    EXPECT_EQ(b.cfg32(1, 0x10), first[0]);
    EXPECT_EQ(b.cfg32(1, 0x30), first[1]);
    // And the refused adapter can be set up now.
    ASSERT_EQ(SetupAccess(bus[1], dev[1], AdapterFamily(1), &reg2, &rom2, 2), nullptr);
    SetupAccess(0, 0, nullptr, nullptr, nullptr, 0);
}

// A run that stops dead in the middle of a teardown (a power cut of the simulated PC, which the
// in-process runs of the fuzz targets throw through the program) leaves nothing set up: the next
// teardown has nothing to undo and touches nothing, instead of undoing again from the family
// record and windows of the run before.
TEST(AtiSetupAccess, ATeardownCutShortLeavesNothingSetUp) {
    struct Cut {};
    Bench b;
    b.image("a.rom", valid_image());
    ASSERT_TRUE(b.start(board(1, "command = 0x0003\n", "a.rom")));
    FindAdapter();
    ASSERT_EQ(na, 1);
    plat::Window reg, rom;
    ASSERT_EQ(SetupAccess(bus[0], dev[0], AdapterFamily(0), &reg, &rom, 1), nullptr);
    b.machine().set_cut_handler([](const std::string&) { throw Cut{}; });
    b.machine().set_cut_at_ns(b.machine().now_ns() + 10000000);  // in its 30 ms settling
    EXPECT_THROW(SetupAccess(0, 0, nullptr, nullptr, nullptr, 0), Cut);
    const std::uint64_t writes = b.machine().write_count();
    const std::uint64_t at = b.machine().now_ns();
    EXPECT_EQ(SetupAccess(0, 0, nullptr, nullptr, nullptr, 0), nullptr);
    EXPECT_EQ(b.machine().write_count(), writes);
    EXPECT_EQ(b.machine().now_ns(), at);
}

TEST(AtiSetupAccess, AdapterWithoutFamilyRecordIsRefusedUntouched) {
    Bench b;
    // The board's strap is parallel and the one family is serial, so the adapter enters the table
    // without a record.
    ASSERT_TRUE(b.start(board(1), "asic_sf 5159 FFFF S FFFF 0 0\nrom B5BF X 20000 0\n"));
    FindAdapter();
    ASSERT_EQ(asictype[0], nasic);
    // Counted after the scan, so that a difference can come only from SetupAccess.
    const std::uint64_t writes = b.machine().write_count();
    plat::Window reg, rom;
    EXPECT_STREQ(SetupAccess(bus[0], dev[0], AdapterFamily(0), &reg, &rom, 2),
                 "SetupAccess() fail");
    EXPECT_EQ(b.machine().write_count(), writes);
}

TEST(AtiWriteGate, DefaultBitSevenOrTheFamilysLists) {
    struct Case {
        const char* name;
        const char* lists;
        std::uint32_t r30_on, r40_on, r44_on;     // after RomWriteEnable
        std::uint32_t r30_off, r40_off, r44_off;  // after RomWriteDisable
    };
    // Bit 7 turns 74h into F4h. A family's list replaces that default for its own direction only:
    // with just an enable list, the disable clears bit 7 of 30h and leaves 40h and 44h as the
    // enable set them. In the last case 55555555h AND FF00FFFFh is 55005555h.
    const Case cases[] = {
        {"no lists: bit 7 of 30h alone", "", 0x12345BF4, 0xAAAAAAAA, 0x55555555, 0x12345B74,
         0xAAAAAAAA, 0x55555555},
        {"enable list, default disable", "wr_en 40 FFFFFFF0 5\nwr_en 44 0 77\n", 0x12345B74,
         0xAAAAAAA5, 0x77, 0x12345B74, 0xAAAAAAA5, 0x77},
        {"both lists", "wr_en 40 FFFFFFF0 5\nwr_dis 40 0 1\nwr_dis 44 FF00FFFF 0\n", 0x12345B74,
         0xAAAAAAA5, 0x55555555, 0x12345B74, 0x1, 0x55005555},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bench b;
        ASSERT_TRUE(b.start(
            board(1,
                  "registers = { 0x30 = 0x12345B74, 0x40 = 0xAAAAAAAA, "
                  "0x44 = 0x55555555 }\n"),
            std::string("asic 5159 FFFF RV100 FFFF 0 0\n") + c.lists + "rom B5BF X 20000 0\n"));
        // Mapped directly from the BAR at 18h, whose low four bits are flags and not address, so
        // the gate is tested without SetupAccess and its init entries.
        plat::Window reg = plat::map_physical(b.cfg32(1, 0x18) & ~0xFu, 0x20000);
        RomWriteEnable(reg, &asicinfo[0]);
        EXPECT_EQ(b.reg(1, 0x30), c.r30_on);
        EXPECT_EQ(b.reg(1, 0x40), c.r40_on);
        EXPECT_EQ(b.reg(1, 0x44), c.r44_on);
        // Runs on what the enable left behind, so the second set of expected values builds on the
        // first.
        RomWriteDisable(reg, &asicinfo[0]);
        EXPECT_EQ(b.reg(1, 0x30), c.r30_off);
        EXPECT_EQ(b.reg(1, 0x40), c.r40_off);
        EXPECT_EQ(b.reg(1, 0x44), c.r44_off);
    }
}

TEST(AtiSerialRomSize, FollowsTheStrap) {
    // Indexed by strap, in bytes: 20000h is 128 KB and 10000h is 64 KB. Zero marks the parallel
    // straps, which the loop checks against StrapIsParallel.
    const DWORD want[16] = {0, 0,       0,       0,       0,       0x20000, 0x10000, 0x10000,
                            0, 0x10000, 0x10000, 0x10000, 0x10000, 0,       0,       0x20000};
    for (int s = 0; s < 16; ++s) {
        EXPECT_EQ(Get_RomSFSize(s), want[s]) << "strap " << s;
        // A size only for serial straps.
        EXPECT_EQ(want[s] != 0, !StrapIsParallel(s)) << "strap " << s;
    }
    // The neighbours of the valid range 0 to 15 must give 0, not a value from outside the table.
    EXPECT_EQ(Get_RomSFSize(-1), 0u);
    EXPECT_EQ(Get_RomSFSize(16), 0u);
}

}  // namespace
