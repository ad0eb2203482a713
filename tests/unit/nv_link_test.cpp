// The PROM window and the serial link of the NV engine against the simulated board: the exact
// control-register writes, the bit order on the pins, the status waits and their limits.
#include <gtest/gtest.h>

#include "../scenario/texts.h"
#include "hw/timing.h"
#include "nv_fixture.h"

namespace {

using nvtest::board;
using nvtest::NvBoard;
using scenario::kPromRefused;

constexpr std::uint32_t kControl = 0xf0000000 + 0x1204;

class Link : public NvBoard {};

TEST_F(Link, BypassWritesFromAZeroControlValue) {
    boot(board("m25p05"));
    start_trace();
    BypassEnable();
    BypassDisable();
    // Bypass on with the part deselected and the clock low in one write, then bypass off.
    EXPECT_EQ(writes_to(kControl), (std::vector<std::uint32_t>{0x03, 0x02}));
}

TEST_F(Link, SendShiftsTheMostSignificantBitFirstWithOnePulseEach) {
    boot(board("m25p05"));
    BypassEnable();
    AssertChipSelect();
    start_trace();
    SendSerialData(0xA5);
    std::vector<std::uint32_t> w = writes_to(kControl);
    // Per bit: set the data bit, clock high, clock low.
    ASSERT_EQ(w.size(), 24u);
    const int bits[8] = {1, 0, 1, 0, 0, 1, 0, 1};
    for (int n = 0; n < 8; ++n) {
        SCOPED_TRACE(n);
        std::uint32_t data = bits[n] ? 0x08 : 0x00;
        EXPECT_EQ(w[3 * n], 0x01u | data);  // bypass on, selected, clock low
        EXPECT_EQ(w[3 * n + 1], 0x05u | data);
        EXPECT_EQ(w[3 * n + 2], 0x01u | data);
    }
}

TEST_F(Link, ReceiveSamplesTheDataLineBeforeEachPulse) {
    // A part that does not drive its output reads as ones; one that answers 9Fh with zeros
    // holds the line low.
    boot(board("spi-custom", "", "size = 65536\nreplies = { 0x9f = [0x00] }\n"));
    ASSERT_EQ(enable_prom(chip), NVBOOL_True);
    BypassEnable();
    AssertChipSelect();
    SendSerialData(0x33);  // not a command of this part
    EXPECT_EQ(ReceiveSerialData(), 0xFF);
    DeassertChipSelect();
    AssertChipSelect();
    SendSerialData(0x9F);
    EXPECT_EQ(ReceiveSerialData(), 0x00);
    EXPECT_EQ(ReceiveSerialData(), 0x00);
    DeassertChipSelect();
    BypassDisable();
}

TEST_F(Link, PromAccessOpensOnlyWhenTheRegisterReadsBackZero) {
    boot(board("m25p05", "prom_enable_fails = true\n"));
    capture();
    EXPECT_EQ(enable_prom(chip), NVBOOL_False);
    EXPECT_EQ(disable_prom(chip), NVBOOL_True);
    EXPECT_EQ(captured(), kPromRefused);
}

TEST_F(Link, WindowReadsTheSerialPartOnlyWithBypassOffAndAccessOpen) {
    std::vector<std::uint8_t> img(65536, 0xFF);
    img[0] = 0x55;
    img[1] = 0xAA;
    boot(board("m25p05"), img);
    EXPECT_EQ(plat::read8(nv_base_char, kPromWindow), 0xFF) << "access closed at power-on";
    ASSERT_EQ(enable_prom(chip), NVBOOL_True);
    EXPECT_EQ(plat::read8(nv_base_char, kPromWindow + 1), 0xAA);
    BypassEnable();
    EXPECT_EQ(plat::read8(nv_base_char, kPromWindow + 1), 0xFF);
    BypassDisable();
    EXPECT_EQ(plat::read8(nv_base_char, kPromWindow), 0x55);
    disable_prom(chip);
}

// The pin and PROM access registers written at any width and alignment are the registers the
// dword accesses see: the read-back with the part's data line in bit 4, and whether the window
// reads the part.
TEST_F(Link, ControlRegistersWrittenAtAnyWidthAreTheOnesTheLinkUses) {
    struct Write {
        unsigned width;
        std::uint32_t off;
        std::uint32_t v;
    };
    struct Case {
        const char* name;
        std::vector<Write> writes;  // after the access is opened
        std::uint32_t control;      // the dword at 1204h read back
        std::uint8_t window;        // PROM byte 0 read through the window
    } cases[] = {
        // Bypass on, deselected: the part does not drive its output, the line reads high.
        {"dword", {{4, 0x1204, 0x03}}, 0x13, 0xFF},
        {"word", {{2, 0x1204, 0x0003}}, 0x13, 0xFF},
        {"byte", {{1, 0x1204, 0x03}}, 0x13, 0xFF},
        {"dword from 1202h", {{4, 0x1202, 0x00030000}}, 0x13, 0xFF},
        {"bypass off again by a byte", {{4, 0x1204, 0x03}, {1, 0x1204, 0x02}}, 0x02, 0x55},
        // Bypass off with chip select and clock where they were, and the same dword again:
        // both move nothing the part reacts to, yet the part no longer sees the pins.
        {"bypass off again by dwords",
         {{4, 0x1204, 0x03}, {4, 0x1204, 0x02}, {4, 0x1204, 0x02}},
         0x02,
         0x55},
        // ... and a clock pulse after that, with chip select low, no longer reaches the part.
        {"bypass off by a dword, then selected and clocked",
         {{4, 0x1204, 0x03}, {4, 0x1204, 0x02}, {4, 0x1204, 0x00}, {4, 0x1204, 0x04}},
         0x04,
         0x55},
        // Closing the access takes the pins from software: the data line reads low.
        {"closed by a byte", {{4, 0x1204, 0x03}, {1, 0x1850, 0x01}}, 0x03, 0xFF},
        {"closed from 184Eh", {{4, 0x184E, 0x00010000}}, 0x00, 0xFF},
        {"reopened by a word", {{1, 0x1850, 0x01}, {2, 0x1850, 0x0000}}, 0x00, 0x55},
    };
    std::vector<std::uint8_t> img(65536, 0xFF);
    img[0] = 0x55;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        boot(board("m25p05"), img);
        ASSERT_EQ(enable_prom(chip), NVBOOL_True);
        for (const Write& w : c.writes) {
            if (w.width == 1) plat::write8(nv_base, w.off, static_cast<std::uint8_t>(w.v));
            if (w.width == 2) plat::write16(nv_base, w.off, static_cast<std::uint16_t>(w.v));
            if (w.width == 4) plat::write32(nv_base, w.off, w.v);
        }
        const std::uint32_t control = plat::read32(nv_base, 0x1204);
        EXPECT_EQ(control, c.control);
        EXPECT_EQ(plat::read16(nv_base, 0x1204), control & 0xFFFF);
        EXPECT_EQ(plat::read8(nv_base, 0x1204), control & 0xFF);
        EXPECT_EQ(plat::read8(nv_base_char, kPromWindow), c.window);
        disable_prom(chip);
    }
}

