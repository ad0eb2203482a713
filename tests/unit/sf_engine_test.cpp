// The serial-flash engine's layer-1 pieces against the simulated serial-ROM controller: the
// strap refinements from the parts' replies, the drivers' register discipline and their failures.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "ati/aticmd.h"
#include "ati/aticmd_sf.h"
#include "ati_bench.h"

namespace {

using atitest::Bench;

const char* kCfg = "asic_sf 5B60 FFF0 RV370 FFFF 0 0\nrom B5BF SST39SF010 20000 0\n";

std::string serial_board(int strap, const std::string& flash, const std::string& extra = "") {
    char b[128];
    std::snprintf(b, sizeof b, "command = 0x0003\nstrap = %d\n", strap);
    return atitest::board(1,
                          std::string(b) +
                              "bars = { fb = 0xd0000000, io = 0xc000, regs = 0xfe000000, rom = "
                              "0x0 }\n" +
                              extra + "[device.flash]\n" + flash,
                          nullptr, 0x5B60);
}

struct Access {
    plat::Window reg, rom;
    const char* err = nullptr;
    Access() {
        FindAdapter();
        err = na == 1 ? SetupAccess(bus[0], dev[0], AdapterFamily(0), &reg, &rom, 1) : "none";
    }
    ~Access() { SetupAccess(0, 0, nullptr, nullptr, nullptr, 0); }
};

TEST(SfIdentify, StrapRefinedByThePartsReplies) {
    struct Case {
        int strap;
        const char* flash;
        int romid;
    };
    const Case cases[] = {
        // 15h answered with Atmel's code makes any strap 9.
        {6, "part = \"at25f512\"\n", 9},
        {10, "part = \"spi-custom\"\nsize = 65536\nreplies = { 0x15 = [0x1F] }\n", 9},
        // ABh: the fourth byte decides (three dummy bytes first).
        {6, "part = \"pm25lv512\"\n", 10},
        {6, "part = \"pm25lv010\"\n", 15},
        {6, "part = \"issi25\"\n", 13},
        {6, "part = \"sst25vf512\"\n", 7},
        {5, "part = \"spi-custom\"\nsize = 65536\nreplies = { 0xab = [0xBF, 0x49] }\n", 5},
        {6, "part = \"spi-custom\"\nsize = 65536\nreplies = { 0xab = [0x00] }\n", 12},
        {5, "part = \"spi-custom\"\nsize = 65536\nreplies = { 0xab = [0x00] }\n", 12},
        // An ST part's 05h leaves the strap; 11 is taken as 12.
        {6, "part = \"m25p05\"\n", 6},
        {11, "part = \"m25p05\"\n", 12},
        {15, "part = \"m25p10\"\n", 15},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.flash) + " strap " + std::to_string(c.strap));
        Bench b;
        ASSERT_TRUE(b.start(serial_board(c.strap, c.flash), kCfg));
        Access a;
        ASSERT_EQ(a.err, nullptr);
        plat::write32(a.reg, kRegSepromCntl2, 0x00AA1234);
        EXPECT_EQ(SFIdentify(a.reg, a.rom), c.romid);
        // The opcode override is gone again and the controller is back in read mode.
        EXPECT_EQ(b.reg(1, kRegSepromCntl2), 0x00AA1234u);
        EXPECT_EQ(b.reg(1, kRegSepromCntl1), 0x09000000u);
    }
}

TEST(SfDrivers, ReadEnableAndRegisterRestoration) {
    Bench b;
    ASSERT_TRUE(b.start(serial_board(6, "part = \"m25p05\"\nimage = \"s.rom\"\n"), kCfg));
    Access a;
    ASSERT_EQ(a.err, nullptr);
    plat::write32(a.reg, kRegSepromCntl1, 0x09000010);
    plat::write32(a.reg, kRegSepromCntl2, 0x00001234);
    SFReadEnable(a.reg);
    EXPECT_EQ(b.reg(1, kRegSepromCntl1), 0x09000000u);
    EXPECT_EQ(b.reg(1, kRegSepromCntl2), 0x00001234u);

    // A writer that succeeds leaves CNTL2 as it found it (low half kept, no override left).
    std::vector<BYTE> data(0x10000);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<BYTE>(i * 13 + 1);
    EXPECT_EQ(SFWriteST(a.reg, a.rom, data.data(), 0x10000), nullptr);
    EXPECT_EQ(SFWriteDisableST(a.reg, a.rom), nullptr);
    EXPECT_EQ(b.reg(1, kRegSepromCntl2), 0x00001234u);
    EXPECT_EQ(b.reg(1, kRegSepromCntl1), 0x09000000u);
    for (std::uint32_t i : {0u, 0x7Fu, 0x80u, 0xFFFFu})
        EXPECT_EQ(b.ati(1)->flash()->cells.read(i), data[i]) << i;

    // The ISSI writer tests bit 10h for write enabled: on an ST part it never sees it.
    EXPECT_STREQ(SFWriteISSI(a.reg, a.rom, data.data(), 0x10000), "cannot set write enable");
}

