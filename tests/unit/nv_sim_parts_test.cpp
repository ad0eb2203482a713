// The simulated EEPROM parts against their datasheet rows: the JEDEC state machine of the
// parallel parts and the SPI command decoder behind the bit-level slave, with virtual-time busy
// states.
#include <gtest/gtest.h>

#include <string>

#include "part_bench.h"
#include "sim/parallel_flash.h"
#include "sim/spi_flash.h"

namespace {

using simtest::PartBench;
using simtest::spi;

void unlock(sim::ParallelFlash& f, std::uint8_t cmd) {
    f.write(0x5555, 0xAA);
    f.write(0x2AAA, 0x55);
    f.write(0x5555, cmd);
}

TEST(NvParallelPart, SoftwareIdEntryAndExit) {
    PartBench b("sst39vf512");
    sim::ParallelFlash f(&b.socket, b.clock);
    b.socket.cells.store(0, 0x12);
    unlock(f, 0x90);
    EXPECT_EQ(f.read(0), 0xBF);
    EXPECT_EQ(f.read(1), 0xD4);
    EXPECT_EQ(f.read(0x102), 0xBF) << "other addresses repeat the codes by A0";
    f.write(0, 0xF0);  // F0h alone leaves
    EXPECT_EQ(f.read(0), 0x12);
    unlock(f, 0x90);
    unlock(f, 0xF0);  // and after AA/55
    EXPECT_EQ(f.read(0), 0x12);
    // A broken unlock sequence is no command.
    f.write(0x5555, 0xAA);
    f.write(0x2AAB, 0x55);
    f.write(0x5555, 0x90);
    EXPECT_EQ(f.read(0), 0x12);
}

TEST(NvParallelPart, ByteProgramEraseAndDataPolling) {
    PartBench b("sst39vf512");
    sim::ParallelFlash f(&b.socket, b.clock);
    b.socket.cells.store(0x10, 0xF0);
    f.write(0x10, 0x00);  // no command: ignored
    EXPECT_EQ(f.read(0x10), 0xF0);
    unlock(f, 0xA0);
    f.write(0x10, 0x3C);
    // Busy for 14 us: DQ7 the complement of the data, DQ6 toggling.
    std::uint8_t a = f.read(0x10), c = f.read(0x10);
    EXPECT_EQ(a & 0x80, 0x80);
    EXPECT_NE(a & 0x40, c & 0x40);
    b.now += 14000;
    EXPECT_EQ(f.read(0x10), 0x30) << "programming only clears bits";
    unlock(f, 0x80);
    unlock(f, 0x10);
    EXPECT_TRUE(f.busy());
    b.now += 70 * 1000 * 1000;
    EXPECT_FALSE(f.busy());
    EXPECT_EQ(f.read(0x10), 0xFF);
}

// A command byte counts only as the step its sequence has reached: an erase set up and then
// left, by a reset or by another command, leaves the next sequence to mean what it says.
TEST(NvParallelPart, ALeftEraseSetUpCommandsNothing) {
    struct Case {
        const char* what;
        std::uint8_t after_setup;  // 0: none; F0h: a reset store
        std::uint8_t then;         // the command of the next sequence
    };
    const Case cases[] = {
        {"an erase set up and then a program command", 0, 0xA0},
        {"an erase set up, a reset, then the erase confirm alone", 0xF0, 0x10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PartBench b("sst39vf512");
        sim::ParallelFlash f(&b.socket, b.clock);
        b.socket.cells.store(0x10, 0xF0);
        unlock(f, 0x80);
        if (c.after_setup != 0) f.write(0, c.after_setup);
        unlock(f, c.then);
        f.write(0x10, 0x00);
        EXPECT_FALSE(f.busy());
        EXPECT_EQ(f.read(0x10), 0xF0);
    }
}

// Each operation keeps the part busy for its datasheet time, typical or maximum as the machine
// file chooses, and not a nanosecond longer. The 10 s chip erase of the AT49F parts is more than
// 32 bits of nanoseconds.
TEST(NvParallelPart, BusyForTheDatasheetTimeOfEachOperation) {
    enum Op { kChipErase, kByte, kPage };
    constexpr std::uint64_t us = 1000, ms = 1000 * us, s = 1000 * ms;
    struct Case {
        const char* part;
        sim::Timing timing;
        Op op;
        std::uint64_t ns;
    } cases[] = {
        {"at49f512", sim::Timing::kTypical, kChipErase, 10 * s},
        {"at49f001", sim::Timing::kTypical, kChipErase, 10 * s},
        {"at49f010", sim::Timing::kMax, kChipErase, 10 * s},  // only a typical time is known
        {"sst39sf010", sim::Timing::kTypical, kChipErase, 70 * ms},
        {"w39l010", sim::Timing::kMax, kChipErase, 100 * ms},
        {"sst39sf010", sim::Timing::kTypical, kByte, 14 * us},
        {"sst39sf010", sim::Timing::kMax, kByte, 20 * us},
        {"am29lv010", sim::Timing::kTypical, kByte, 9 * us},
        {"am29lv001bb", sim::Timing::kMax, kByte, 300 * us},
        {"at49f512", sim::Timing::kMax, kByte, 50 * us},
        // A page is written from the moment its byte-load window closes.
        {"sst29ee512", sim::Timing::kTypical, kPage, 5 * ms},
        {"sst29ee512", sim::Timing::kMax, kPage, 10 * ms},
        {"sst29ee010", sim::Timing::kMax, kPage, 5 * ms},
        {"at29lv512", sim::Timing::kMax, kPage, 20 * ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.part) + (c.timing == sim::Timing::kMax ? " max" : " typical"));
        PartBench b(c.part);
        b.socket.timing = c.timing;
        sim::ParallelFlash f(&b.socket, b.clock);
        std::uint64_t start = 0;
        if (c.op == kChipErase) {
            unlock(f, 0x80);
            unlock(f, 0x10);
        } else {
            unlock(f, 0xA0);
            f.write(0x100, 0x00);
            if (c.op == kPage) start = sim::ParallelFlash::kByteLoadNs;
        }
        b.now = start + c.ns - 1;
        f.catch_up();
        EXPECT_TRUE(f.busy());
        b.now += 1;
        EXPECT_FALSE(f.busy());
    }
}

TEST(NvParallelPart, PageWriteWithDataProtection) {
    struct Case {
        const char* part;
        std::uint8_t unloaded;  // a byte of the page that was not loaded, afterwards
    } cases[] = {{"sst29ee512", 0x5A}, {"at29c512", 0x5A}, {"w29c011a", 0xFF}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.part);
        PartBench b(c.part);
        sim::ParallelFlash f(&b.socket, b.clock);
        for (std::uint32_t i = 0x100; i < 0x200; ++i) b.socket.cells.store(i, 0x5A);
        EXPECT_FALSE(f.data_protection());
        unlock(f, 0xA0);
        EXPECT_TRUE(f.data_protection());
        for (std::uint32_t i = 0; i < 100; ++i) {
            f.write(0x100 + i, static_cast<std::uint8_t>(i));
            b.now += 100 * 1000;  // within the byte-load window
        }
        f.write(0x300, 0x00);  // outside the page: ignored, the load goes on
        b.now += sim::ParallelFlash::kByteLoadNs + b.socket.part->program_ns;
        EXPECT_EQ(f.read(0x100 + 99), 99);
        EXPECT_EQ(f.read(0x100), 0);
        EXPECT_EQ(f.read(0x100 + 100), c.unloaded);
        EXPECT_EQ(f.read(0x300), 0xFF);
        // With protection on a plain store writes nothing (0x180 starts the next page).
        f.write(0x180, 0x11);
        b.now += 1000 * 1000 * 20;
        EXPECT_EQ(f.read(0x180), 0x5A);
        // AA/55/80/AA/55/20 turns it off: a plain store opens a page write again.
        unlock(f, 0x80);
        unlock(f, 0x20);
        EXPECT_FALSE(f.data_protection());
        f.write(0x180, 0x11);
        b.now += 1000 * 1000 * 20;
        EXPECT_EQ(f.read(0x180), 0x11);
    }
}

