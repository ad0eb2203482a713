// The NV engine's programming side on simulated boards: the card-number check on both sides, the
// erase decision per part and wiring, the progress marks of each method and their counter across
// calls, and the boundary, unknown-part and closed-pins results of ZephLow_ProgramBuffer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "../scenario/texts.h"
#include "imagebuild/nv.h"
#include "nv/eeprom.h"
#include "nv_fixture.h"

namespace {

using imagebuild::Bytes;
using nvtest::board;
using nvtest::NvBoard;
using scenario::kNoMatch;
using scenario::kPromRefused;

// 64 KiB of varied bytes, every value from 00h to FFh in each page.
Bytes pattern(std::size_t n = 65536) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + (i >> 8));
    return b;
}

Bytes with_tag(std::size_t at, std::uint8_t card_no, std::size_t n = 65536) {
    Bytes b(n, 0xFF);
    const char tag[] = "$HX";
    std::copy(tag, tag + 3, b.begin() + static_cast<long>(at));
    if (at + 14 < n) b[at + 14] = card_no;
    return b;
}

class Program : public NvBoard {
  protected:
    // The marks: what follows the write warnings' last line end.
    std::size_t dots(const std::string& s) {
        std::string marks = s.substr(s.rfind('\n') + 1);
        EXPECT_EQ(marks.find_first_not_of('.'), std::string::npos) << s;
        return marks.size();
    }
    // A serial part's status register, read the way the engine reads it.
    std::uint8_t serial_status() {
        EXPECT_EQ(enable_prom(chip), NVBOOL_True);
        BypassEnable();
        AssertChipSelect();
        SendSerialData(0x05);
        const std::uint8_t s = ReceiveSerialData();
        DeassertChipSelect();
        BypassDisable();
        disable_prom(chip);
        return s;
    }
};

TEST_F(Program, CardNumberOfFileAndCard) {
    const std::string refuse = kNoMatch;
    struct Case {
        const char* what;
        Bytes card;
        Bytes file;
        int unchecked;
        bool fits;
    } cases[] = {
        {"same card number", with_tag(0x200, 3), with_tag(0x200, 3), 0, true},
        {"another card number", with_tag(0x200, 3), with_tag(0x400, 4), 0, false},
        {"-u waives it", with_tag(0x200, 3), with_tag(0x200, 4), 1, true},
        {"file without tag against a card", with_tag(0x200, 3), Bytes(65536, 0xFF), 0, false},
        {"card without tag takes any image", Bytes(65536, 0xFF), with_tag(0x200, 4), 0, true},
        {"card number FFh takes any image", with_tag(0x200, 0xFF), with_tag(0x200, 4), 0, true},
        // A tag below 80h does not count: the card then has none.
        {"card tag before 80h", with_tag(0x40, 3), with_tag(0x200, 4), 0, true},
        {"card tag at 80h counts", with_tag(0x80, 3), with_tag(0x200, 4), 0, false},
        // The search stops where the card-number byte would leave the 64 KiB: the card's own
        // tag at the very end is no tag, the file's tag at FFF1h is the last one that counts.
        {"tag whose number byte lies past the end", with_tag(0xFFF2, 3), with_tag(0x200, 4), 0,
         true},
        {"last tag that counts", with_tag(0xFFF1, 3), with_tag(0xFFF1, 3), 0, true},
        {"last tag that counts, other number", with_tag(0xFFF1, 3), with_tag(0xFFF1, 4), 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        boot(board("sst39vf512"), c.card);
        uncheck = c.unchecked;
        capture();
        TX_NVBOOL r = check_cardno(chip, c.file.data());
        std::string out = captured();
        EXPECT_EQ(r, c.fits ? NVBOOL_True : NVBOOL_False);
        EXPECT_EQ(out, c.fits ? "" : refuse);
        EXPECT_FALSE(adapter()->prom_open()) << "the PROM pins are closed again";
        TearDown();
    }
}

TEST_F(Program, EraseByPartAndWiring) {
    const std::string erase =
        "\nThe screen will go *BLANK* for about 10 seconds during software EEPROM erase\n"
        "..........\nSoftware EEPROM erase finished.\n";
    struct Case {
        const char* part;
        TX_EEPROM_ID id;
        TX_NVBOOL forced;
        TX_NVBOOL result;
        std::string out;
        bool erased;
    } cases[] = {
        {"sst39vf512", EEPROM_ID_unknown, NVBOOL_False, NVBOOL_False, "", false},
        {"sst39vf512", EEPROM_ID_ATMEL_29LV_BV010A, NVBOOL_False, NVBOOL_False, "", false},
        {"sst29ee512", EEPROM_ID_SST_29EE512, NVBOOL_False, NVBOOL_True,
         "Software EEPROM erase unnecessary.\n", false},
        {"at29c512", EEPROM_ID_ATMEL_29C512, NVBOOL_False, NVBOOL_True,
         "Software EEPROM erase unnecessary.\n", false},
        // Forced, a page part takes the chip erase too.
        {"sst29ee512", EEPROM_ID_SST_29EE512, NVBOOL_True, NVBOOL_True, erase, true},
        {"w29c011a", EEPROM_ID_WINBOND_W29C011A_W29EE011, NVBOOL_False, NVBOOL_True, erase, true},
        {"sst39vf512", EEPROM_ID_SST_39VF512, NVBOOL_False, NVBOOL_True, erase, true},
        {"at49f512", EEPROM_ID_ATMEL_49F512, NVBOOL_False, NVBOOL_True, erase, true},
        // A serial part is left to its programming method.
        {"m25p05", EEPROM_ID_ST_M25P05, NVBOOL_False, NVBOOL_True, "", false},
        {"sst25vf512", EEPROM_ID_SST_25VF512, NVBOOL_True, NVBOOL_True, "", false},
    };
    const Bytes old = pattern();
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.part) + " " + std::to_string(c.id));
        boot(board(c.part), old);
        const std::uint64_t t0 = machine->now_ns();
        capture();
        TX_NVBOOL r = chip_erase(c.id, chip, c.forced);
        std::string out = captured();
        EXPECT_EQ(r, c.result);
        EXPECT_EQ(out, c.out);
        std::string cells = eeprom().substr(0, old.size());
        EXPECT_EQ(cells == std::string(old.size(), '\xff'), c.erased);
        if (c.erased) {
            EXPECT_GE(machine->now_ns() - t0, 13'000'000'000ull) << "3 s before, 10 s after";
            EXPECT_FALSE(adapter()->prom_open());
        } else {
            EXPECT_TRUE(cells == std::string(old.begin(), old.end()));
        }
        TearDown();
    }
}

