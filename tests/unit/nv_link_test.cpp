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

// Makes the part busy: a chip erase after a write enable.
void erase_chip() {
    AssertChipSelect();
    SendSerialData(0x06);
    DeassertChipSelect();
    AssertChipSelect();
    SendSerialData(0xC7);
    DeassertChipSelect();
}

struct WaitCase {
    const char* name;
    bool never_ready;
    int initial, poll;
    std::size_t port_writes;  // EBh writes: pacing, plus three per status command
    bool message;
};

TEST_F(Link, WaitForReadyCountsItsStatusReadsAndPacing) {
    const WaitCase cases[] = {
        {"ready at once, port pacing", false, 20, 2, 20 + 3, false},
        {"never ready, port pacing", true, 20, 2, 20 + 999 * 2 + 1000 * 3, true},
        {"ready at once, timer", false, 5000, 2000, 3, false},
        {"never ready, timer", true, 5000, 2000, 1000 * 3, true},
    };
    for (const WaitCase& c : cases) {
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
        auto lines = trace();
        EXPECT_EQ(count(lines, "out    00eb"), c.port_writes);
        EXPECT_EQ(out, c.message ? "Exceeded maximum wait time to program a single page" : "");
        if (c.initial == 5000) {
            // wait15microsec(333) before the first read, and (for a busy part) 999 polls of
            // wait15microsec(133).
            EXPECT_GE(took, 333u * 15000u);
            if (c.never_ready) {
                EXPECT_GE(took, 333u * 15000u + 999u * 133u * 15000u);
            }
        } else {
            EXPECT_EQ(count(lines, "in     0061"), 0u)
                << "the port-paced wait never uses the timer";
        }
        BypassDisable();
        disable_prom(chip);
        TearDown();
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
        TearDown();
    }
}

}  // namespace