// Chip select lowered by a dword written from 1202h reaches the part with the next pin write,
// even one that moves nothing else: the part answers the command that follows.
TEST_F(Link, PinsSetFromANeighbouringDwordReachThePartWithTheNextWrite) {
    boot(board("spi-custom", "", "size = 65536\nreplies = { 0x9f = [0x00] }\n"));
    ASSERT_EQ(enable_prom(chip), NVBOOL_True);
    BypassEnable();
    plat::write32(nv_base, 0x1202, 0x00010000);  // bypass on, selected, clock low
    SendSerialData(0x9F);
    EXPECT_EQ(ReceiveSerialData(), 0x00);
    DeassertChipSelect();
    BypassDisable();
}

// Makes the part busy: a chip erase after a write enable.
void erase_chip() {
    AssertChipSelect();
    SendSerialData(0x06);
    DeassertChipSelect();
    AssertChipSelect();
    SendSerialData(0xC7);
    DeassertChipSelect();
}

struct LinkWaitCase {
    const char* name;
    bool never_ready;
    int initial, poll;
    std::size_t port_writes;  // EBh writes: pacing, plus three per status command
    bool message;
};

TEST_F(Link, WaitForReadyCountsItsStatusReadsAndPacing) {
    const LinkWaitCase cases[] = {
        {"ready at once, port pacing", false, 20, 2, 20 + 3, false},
        {"never ready, port pacing", true, 20, 2, 20 + 999 * 2 + 1000 * 3, true},
        {"ready at once, timer", false, 5000, 2000, 3, false},
        {"never ready, timer", true, 5000, 2000, 1000 * 3, true},
    };
    for (const LinkWaitCase& c : cases) {
        SCOPED_TRACE(c.name);
        boot(board("m25p05", "", c.never_ready ? "faults = { never_ready = true }\n" : ""));
        ASSERT_EQ(enable_prom(chip), NVBOOL_True);
        BypassEnable();
        if (c.never_ready) erase_chip();
        start_trace();
        std::uint64_t t0 = machine->now_ns();
        capture();
        WaitForReady(c.initial, c.poll);
        std::string out = captured();
        std::uint64_t took = machine->now_ns() - t0;
        const std::vector<std::size_t> n = count_traced({"out    00eb", "in     0061"});
        EXPECT_EQ(n[0], c.port_writes);
        EXPECT_EQ(out, c.message ? "Exceeded maximum wait time to program a single page" : "");
        if (c.initial == 5000) {
            // wait15microsec(333) before the first read, and (for a busy part) 999 polls of
            // wait15microsec(133).
            EXPECT_GE(took, 333u * 15000u);
            if (c.never_ready) {
                EXPECT_GE(took, 333u * 15000u + 999u * 133u * 15000u);
            }
        } else {
            EXPECT_EQ(n[1], 0u) << "the port-paced wait never uses the timer";
        }
        BypassDisable();
        disable_prom(chip);
        disable_prom(chip);
    }
}

