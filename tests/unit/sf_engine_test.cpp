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

const char* kSfCfg = "asic_sf 5B60 FFF0 RV370 FFFF 0 0\nrom B5BF SST39SF010 20000 0\n";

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

// A PC whose tick count costs 500 us to read (a DPMI host that reflects the read to real mode):
// the ten-minute waits of the drivers pass in few polls.
std::string slow_clock(const std::string& machine) {
    return "[host]\nclock_read_us = 500\n" + machine;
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

// A serial writer or lock probe: the adapter's register and ROM windows, the bytes, their count.
using SfCall = char* (*)(plat::Window, plat::Window, const BYTE*, DWORD);

// A failure of a driver call, as the tables give it: the [device.flash] lines of the board, its
// extra [[device]] lines, the call and the message it fails with.
struct DriverFailure {
    const char* flash;
    const char* extra;
    SfCall call;
    const char* message;
};

// A call of `call` with `data` on the board of `machine` (its flash image s.rom holding `image`
// when one is given) that fails: it gives `message`, and SEPROM_CNTL2, which held `saved` before
// the call, holds `left` after it (for most failures `saved` again, whatever the driver placed
// there on the way).
void expect_failure(const std::string& machine, const imagebuild::Bytes& image, SfCall call,
                    const std::vector<BYTE>& data, const char* message, std::uint32_t saved,
                    std::uint32_t left) {
    Bench b;
    if (!image.empty()) b.image("s.rom", image);
    ASSERT_TRUE(b.start(machine, kSfCfg));
    Access a;
    ASSERT_EQ(a.err, nullptr);
    plat::write32(a.reg, kRegSepromCntl2, saved);
    EXPECT_STREQ(call(a.reg, a.rom, data.data(), static_cast<DWORD>(data.size())), message);
    EXPECT_EQ(b.reg(1, kRegSepromCntl2), left);
}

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
        ASSERT_TRUE(b.start(serial_board(c.strap, c.flash), kSfCfg));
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
    ASSERT_TRUE(b.start(serial_board(6, "part = \"m25p05\"\nimage = \"s.rom\"\n"), kSfCfg));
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
    ASSERT_TRUE(b.start(serial_board(6, "part = \"issi25\"\nimage = \"s.rom\"\n"), kSfCfg));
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

// The SST writer reads SEPROM_CNTL2 back after each opcode it places there to issue an
// instruction (EWSR, WRSR, write enable, erase), before the store that starts it; its status
// reads and the restores of the saved value need no read-back.
TEST(SfDrivers, TheSstWriterReadsBackEachOpcodeItIssues) {
    Bench b;
    ASSERT_TRUE(b.start(serial_board(6, "part = \"sst25vf512\"\n"), kSfCfg));
    Access a;
    ASSERT_EQ(a.err, nullptr);
    std::FILE* t = std::tmpfile();
    ASSERT_NE(t, nullptr);
    b.machine().set_trace(t);
    const BYTE data[4] = {0x12, 0x34, 0x56, 0x78};
    EXPECT_EQ(SFWriteSST(a.reg, a.rom, data, 4), nullptr);
    b.machine().set_trace(nullptr);
    std::rewind(t);
    // EWSR and WRSR (the part starts block-protected), write enable and erase, then a write
    // enable per byte.
    int issued = 0, read_back = 0;
    bool pending = false;
    char line[256];
    while (std::fgets(line, sizeof line, t) != nullptr) {
        char kind[16] = {}, addr[32] = {};
        unsigned width = 0, value = 0;
        if (std::sscanf(line, "%*f %15s %31s %u %x", kind, addr, &width, &value) < 2) continue;
        const bool cntl2 = std::string(addr) == "fe0001c4";
        if (pending && std::string(kind) == "mem-rd" && cntl2) ++read_back;
        pending = false;
        const unsigned op = value >> 16 & 0xFF;
        if (std::string(kind) == "mem-wr" && cntl2 &&
            (op == 0x50 || op == 0x01 || op == 0x06 || op == 0x60)) {
            ++issued;
            pending = true;
        }
    }
    std::fclose(t);
    EXPECT_EQ(issued, 8);
    EXPECT_EQ(read_back, issued);
    for (std::uint32_t i = 0; i < 4; ++i) EXPECT_EQ(b.ati(1)->flash()->cells.read(i), data[i]);
}

TEST(SfDrivers, FailuresRestoreTheSavedControlValue) {
    const DriverFailure cases[] = {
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
    for (const DriverFailure& c : cases) {
        SCOPED_TRACE(c.message);
        expect_failure(serial_board(6, c.flash, c.extra), imagebuild::Bytes(0x10000, 0x00), c.call,
                       std::vector<BYTE>(0x10000, 0x5A), c.message, 0x00005678, 0x00005678);
    }
}

TEST(SfDrivers, WriteDisableNeverConfirmedByANeverIdleController) {
    for (auto* disable : {SFWriteDisableATMEL, SFWriteDisableSST}) {
        Bench b;
        ASSERT_TRUE(
            b.start(serial_board(6, "part = \"m25p05\"\n", "seprom_never_idle = true\n"), kSfCfg));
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
    ASSERT_TRUE(
        b.start(slow_clock(serial_board(
                    6, "part = \"m25p05\"\nfaults = { never_ready = true }\nimage = \"s.rom\"\n")),
                kSfCfg));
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

namespace {

// Every failure of the writers from a fault of the part or of the controller, with the control
// value each leaves behind: the saved one, except after a controller time-out of the SST byte
// store, where the status opcode of the read before the store is still in place.
TEST(SfDrivers, EachFaultEndsItsWriterWithItsMessage) {
    struct Case {
        const char* flash;
        const char* extra;
        SfCall write;
        const char* message;
        std::uint32_t cntl2;
    };
    const std::uint32_t kSaved = 0x00005678;
    const Case cases[] = {
        // The controller hangs on the second write enable: the one of the first page.
        {"part = \"m25p05\"\n", "seprom_stall = { opcode = 6, after = 1 }\n", SFWriteST,
         "timeout 2: poll idle after write enable", kSaved},
        {"part = \"sst25vf512\"\n", "seprom_stall = { opcode = 6, after = 1 }\n", SFWriteSST,
         "timeout 2: poll idle after write enable", kSaved},
        {"part = \"at25f512\"\n", "seprom_stall = { opcode = 2 }\n", SFWriteATMEL,
         "timeout : poll asic idle after rom write", kSaved},
        // The SST writer's first 02h is the store of 0 to byte 0 before the byte's write enable.
        {"part = \"sst25vf512\"\n", "seprom_stall = { opcode = 2, after = 1 }\n", SFWriteSST,
         "timeout : poll asic idle after rom write", 0x00055678},
        {"part = \"m25p05\"\nfaults = { never_ready_after = [0x02] }\n", "", SFWriteST,
         "timeout : poll rom idle after rom write", kSaved},
        {"part = \"sst25vf512\"\nfaults = { never_ready_after = [0x02] }\n", "", SFWriteSST,
         "timeout : poll rom idle after rom write", kSaved},
        {"part = \"sst25vf512\"\n", "seprom_stall = { opcode = 1 }\n", SFWriteSST,
         "timeout: poll idle after WRSR", kSaved},
        {"part = \"m25p05\"\n", "seprom_stall = { opcode = 0xC7 }\n", SFWritePMC,
         "timeout: poll idle after bulk erase", kSaved},
        {"part = \"at25f512\"\nfaults = { never_ready = true }\n", "", SFWriteATMEL,
         "timeout: poll rom idle after bulk erase", kSaved},
        {"part = \"sst25vf512\"\nfaults = { never_ready = true }\n", "", SFWriteSST,
         "timeout: poll rom idle after bulk erase", kSaved},
        {"part = \"m25p05\"\nfaults = { never_ready = true }\n", "", SFWriteST,
         "timeout : poll rom idle after bulk erase", kSaved},
        {"part = \"pm25lv512\"\nfaults = { never_ready = true }\n", "", SFWritePMC,
         "timeout : poll rom idle after bulk erase", kSaved},
        {"part = \"m25p05\"\nfaults = { never_ready_after = [0x06] }\n", "", SFWriteATMEL,
         "timeout 1: poll rom idle after write enable", kSaved},
        {"part = \"sst25vf512\"\nfaults = { never_ready_after = [0x06] }\n", "", SFWriteSST,
         "timeout 1: poll rom idle after write enable", kSaved},
        // A latch that WREN cannot set: the erase is ignored, the blank part passes its check,
        // and the first unit finds no write enable.
        {"part = \"at25f512\"\nfaults = { wel_stuck = \"clear\" }\n", "", SFWriteATMEL,
         "cannot set write enable", kSaved},
        {"part = \"sst25vf512\"\nfaults = { wel_stuck = \"clear\" }\n", "", SFWriteSST,
         "cannot set write enable", kSaved},
        {"part = \"issi25\"\nfaults = { wel_stuck = \"clear\" }\n", "", SFWriteISSI,
         "cannot set write enable", kSaved},
        {"part = \"issi25\"\n", "seprom_stall = { opcode = 2 }\n", SFWriteISSI,
         "timeout : asic not idle after rom write", kSaved},
        {"part = \"issi25\"\nfaults = { never_ready_after = [0x02] }\n", "", SFWriteISSI,
         "timeout : rom not idle after rom write", kSaved},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.flash) + c.extra);
        expect_failure(slow_clock(serial_board(6, c.flash, c.extra)), {}, c.write,
                       std::vector<BYTE>(0x2000, 0x5A), c.message, kSaved, c.cntl2);
    }
}

// Weak cells that take a program only after some failures: the error count runs over the pages
// (or bytes) of one call, and the eleventh failure names the offset of its differing byte.
TEST(SfDrivers, TheEleventhFailedVerificationOfACallEndsIt) {
    struct Case {
        const char* part;
        SfCall write;
        std::uint32_t times_a;  // failures of the weak cell at 0x0105
        std::uint32_t times_b;  // failures of the weak cell at 0x0405 (0: for ever)
        const char* message;
    };
    const Case cases[] = {
        {"m25p05", SFWriteST, 5, 0, "write error at 1029"},
        // One failure on the second page after ten on the first is the eleventh of the call.
        {"at25f512", SFWriteATMEL, 10, 1, "write error at 1029"},
        {"sst25vf512", SFWriteSST, 10, 1, "write error at 1029"},
        {"issi25", SFWriteISSI, 10, 1, "write error at 1029"},
        // Ten in all is still a success; eleven on the first page end the call there.
        {"pm25lv512", SFWritePMC, 5, 5, nullptr},
        {"pm25lv512", SFWritePMC, 11, 0, "write error at 261"},
        {"issi25", SFWriteISSI, 11, 0, "write error at 261"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.part) + " " + std::to_string(c.times_a) + "/" +
                     std::to_string(c.times_b));
        char flash[256];
        std::snprintf(flash, sizeof flash,
                      "part = \"%s\"\nfaults = { stuck_bits = [{ offset = 0x0105, mask = 0x01, "
                      "times = %u }, { offset = 0x0405, mask = 0x80%s%s }] }\n",
                      c.part, c.times_a, c.times_b ? ", times = " : "",
                      c.times_b ? std::to_string(c.times_b).c_str() : "");
        Bench b;
        ASSERT_TRUE(b.start(slow_clock(serial_board(6, flash)), kSfCfg));
        Access a;
        ASSERT_EQ(a.err, nullptr);
        std::vector<BYTE> data(0x800);
        for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<BYTE>(i * 13 + 2);
        data[0x0105] = 0x00;
        data[0x0405] = 0x00;
        const char* r = c.write(a.reg, a.rom, data.data(), 0x800);
        if (c.message == nullptr)
            EXPECT_EQ(r, nullptr) << r;
        else
            EXPECT_STREQ(r, c.message);
        const sim::FlashStorage& cells = b.ati(1)->flash()->cells;
        // The weak cell took its byte once its failures were spent.
        EXPECT_EQ(cells.read(0x0105), c.times_a <= 10 ? 0x00 : 0x01);
        // The call ended at the first page when that was the eleventh failure.
        EXPECT_EQ(cells.read(0x0405), c.times_a > 10 ? 0xFF : c.message ? 0x80 : 0x00);
    }
}

// A write-enable latch stuck set: the write disable retries for a second, then gives up; the
// lock probes see write enabled and store nothing, even to a part that would take the stores.
TEST(SfDrivers, ALatchStuckSetIsNeverConfirmedDisabled) {
    struct Case {
        const char* part;
        char* (*disable)(plat::Window, plat::Window);
        SfCall probe;
    };
    const Case cases[] = {{"m25p05", SFWriteDisableATMEL, SFCheckLockATMEL},
                          {"m25p05", SFWriteDisableST, SFCheckLockATMEL},
                          {"issi25", SFWriteDisableISSI, SFCheckLockISSI},
                          {"issi25", SFWriteDisableSST, SFCheckLockISSI}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.part);
        char flash[160];
        std::snprintf(flash, sizeof flash,
                      "part = \"%s\"\nimage = \"s.rom\"\n"
                      "faults = { wel_stuck = \"set\", takes_plain_stores = true }\n",
                      c.part);
        Bench b;
        imagebuild::Bytes content(0x10000);
        for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<BYTE>(i * 7);
        b.image("s.rom", content);
        ASSERT_TRUE(b.start(slow_clock(serial_board(6, flash)), kSfCfg));
        Access a;
        ASSERT_EQ(a.err, nullptr);
        const std::uint32_t before = plat::clock_ticks();
        EXPECT_STREQ(c.disable(a.reg, a.rom), "READ_STATUS 2 not responding");
        EXPECT_GT(plat::clock_ticks() - before, 91u);
        EXPECT_STREQ(c.probe(a.reg, a.rom, content.data(), 0x10000), "write is not disabled.");
        for (std::uint32_t i : {0u, 1u, 0x7Fu, 0x100u, 0xFFFFu})
            EXPECT_EQ(b.ati(1)->flash()->cells.read(i), content[i]) << i;
    }
}

// The probes' own time-outs: a controller that hangs on the page program, and a part that takes
// the probe's page (its protection does not work) and never finishes it.
TEST(SfDrivers, LockProbeTimeOuts) {
    const DriverFailure cases[] = {
        {"part = \"m25p05\"\n", "seprom_stall = { opcode = 2 }\n", SFCheckLockATMEL,
         "timeout : poll asic idle after rom write"},
        {"part = \"issi25\"\n", "seprom_stall = { opcode = 2 }\n", SFCheckLockISSI,
         "timeout : asic not idle after rom write"},
        {"part = \"m25p05\"\nfaults = { takes_plain_stores = true, never_ready_after = [2] }\n", "",
         SFCheckLockATMEL, "timeout : poll rom idle after rom write"},
        {"part = \"issi25\"\nfaults = { takes_plain_stores = true, never_ready_after = [2] }\n", "",
         SFCheckLockISSI, "timeout : rom not idle after rom write"},
    };
    for (const DriverFailure& c : cases) {
        SCOPED_TRACE(std::string(c.flash) + c.extra);
        expect_failure(slow_clock(serial_board(6, c.flash, c.extra)), {}, c.call,
                       std::vector<BYTE>(0x2000, 0xFF), c.message, 0x00001357, 0x00001357);
    }
}

}  // namespace

namespace {

// The serial program path checks the adapter number itself: outside the table it names the
// number and touches nothing.
TEST(SfProgram, RefusesAnAdapterOutsideTheTable) {
    Bench b;
    ASSERT_TRUE(b.start(serial_board(6, "part = \"m25p05\"\nimage = \"s.rom\"\n"), kSfCfg));
    FindAdapter();
    ASSERT_EQ(na, 1);
    const std::uint64_t writes = b.machine().write_count();
    for (int anum : {1, -1, 7}) {
        testing::internal::CaptureStdout();
        EXPECT_EQ(ComSFProgram(anum, "no-such-file.rom", 0), 1);
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  "Adapter " + std::to_string(anum) + " not found.\n");
    }
    EXPECT_EQ(b.machine().write_count(), writes);
}

}  // namespace