TEST(NvSerialPart, IdentificationRepliesWithTheirDummyBytes) {
    struct Case {
        const char* part;
        std::vector<std::uint8_t> command;
        std::vector<std::uint8_t> reply;
    } cases[] = {
        {"at25f512", {0x15}, {0x1F, 0x40, 0x1F}},
        {"at25f512", {0xAB, 0, 0, 0}, {0xFF, 0xFF}},
        {"at25f1024", {0x15}, {0x1F, 0x60, 0x1F}},
        {"m25p05", {0xAB, 0, 0, 0}, {0x05, 0x05, 0x05}},
        {"m25p05", {0x15}, {0xFF, 0xFF, 0xFF}},
        {"m25p05", {0x90, 0, 0, 0}, {0xFF, 0xFF}},
        {"m25p10", {0xAB, 0, 0, 0}, {0x10, 0x10}},
        {"ice25p05", {0xAB, 0, 0, 0}, {0x01, 0x01}},
        {"sst25vf512", {0x90, 0, 0, 0}, {0xBF, 0x48, 0xBF}},
        {"sst25vf512", {0xAB, 0, 0, 1}, {0x48, 0xBF, 0x48}},
        {"sst25vf512", {0x15}, {0xFF, 0xFF}},
        {"pm25lv512", {0xAB, 0, 0, 0}, {0x9D, 0x7B}},
        {"pm25lv010", {0xAB, 0, 0, 0}, {0x9D, 0x7C, 0x9D}},
        {"issi25", {0xAB, 0, 0, 0}, {0x9D, 0x7E}},
        {"issi25", {0x90, 0, 0, 0}, {0xFF, 0xFF}},
        {"sst45lf010", {0xAB, 0, 0, 0}, {0xFF, 0xFF}},
        // Sampled before each rising edge, the late reply arrives one bit behind: the pulled-up
        // line first, then BFh 42h shifted right by one (42h BFh from an odd address).
        {"sst45lf010", {0x90, 0, 0, 0}, {0xDF, 0xA1}},
        {"sst45lf010", {0x90, 0, 0, 1}, {0xA1, 0x5F}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.part);
        PartBench b(c.part);
        sim::SpiFlash f(&b.socket, b.clock);
        sim::SpiSlave s(&f);
        EXPECT_EQ(spi(s, c.command, c.reply.size()), c.reply);
    }
}