TEST_F(Link, WaitForReadyEndsWhenTheErasedPartComesReady) {
    boot(board("m25p05"));
    ASSERT_EQ(enable_prom(chip), NVBOOL_True);
    BypassEnable();
    erase_chip();  // 2 s of chip erase: longer than 50 ms + 999 x 30 ms would not be
    capture();
    WaitForReady(50000, 30000);
    EXPECT_EQ(captured(), "");
    EXPECT_EQ(byStatusRegister & 0x01, 0);
    BypassDisable();
    disable_prom(chip);
}

TEST_F(Link, WaitForReady1ReadsTheStatusWhileSelected) {
    const bool never[] = {false, true};
    for (bool n : never) {
        SCOPED_TRACE(n);
        boot(board("sst45lf010", "", n ? "faults = { never_ready = true }\n" : ""));
        ASSERT_EQ(enable_prom(chip), NVBOOL_True);
        BypassEnable();
        // Busy after a byte program: 10h, the address, the byte, 00h.
        AssertChipSelect();
        for (BYTE b : {0x10, 0x30, 0x00, 0x00, 0x5A, 0x00}) SendSerialData(b);
        DeassertChipSelect();
        capture();
        WaitForReady1(0, 0);
        EXPECT_EQ(captured(), n ? "Exceeded maximum wait time to program a single page" : "");
        BypassDisable();
        disable_prom(chip);
        disable_prom(chip);
    }
}

}  // namespace