TEST_F(Program, ProgressMarksOfEachMethod) {
    const std::string warning =
        "\nThe screen will go *BLANK* for several seconds during EEPROM write.\n";
    struct Case {
        const char* part;
        TX_EEPROM_ID id;
        std::size_t warnings;
        std::size_t marks;
        std::uint64_t least_ns;   // time the method takes at least
        bool erase = false;       // a byte part, erased first
        bool max_timing = false;  // the part takes its datasheet maximum times
    } cases[] = {
        // 512 pages: a mark at pages 1, 17, 33 ...; about 3 s before the first page.
        {"sst29ee512", EEPROM_ID_SST_29EE512, 2, 32, 3'000'000'000ull},
        // A mark at the bytes at 0, 2048, 4096 ...
        {"sst39vf512", EEPROM_ID_SST_39VF512, 1, 32, 65536ull * 14'000, true},
        // The first byte does not count: marks after 2048, 4096 ... 63488.
        {"sst25vf512", EEPROM_ID_SST_25VF512, 1, 31, 65536ull * 14'000},
        {"m25p05", EEPROM_ID_ST_M25P05, 1, 32, 512ull * 3'000'000},
        // Slow parts within their datasheets: the erase's fixed wait outlasts a 10 s chip erase,
        // the polls of a byte its 300 us, those of a page its 20 ms.
        {"at49f512", EEPROM_ID_ATMEL_49F512, 1, 32, 65536ull * 50'000, true, true},
        {"am29lv001bb", EEPROM_ID_AMD_29LV001B, 1, 32, 65536ull * 300'000, true, true},
        {"at29lv512", EEPROM_ID_ATMEL_29LV512, 2, 32, 512ull * 20'000'000, false, true},
    };
    const Bytes img = pattern();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.part);
        boot(board(c.part, "", c.max_timing ? "timing = \"max\"\n" : ""));
        if (c.erase) {
            capture();
            ASSERT_EQ(chip_erase(c.id, chip, NVBOOL_False), NVBOOL_True);
            captured();
        }
        user_update_frequency = 0;
        const std::uint64_t t0 = machine->now_ns();
        capture();
        DWORD n = ZephLow_ProgramBuffer(c.id, chip, img.data(), 0, 65536);
        std::string out = captured();
        EXPECT_EQ(n, 65536u);
        std::string expect;
        for (std::size_t i = 0; i < c.warnings; ++i) expect += warning;
        expect += std::string(c.marks, '.');
        EXPECT_EQ(out, expect);
        EXPECT_GE(machine->now_ns() - t0, c.least_ns);
        EXPECT_TRUE(eeprom().substr(0, img.size()) == std::string(img.begin(), img.end()))
            << "the part holds the buffer";
        EXPECT_FALSE(adapter()->prom_open());
        // A serial part is left write-disabled (and the 25VF512 out of auto-increment mode):
        // one stray command would otherwise change it.
        if (c.id == EEPROM_ID_SST_25VF512 || c.id == EEPROM_ID_ST_M25P05) {
            EXPECT_EQ(serial_status() & 0x42, 0) << "WEL and AAI clear";
        }
        TearDown();
    }
}

TEST_F(Program, MarkCounterCarriesOverBetweenCalls) {
    boot(board("sst29ee512"));
    const Bytes img = pattern(128 * 20);
    user_update_frequency = 0;
    capture();
    ZephLow_ProgramBuffer(EEPROM_ID_SST_29EE512, chip, img.data(), 0, 128 * 20);
    std::string first = captured();
    EXPECT_EQ(dots(first), 2u) << "pages 1 and 17";
    // The counter stands at 4 of 16: the next call's first mark comes after 12 more pages.
    capture();
    ZephLow_ProgramBuffer(EEPROM_ID_SST_29EE512, chip, img.data(), 0, 128 * 12);
    EXPECT_EQ(dots(captured()), 0u);
    capture();
    ZephLow_ProgramBuffer(EEPROM_ID_SST_29EE512, chip, img.data(), 0, 128);
    EXPECT_EQ(dots(captured()), 1u);
}

TEST_F(Program, BufferResultsWithoutAWrite) {
    struct Case {
        const char* what;
        const char* part;
        std::string device_extra;
        TX_EEPROM_ID id;
        int count;
        DWORD result;
        std::string out;
    } cases[] = {
        {"unknown part", "sst29ee512", "", EEPROM_ID_unknown, 65536, 1, ""},
        {"a part no identification yields", "sst29ee512", "", EEPROM_ID_ATMEL_29LV_BV010A, 65536, 0,
         ""},
        {"a value past the table", "sst29ee512", "", static_cast<TX_EEPROM_ID>(31), 65536, 0, ""},
        {"PROM pins stay closed", "sst39vf512", "prom_enable_fails = true\n", EEPROM_ID_SST_39VF512,
         65536, 1, kPromRefused},
        {"page part and a count off the 128-byte boundary", "sst29ee512", "", EEPROM_ID_SST_29EE512,
         1000, 0,
         "\nThe screen will go *BLANK* for several seconds during EEPROM write.\n"
         "\nThe screen will go *BLANK* for several seconds during EEPROM write.\n"
         "ERROR! Call to program a buffer NOT on 128 byte boundary ... Aborting.\n"},
    };
    const Bytes old = pattern();
    const Bytes img(65536, 0x00);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        boot(board(c.part, c.device_extra), old);
        capture();
        DWORD n = ZephLow_ProgramBuffer(c.id, chip, img.data(), 0, c.count);
        EXPECT_EQ(captured(), c.out);
        EXPECT_EQ(n, c.result);
        EXPECT_TRUE(eeprom() == std::string(old.begin(), old.end())) << "nothing written";
        EXPECT_FALSE(adapter()->prom_open());
        TearDown();
    }
}

TEST_F(Program, WriteFileToFlashReportsAShortWrite) {
    // 1000 bytes on a page part: nothing is written and the write says so.
    boot(board("sst29ee512"));
    imagebuild::NvImageSpec s;
    Bytes img = imagebuild::nv_image(s);
    img.resize(1000);
    std::FILE* f = std::tmpfile();
    std::fwrite(img.data(), 1, img.size(), f);
    std::rewind(f);
    capture();
    EXPECT_EQ(WriteFileToFlash(EEPROM_ID_SST_29EE512, chip, f), NVBOOL_False);
    std::string out = captured();
    std::fclose(f);
    EXPECT_EQ(bytes_read_from_file, 1000);
    const std::string tail =
        "ERROR! Call to program a buffer NOT on 128 byte boundary ... Aborting.\n"
        "Error: Programming cycle had an error ... Aborting.\n";
    ASSERT_GE(out.size(), tail.size());
    EXPECT_EQ(out.substr(out.size() - tail.size()), tail);
}

TEST_F(Program, ByteFailureNamesItsAddressAndTheByteRead) {
    // Bit 0 of 1234h is stuck at 1: 00h never reads back there.
    boot(board("sst39vf512", "", "faults = { stuck_bits = [{ offset = 0x1234, mask = 0x01 }] }\n"));
    Bytes img(0x2000, 0x00);
    capture();
    DWORD n = ZephLow_ProgramBuffer(EEPROM_ID_SST_39VF512, chip, img.data(), 0, 0x2000);
    std::string out = captured();
    EXPECT_EQ(n, 0x1234u) << "the bytes before it";
    EXPECT_NE(out.find("failure at 0x1234, expected 0x00, got 0x01\n"
                       "ERROR! Byte programming failed ... Aborting.\n"),
              std::string::npos)
        << out;
}

TEST_F(Program, PageLoadedLastIsWrittenWhenTheMachineStops) {
    boot(board("sst29ee512"), pattern());
    ASSERT_EQ(enable_prom(chip), NVBOOL_True);
    const DWORD w = kPromWindow;
    plat::write8(nv_base_char, w + 0x5555, 0xAA);
    plat::write8(nv_base_char, w + 0x2AAA, 0x55);
    plat::write8(nv_base_char, w + 0x5555, 0xA0);
    for (DWORD i = 0; i < 128; ++i) plat::write8(nv_base_char, w + 0x400 + i, 0x5A);
    // The program ends right after its last store; nobody looks at the part again.
    plat::delay_ms(20);
    machine->sync_storage();
    EXPECT_EQ(eeprom().substr(0x400, 128), std::string(128, '\x5a'));
}

}  // namespace