// A row added without its command set or identification would give a part that answers
// nothing and takes no program.
TEST(NvSerialPart, EveryRowCarriesItsCommandsAndIdentification) {
    for (const sim::PartInfo& p : sim::all_parts()) {
        SCOPED_TRACE(std::string(p.name));
        const sim::SpiCommands& c = p.spi;
        if (p.bus == sim::PartBus::kParallel) {
            EXPECT_EQ(p.ids.list[0].opcode, 0);
            EXPECT_EQ(c.status_op, 0);
            continue;
        }
        EXPECT_NE(p.ids.list[0].opcode, 0);
        EXPECT_NE(c.status_op, 0);
        EXPECT_NE(c.busy_bit, 0);
        EXPECT_NE(c.program_op, 0);
        EXPECT_NE(c.chip_erase_op, 0);
        EXPECT_EQ(c.aai_op != 0, p.programming == sim::Programming::kAutoIncrement);
    }
}

// A program longer than a page wraps in the page, every byte of it programmed in turn, and a
// read runs on for as long as it is clocked.
TEST(NvSerialPart, LongCommandsKeepEveryByteThatCounts) {
    PartBench b("pm25lv512");
    sim::SpiFlash f(&b.socket, b.clock);
    sim::SpiSlave s(&f);
    std::vector<std::uint8_t> program = {0x02, 0x00, 0x01, 0x00};
    for (unsigned i = 0; i < 300; ++i) program.push_back(i < 256 ? 0xF0 : 0x3C);
    spi(s, {0x06}, 0);
    spi(s, program, 0);
    b.now += 2 * 1000 * 1000;
    const std::vector<std::uint8_t> got = spi(s, {0x03, 0x00, 0x01, 0x00}, 300);
    for (unsigned i = 0; i < 300; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i], i < 44 ? 0x30 : i < 256 ? 0xF0 : 0xFF);
    }
}