TEST(SfDrivers, TheIssiWriterNeverErases) {
    Bench b;
    ASSERT_TRUE(b.start(serial_board(6, "part = \"issi25\"\nimage = \"s.rom\"\n"), kCfg));
    Access a;
    ASSERT_EQ(a.err, nullptr);
    std::vector<BYTE> data(0x10000);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<BYTE>(i * 13 + 1);
    // A programmed byte that must rise fails verification until the count passes 10; the
    // message carries the offset of the differing byte.
    data[0x4321] = 0xFF;
    b.ati(1)->flash()->cells.store(0x4321, 0x00);
    EXPECT_STREQ(SFWriteISSI(a.reg, a.rom, data.data(), 0x10000), "write error at 17185");
    EXPECT_EQ(b.ati(1)->flash()->cells.read(0x4320), data[0x4320]);
    EXPECT_EQ(b.ati(1)->flash()->cells.read(0x4400), 0xFF) << "went on past the failing page";
}

TEST(SfDrivers, FailuresRestoreTheSavedControlValue) {
    struct Case {
        const char* flash;
        const char* extra;
        char* (*write)(plat::Window, plat::Window, const BYTE*, DWORD);
        const char* message;
    };
    const Case cases[] = {
        {"part = \"m25p05\"\n", "seprom_never_idle = true\n", SFWriteATMEL,
         "timeout 1: poll idle after write enable"},
        {"part = \"sst25vf512\"\n", "seprom_never_idle = true\n", SFWriteSST,
         "timeout: poll idle after EWSR"},
        {"part = \"sst25vf512\"\nfaults = { protection_stuck = true }\n", "", SFWriteSST,
         "error: cannot disable block protection"},
        {"part = \"m25p05\"\nfaults = { erase_fails = true }\nimage = \"s.rom\"\n", "", SFWritePMC,
         "data not erased"},
        {"part = \"issi25\"\n", "seprom_never_idle = true\n", SFWriteISSI,
         "timeout : not idle after write enable"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        Bench b;
        b.image("s.rom", imagebuild::Bytes(0x10000, 0x00));
        ASSERT_TRUE(b.start(serial_board(6, c.flash, c.extra), kCfg));
        Access a;
        ASSERT_EQ(a.err, nullptr);
        plat::write32(a.reg, kRegSepromCntl2, 0x00005678);
        const std::vector<BYTE> data(0x10000, 0x5A);
        EXPECT_STREQ(c.write(a.reg, a.rom, data.data(), 0x10000), c.message);
        EXPECT_EQ(b.reg(1, kRegSepromCntl2), 0x00005678u);
    }
}

TEST(SfDrivers, WriteDisableNeverConfirmedByANeverIdleController) {
    for (auto* disable : {SFWriteDisableATMEL, SFWriteDisableSST}) {
        Bench b;
        ASSERT_TRUE(
            b.start(serial_board(6, "part = \"m25p05\"\n", "seprom_never_idle = true\n"), kCfg));
        Access a;
        ASSERT_EQ(a.err, nullptr);
        EXPECT_STREQ(disable(a.reg, a.rom), "timeout : not idle after write disable");
    }
}

}  // namespace

namespace {

// A part that stays busy after its erase: the identification gives up after 455 ticks with the
// control value back, and the program path returns 1 with nothing printed after the set-up.
TEST(SfIdentify, APartThatStaysBusyTimesOut) {
    Bench b;
    ASSERT_TRUE(b.start(
        serial_board(6, "part = \"m25p05\"\nfaults = { never_ready = true }\nimage = \"s.rom\"\n"),
        kCfg));
    const std::vector<BYTE> data(0x100, 0x11);
    {
        Access a;
        ASSERT_EQ(a.err, nullptr);
        plat::write32(a.reg, kRegSepromCntl2, 0x00009ABC);
        // Write enable, then one page: the part never comes out of it.
        plat::write32(a.reg, kRegSepromCntl1, 0x09000001);
        plat::write8(a.rom, 0, 0);
        plat::write32(a.reg, kRegSepromCntl1, 0x097F0200);
        for (std::uint32_t i = 0; i < 128; ++i) plat::write8(a.rom, i, data[i]);
        const std::uint32_t before = plat::clock_ticks();
        EXPECT_EQ(SFIdentify(a.reg, a.rom), -1);
        EXPECT_GT(plat::clock_ticks() - before, 455u);
        EXPECT_EQ(b.reg(1, kRegSepromCntl2), 0x00009ABCu);
    }
    const std::string path = testing::TempDir() + "sf_timeout.rom";
    const imagebuild::Bytes img = [] {
        imagebuild::AtiImageSpec s;
        s.device_id = 0x5B60;
        s.maker.card_no = 1;
        s.length_blocks = 0x10;
        return imagebuild::ati_image(s);
    }();
    ASSERT_TRUE(imagebuild::write_file(path, img));
    FindAdapter();
    find_active_device(bus[0], dev[0]);
    testing::internal::CaptureStdout();
    const int r = ComSFProgram(0, path.c_str(), 0);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(r, 1);
    EXPECT_EQ(out, "BIOS DeviceID = 0x5B60 \nASIC DeviceID = 0x5B60\n");
    // The board was released: a fresh set-up finds no access left in force.
    {
        Access again;
        EXPECT_EQ(again.err, nullptr);
    }
    // The listing stops at the busy part: header only, result 1.
    testing::internal::CaptureStdout();
    EXPECT_EQ(ComLnInfo(), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "adapter bn dn dID       asic       flash  ID    flash type   remap lock romsize"
              "\n======= == == ==== =============== ===== ==== ============== ===== ==== "
              "=======\n");
}

}  // namespace
