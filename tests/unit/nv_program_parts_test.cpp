// The programming commands of the simulated serial EEPROMs against their datasheet rows: the
// 25VF512's auto-increment mode and its status write that only EWSR right before unlocks, one
// byte per byte program, the 45LF010's byte command and status stream; and a page-write part
// that answers with its write status while a page is being loaded.
#include <gtest/gtest.h>

#include <vector>

#include "part_bench.h"
#include "sim/parallel_flash.h"
#include "sim/spi_flash.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using simtest::PartBench;
using simtest::spi;

std::uint8_t status(sim::SpiSlave& s) {
    return spi(s, {0x05}, 1)[0];
}

TEST(NvSerialProgramming, StatusWriteOnlyRightAfterEwsr) {
    struct Case {
        const char* what;
        std::vector<Bytes> before;  // commands before the status write 01h 00h
        std::uint8_t status_after;
    } cases[] = {
        {"EWSR right before", {{0x50}}, 0x00},
        {"write enable then EWSR", {{0x06}, {0x50}}, 0x00},
        {"write enable alone", {{0x06}}, 0x0E},
        {"EWSR, then another command", {{0x50}, {0x05}}, 0x0C},
        {"nothing", {}, 0x0C},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PartBench p("sst25vf512");
        sim::SpiFlash f(&p.socket, p.clock);
        sim::SpiSlave s(&f);
        for (const Bytes& cmd : c.before) spi(s, cmd, cmd == Bytes{0x05} ? 1 : 0);
        spi(s, {0x01, 0x00});
        p.now += 10'000'000;
        EXPECT_EQ(status(s), c.status_after);
    }
}

TEST(NvSerialProgramming, AutoIncrementModeOnThe25VF512) {
    PartBench p("sst25vf512");
    sim::SpiFlash f(&p.socket, p.clock);
    sim::SpiSlave s(&f);
    // At power-on the blocks are protected: a byte program is not taken, write-enabled or not.
    spi(s, {0x06});
    spi(s, {0x02, 0x30, 0x20, 0x00, 0x55});
    p.now += 20'000;
    EXPECT_EQ(p.socket.cells.read(0x2000), 0xFF);
    spi(s, {0x04});
    spi(s, {0x50});
    spi(s, {0x01, 0x00});
    p.now += 10'000'000;
    spi(s, {0xAF, 0x30, 0x12, 0x34, 0x11});  // without write enable: ignored
    EXPECT_EQ(p.socket.cells.read(0x1234), 0xFF);
    spi(s, {0x06});
    // The address bytes carry the PROM window's 30h on top; the part decodes its own 16 bits.
    spi(s, {0xAF, 0x30, 0x12, 0x34, 0x11});
    EXPECT_EQ(status(s), 0x43) << "busy, WEL and AAI set";
    p.now += 20'000;
    EXPECT_EQ(status(s), 0x42);
    spi(s, {0xAF, 0x22});
    p.now += 20'000;
    // Other commands go unanswered and are not taken in the mode.
    EXPECT_EQ(spi(s, {0x03, 0x00, 0x12, 0x34}, 1)[0], 0xFF);
    spi(s, {0x60});
    spi(s, {0xAF, 0x33});
    p.now += 20'000;
    spi(s, {0x04});
    EXPECT_EQ(status(s), 0x00) << "write disable ends the mode and clears WEL";
    EXPECT_EQ(p.socket.cells.read(0x1234), 0x11);
    EXPECT_EQ(p.socket.cells.read(0x1235), 0x22);
    EXPECT_EQ(p.socket.cells.read(0x1236), 0x33) << "the erase in the mode was not taken";
    spi(s, {0xAF, 0x44});
    EXPECT_EQ(p.socket.cells.read(0x1237), 0xFF) << "out of the mode a short AAI is nothing";
    // A byte program takes one byte, however many follow it.
    spi(s, {0x06});
    spi(s, {0x02, 0x30, 0x20, 0x00, 0x55, 0x66, 0x77});
    EXPECT_EQ(p.socket.cells.read(0x2000), 0x55);
    EXPECT_EQ(p.socket.cells.read(0x2001), 0xFF);
    // A chip erase needs the write enable too.
    p.now += 20'000;
    spi(s, {0x04});
    spi(s, {0x60});
    p.now += 1'000'000'000;
    EXPECT_EQ(p.socket.cells.read(0x2000), 0x55);
    spi(s, {0x06});
    spi(s, {0x60});
    p.now += 1'000'000'000;
    EXPECT_EQ(p.socket.cells.read(0x2000), 0xFF);
}

TEST(NvSerialProgramming, ByteCommandAndStatusStreamOfThe45LF010) {
    PartBench p("sst45lf010");
    sim::SpiFlash f(&p.socket, p.clock);
    sim::SpiSlave s(&f);
    spi(s, {0x10, 0x31, 0x00, 0x05, 0xA5, 0x00});
    // Status stream: bit 0 is 0 while busy, 1 when ready; read again and again while selected.
    EXPECT_EQ(spi(s, {0x9F}, 2), (Bytes{0x00, 0x00}));
    p.now += 14'000;
    EXPECT_EQ(spi(s, {0x9F}, 2), (Bytes{0x01, 0x01}));
    EXPECT_EQ(p.socket.cells.read(0x10005), 0xA5);
    EXPECT_EQ(p.socket.cells.read(0x10006), 0xFF);
    // The chip erase with its trailing bytes, busy for its 70 ms.
    spi(s, {0x60, 0x00, 0x00, 0x00, 0xD0, 0x00});
    p.now += 69'000'000;
    EXPECT_EQ(spi(s, {0x9F}, 1)[0] & 1, 0);
    p.now += 1'000'000;
    EXPECT_EQ(spi(s, {0x9F}, 1)[0] & 1, 1);
    EXPECT_EQ(p.socket.cells.read(0x10005), 0xFF);
}

TEST(NvParallelProgramming, PageBeingLoadedAnswersWithItsWriteStatus) {
    PartBench p("sst29ee512");
    sim::ParallelFlash f(&p.socket, p.clock);
    f.write(0x5555, 0xAA);
    f.write(0x2AAA, 0x55);
    f.write(0x5555, 0xA0);
    for (std::uint32_t i = 0; i < 128; ++i) f.write(0x100 + i, i == 127 ? 0xFF : 0x12);
    // The cells still hold FFh at 17Fh, the byte loaded there: a read must not pass for done.
    std::uint8_t during = f.read(0x17F);
    EXPECT_EQ(during & 0x80, 0x00) << "DQ7 the complement of the loaded FFh";
    EXPECT_NE(f.read(0x100), 0x12);
    p.now += sim::ParallelFlash::kByteLoadNs + 10'000'000;
    EXPECT_EQ(f.read(0x17F), 0xFF);
    EXPECT_EQ(f.read(0x100), 0x12);
}

}  // namespace