TEST(NvSerialPart, ProgramNeedsWriteEnableAndWrapsInItsPage) {
    PartBench b("m25p05");
    sim::SpiFlash f(&b.socket, b.clock);
    sim::SpiSlave s(&f);
    spi(s, {0x02, 0x00, 0x01, 0x7F, 0x11, 0x22}, 0);  // no WREN: ignored
    EXPECT_EQ(b.socket.cells.read(0x17F), 0xFF);
    spi(s, {0x06}, 0);
    EXPECT_EQ(spi(s, {0x05}, 1)[0] & 0x02, 0x02) << "WEL";
    spi(s, {0x02, 0x00, 0x01, 0x7F, 0x11, 0x22}, 0);
    EXPECT_EQ(spi(s, {0x05}, 2), (std::vector<std::uint8_t>{0x01, 0x01})) << "busy, WEL clear";
    EXPECT_EQ(spi(s, {0x03, 0x00, 0x01, 0x7F}, 1)[0], 0xFF) << "no reads while busy";
    b.now += 3 * 1000 * 1000;
    EXPECT_EQ(spi(s, {0x05}, 1)[0], 0x00);
    EXPECT_EQ(spi(s, {0x03, 0x00, 0x01, 0x7F}, 1)[0], 0x11);
    EXPECT_EQ(b.socket.cells.read(0x100), 0x22) << "128-byte page wraps to its start";
}

// A byte that is no command of the part (00h, what a stuck-low data line clocks in) leaves the
// cells and the status as they were, write enable set or not.
TEST(NvSerialPart, AByteThatIsNoCommandChangesNothing) {
    for (const char* part : {"m25p05", "at25f512", "sst25vf512", "sst45lf010", "pm25lv512"}) {
        SCOPED_TRACE(part);
        PartBench b(part);
        b.socket.cells.store(0x10, 0x5A);
        sim::SpiFlash f(&b.socket, b.clock);
        sim::SpiSlave s(&f);
        spi(s, {0x50}, 0);
        spi(s, {0x01, 0x00}, 0);  // no block protection, where the part has it
        b.now += 1000 * 1000 * 1000;
        spi(s, {0x06}, 0);
        const std::uint8_t status = spi(s, {0x05}, 1)[0];
        spi(s, {0x00}, 0);
        b.now += 1000 * 1000 * 1000;
        EXPECT_EQ(spi(s, {0x05}, 1)[0], status);
        EXPECT_EQ(b.socket.cells.read(0x10), 0x5A) << "the cells are not erased";
    }
}

TEST(NvSerialPart, ProtectedAtPowerOnAndNeverReady) {
    PartBench b("sst25vf512");
    b.socket.faults.never_ready = true;
    sim::SpiFlash f(&b.socket, b.clock);
    sim::SpiSlave s(&f);
    EXPECT_EQ(spi(s, {0x05}, 1)[0], 0x0C) << "BP0 and BP1 set at power-on";
    spi(s, {0x06}, 0);
    spi(s, {0x60}, 0);  // protected: the erase is ignored
    EXPECT_EQ(spi(s, {0x05}, 1)[0], 0x0E) << "not busy, WEL still set";
    spi(s, {0x50}, 0);
    spi(s, {0x01, 0x00}, 0);  // protection off; a status write is no program or erase
    b.now += 10 * 1000 * 1000;
    EXPECT_EQ(spi(s, {0x05}, 1)[0], 0x00);
    spi(s, {0x06}, 0);
    spi(s, {0x60}, 0);
    b.now += 1000ull * 1000 * 1000;
    EXPECT_EQ(spi(s, {0x05}, 1)[0] & 0x01, 0x01) << "never ready";
}

}  // namespace
