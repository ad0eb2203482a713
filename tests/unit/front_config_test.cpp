// The configuration reader: statements, limits, scanning across lines and the debug lines.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "ati/asicinfo.h"
#include "front/config.h"
#include "hw/flags.h"

namespace {

// Backing store for the reader's global tables, sized to the limits so that every index up to
// kMaxAsic - 1 and kMaxRom - 1 exists. The vectors value-initialize their records. A Tables object
// must outlive every use of asicinfo and rominfo made through it, since those globals are plain
// pointers into its vectors.
struct Tables {
    std::vector<ASICINFO> asics = std::vector<ASICINFO>(kMaxAsic);
    std::vector<ROMINFO> roms = std::vector<ROMINFO>(kMaxRom);
};

// Reads `text` as hvburn.cfg into fresh tables; returns what the debug print wrote.
std::string read_config(Tables& t, const std::string& text, bool debug = true) {
    asicinfo = t.asics.data();
    rominfo = t.roms.data();
    // The counts are globals shared by the whole test program, so they are cleared here to keep an
    // earlier read out of this one's results.
    nasic = 0;
    nrom = 0;
    debugMode = debug ? 1 : 0;
    // The stream reads straight from the caller's string, which must stay alive until fclose. The
    // cast only satisfies fmemopen's signature, as mode "r" does not write. The length comes from
    // size(), so NUL bytes inside the text reach the reader too.
    FILE* f = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
    // fmemopen may refuse a zero-length buffer, so empty text is replaced by a stream that is at
    // its end at once.
    if (text.empty()) f = std::fopen("/dev/null", "r");
    // Capture surrounds only the readconfig call and has to be ended by GetCapturedStdout before
    // another capture can start.
    testing::internal::CaptureStdout();
    readconfig(f);
    std::string out = testing::internal::GetCapturedStdout();
    std::fclose(f);
    debugMode = 0;
    return out;
}

// A minimal family with no lists of its own, put in front of list statements because they attach
// to the family read before them.
const char* kFamily = "asic 5144 FFFF R100 FFFF 0 0\n";

TEST(ConfigReader, FamilyRecordAndDebugLine) {
    Tables t;
    // 5145 & FFF0 gives 5140, and the debug line shows that masked id, not the one written. It
    // prints hex in lower case without leading zeros, so 00F00000 comes out as f00000.
    std::string out = read_config(t, "asic 5145 FFF0 RadeonFamily 40 00F00000 00300000 ; remark\n");
    ASSERT_EQ(nasic, 1);
    const ASICINFO& a = t.asics[0];
    EXPECT_STREQ(a.ref, "asic");
    EXPECT_EQ(a.id, 0x5140);  // stored already masked: matches 5140h-514Fh
    EXPECT_EQ(a.idmask, 0xFFF0);
    EXPECT_STREQ(a.desc, "RadeonFamily");
    EXPECT_EQ(a.flreg, 0x40);
    EXPECT_EQ(a.flmask, 0x00F00000u);
    EXPECT_EQ(a.flval, 0x00300000u);
    EXPECT_EQ(a.ninit + a.nres + a.nend + a.nenable + a.ndisable, 0);
    EXPECT_EQ(out, "0: asic 5140 fff0 RadeonFamily 40 f00000 300000\n");
}

TEST(ConfigReader, KeywordsIgnoreCaseAndRefKeepsSpelling) {
    Tables t;
    // The stored ref keeps the spelling of the file while the debug line prints the keyword in
    // lower case: Asic_SF is stored, asic_sf is printed.
    std::string out = read_config(
        t, "ASIC 5144 FFFF A FFFF 0 0\nAsic_SF 5B60 FFF0 B FFFF 0 0\nROM b5bf X 20000 0\n");
    ASSERT_EQ(nasic, 2);
    EXPECT_STREQ(t.asics[0].ref, "ASIC");
    EXPECT_STREQ(t.asics[1].ref, "Asic_SF");
    EXPECT_EQ(nrom, 1);
    EXPECT_EQ(out,
              "0: asic 5144 ffff A ffff 0 0\n"
              "1: asic_sf 5b60 fff0 B ffff 0 0\n"
              "rom b5bf X 20000 0\n");
}

TEST(ConfigReader, RomRecord) {
    Tables t;
    // The two numbers after the name use different bases: the size is hex, with or without 0x, and
    // the segment size is decimal. So 128 is stored as 128 and not 0x128, and it is printed back
    // in decimal.
    std::string out = read_config(t, "rom 0x07BF SST29EE010 0x20000 128 trailing words\n");
    ASSERT_EQ(nrom, 1);
    EXPECT_EQ(t.roms[0].id, 0x07BF);
    EXPECT_STREQ(t.roms[0].desc, "SST29EE010");
    EXPECT_EQ(t.roms[0].size, 0x20000u);
    EXPECT_EQ(t.roms[0].segsize, 128u);
    EXPECT_EQ(out, "rom 7bf SST29EE010 20000 128\n");
}

TEST(ConfigReader, ListStatementsAndTheirDebugLines) {
    Tables t;
    // init_reg takes a register and two and/or pairs, five fields in all; the other three take a
    // register and one pair. Each list has its own count, so the four statements all land in slot
    // 0 of their own arrays.
    std::string out = read_config(t, std::string(kFamily) +
                                         "init_reg 50 FFFFFFFE 1 FFFFFFFF 0\n"
                                         "end_reg 60 0 5\n"
                                         "wr_en 30 FFFFFF7F 80\n"
                                         "wr_dis 30 FFFFFF7F 0\n");
    const ASICINFO& a = t.asics[0];
    ASSERT_EQ(a.ninit, 1);
    EXPECT_EQ(a.initreg[0], 0x50);
    EXPECT_EQ(a.initand[0], 0xFFFFFFFEu);
    EXPECT_EQ(a.initor[0], 1u);
    EXPECT_EQ(a.initand2[0], 0xFFFFFFFFu);
    EXPECT_EQ(a.initor2[0], 0u);
    ASSERT_EQ(a.nend, 1);
    EXPECT_EQ(a.endreg[0], 0x60);
    EXPECT_EQ(a.endor[0], 5u);
    ASSERT_EQ(a.nenable, 1);
    EXPECT_EQ(a.enand[0], 0xFFFFFF7Fu);
    EXPECT_EQ(a.enor[0], 0x80u);
    ASSERT_EQ(a.ndisable, 1);
    EXPECT_EQ(a.disreg[0], 0x30);
    EXPECT_EQ(out,
              "0: asic 5144 ffff R100 ffff 0 0\n"
              "init_reg 50 fffffffe 1 ffffffff 0\n"
              "end_reg 60 0 5\n"
              "wr_en 30 ffffff7f 80\n"
              "wr_dis 30 ffffff7f 0\n");
}

// Fields run on across line ends; whatever happens, the rest of the line where scanning stopped
// is skipped.
TEST(ConfigReader, ScanningAcrossLines) {
    // One input text with the counts it must leave behind. flval and ninit are compared only when
    // the case expects a family.
    struct Case {
        const char* name;
        std::string text;
        int nasic;
        int nrom;
        DWORD flval;  // of family 0 when there is one
        int ninit;
    };
    // The first two cases differ by one letter. A missing last field makes the reader look for a
    // hex number on the next line: the i of init_reg is no hex digit, so the family is dropped,
    // while the e of end_reg is one, so the family is kept with flval 0xE. In both, the rest of
    // that second line is skipped and the rom line after it is still read.
    const Case cases[] = {
        {"short asic then init_reg: both lost",
         "asic 5144 FFFF R100 FFFF 0\ninit_reg 50 0 1 0 0\nrom b5bf X 20000 0\n", 0, 1, 0, 0},
        {"short asic then end_reg: flval is the e of end_reg, end_reg line lost",
         "asic 5144 FFFF R100 FFFF 0\nend_reg 60 0 5\nrom b5bf X 20000 0\n", 1, 1, 0xE, 0},
        {"keyword alone takes its fields from the next line, the rest of that line is skipped",
         "asic\n5144 FFFF R100 FFFF 0 0 rom b5bf X 20000 0\nrom b5bf Y 20000 0\n", 1, 1, 0, 0},
        {"a lone unknown word costs the next line too",
         "bogus\nrom b5bf X 20000 0\nrom b5bf Y 20000 0\n", 0, 1, 0, 0},
        {"unknown keyword with fields costs only its own line", "bogus 1 2 3\nrom b5bf X 20000 0\n",
         0, 1, 0, 0},
        {"tab after the keyword makes it another word",
         "asic\t5144 FFFF R100 FFFF 0 0\nrom b5bf X 20000 0\n", 0, 1, 0, 0},
        {"line indented with a tab is not a statement",
         "\tasic 5144 FFFF R100 FFFF 0 0\nrom b5bf X 20000 0\n", 0, 1, 0, 0},
        {"tabs between fields are white space",
         "asic 5144\tFFFF\tR100\tFFFF\t0\t7\nrom b5bf X 20000 0\n", 1, 1, 7, 0},
        {"comment lines and a comment right after a keyword",
         "; a comment\n   ; another\nrom;comment\nb5bf X 20000 0 more\nrom b5bf Y 20000 0\n", 0, 2,
         0, 0},
        {"list statement before the first family is dropped",
         "init_reg 50 0 1 0 0\nasic 5144 FFFF R100 FFFF 0 0\nrom b5bf X 20000 0\n", 1, 1, 0, 0},
        {"statement cut short by the end of the file", "rom b5bf X 20000", 0, 0, 0, 0},
        {"DOS line ends",
         "asic 5144 FFFF R100 FFFF 0 0\r\ninit_reg\r\n50 0 1 0 0\r\nrom b5bf X 20000 0\r\n", 1, 1,
         0, 1},
        {"0x prefixes", "asic 0x5144 0xFFFF R100 0xFFFF 0x0 0x1F\nrom 0xb5bf X 0x20000 0\n", 1, 1,
         0x1F, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Tables t;
        read_config(t, c.text, false);
        EXPECT_EQ(nasic, c.nasic);
        EXPECT_EQ(nrom, c.nrom);
        if (c.nasic > 0) {
            EXPECT_EQ(t.asics[0].flval, c.flval);
            EXPECT_EQ(t.asics[0].ninit, c.ninit);
        }
    }
}

TEST(ConfigReader, KeywordAloneThenNextLineIsTheStatement) {
    Tables t;
    // The fields of the lone rom come from the second line. The Y record there follows a complete
    // statement on the same line, so it is skipped as trailing text and Z takes slot 1.
    read_config(t, "rom\nb5bf X 20000 0 rom 5dbf Y 10000 128\nrom 07bf Z 20000 128\n", false);
    ASSERT_EQ(nrom, 2);
    EXPECT_STREQ(t.roms[0].desc, "X");
    EXPECT_STREQ(t.roms[1].desc, "Z");
}

TEST(ConfigReader, DescriptionsCutTo15Characters) {
    Tables t;
    // Fifteen characters plus the terminator fill the 16 bytes of desc. The cut applies to storage
    // only: the whole word is consumed, or its tail would be taken for the next hex field.
    read_config(
        t, "asic 5144 FFFF ABCDEFGHIJKLMNOPQRST FFFF 0 0\nrom b5bf 0123456789abcdefXYZ 20000 0\n");
    EXPECT_STREQ(t.asics[0].desc, "ABCDEFGHIJKLMNO");
    EXPECT_STREQ(t.roms[0].desc, "0123456789abcde");
}

TEST(ConfigReader, ListLimitsPerFamily) {
    std::string text = kFamily;
    // The register numbers are written in decimal but read as hex, so the entry for i = 15 is
    // stored as 0x15. Each loop writes one statement more than its list holds.
    for (int i = 0; i < 17; ++i) text += "init_reg " + std::to_string(i) + " 0 1 0 0\n";
    for (int i = 0; i < 17; ++i) text += "end_reg " + std::to_string(i) + " 0 1\n";
    for (int i = 0; i < 9; ++i) text += "wr_en " + std::to_string(i) + " 0 1\n";
    for (int i = 0; i < 9; ++i) text += "wr_dis " + std::to_string(i) + " 0 1\n";
    Tables t;
    read_config(t, text, false);
    const ASICINFO& a = t.asics[0];
    EXPECT_EQ(a.ninit, 16);
    EXPECT_EQ(a.initreg[15], 0x15);  // the 16th is kept, the 17th dropped
    EXPECT_EQ(a.nend, 16);
    EXPECT_EQ(a.nenable, 8);
    EXPECT_EQ(a.enreg[7], 7);
    EXPECT_EQ(a.ndisable, 8);
}

TEST(ConfigReader, FamilyAndPartLimits) {
    std::string text;
    // As the digits are read as hex, the 64th family, i = 63, is written 1063 and stored as
    // 0x1063. The mask FFFF leaves the id whole.
    for (int i = 0; i < 65; ++i) text += "asic " + std::to_string(1000 + i) + " FFFF F FFFF 0 0\n";
    text += "init_reg 50 0 1 0 0\n";
    for (int i = 0; i < 257; ++i) text += "rom " + std::to_string(1000 + i) + " R 20000 0\n";
    Tables t;
    read_config(t, text, false);
    EXPECT_EQ(nasic, 64);
    EXPECT_EQ(t.asics[63].id, 0x1063);
    EXPECT_EQ(t.asics[63].ninit, 1);  // the list statement after the dropped 65th goes to the 64th
    EXPECT_EQ(nrom, 256);
    EXPECT_EQ(t.roms[255].id, 0x1255);
}

TEST(ConfigReader, TuningValues) {
    // delay and repeat are the values expected in delaycount and errorcount after the text is
    // read.
    struct Case {
        const char* text;
        WORD delay;
        WORD repeat;
    };
    // A repeat of 0 is raised to 1, while a delay of 0 stays 0. The last delay case separates
    // dropping from truncation: 2147483648 is 0x80000000, whose low 16 bits are 0, so the expected
    // 1 shows that the default was left in place.
    const Case cases[] = {
        {"", 1, 1},
        {"repeat 0\ndelay 0\n", 0, 1},
        {"repeat 5\ndelay 20\n", 20, 5},
        {"repeat 65537\n", 1, 1},  // low 16 bits
        {"delay -1\n", 0xFFFF, 1},
        {"delay 2147483647\n", 0xFFFF, 1},  // the largest number a field takes
        {"delay 2147483648\n", 1, 1},       // one more: dropped, not taken as negative
        {"repeat x\n", 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Tables t;
        // Seeded with a value no case expects, so the empty text proves that the reader itself
        // sets both to their default of 1.
        delaycount = 77;
        errorcount = 77;
        read_config(t, c.text, false);
        EXPECT_EQ(delaycount, c.delay);
        EXPECT_EQ(errorcount, c.repeat);
    }
}

TEST(ConfigReader, SixteenBitFieldsKeepTheirLowBits) {
    Tables t;
    read_config(t, "asic 15144 1FFFF R FFFF0040 0 0\ninit_reg 10050 0 1 0 0\nrom 1B5BF X 20000 0\n",
                false);
    EXPECT_EQ(t.asics[0].id, 0x5144);
    EXPECT_EQ(t.asics[0].idmask, 0xFFFF);
    EXPECT_EQ(t.asics[0].flreg, 0x0040);
    EXPECT_EQ(t.asics[0].initreg[0], 0x0050);
    EXPECT_EQ(t.roms[0].id, 0xB5BF);
}

// Numbers no field can hold drop their statement instead of being acted on with a value the
// author did not write.
TEST(ConfigReader, NumbersWiderThan32BitsDropTheStatement) {
    Tables t;
    // 1FFFFFFFF and 100000000 are hex numbers of 33 bits, one more than a field holds, while
    // FFFFFFFF just fits. A dropped rom uses up no slot, so Z, the third one written, is stored at
    // index 0.
    read_config(t,
                std::string(kFamily) +
                    "init_reg 50 1FFFFFFFF 1 0 0\nrom b5bf X 100000000 0\n"
                    "rom b5bf Y 20000 99999999999\nrepeat 99999999999\n"
                    "rom b5bf Z FFFFFFFF 0\n",
                false);
    EXPECT_EQ(t.asics[0].ninit, 0);
    ASSERT_EQ(nrom, 1);
    EXPECT_STREQ(t.roms[0].desc, "Z");
    EXPECT_EQ(t.roms[0].size, 0xFFFFFFFFu);
    EXPECT_EQ(errorcount, 1);
}

TEST(ConfigReader, EmptyOrCommentsOnly) {
    for (const char* text : {"", "; nothing here\n;\n\n   \n", "\n\n\n"}) {
        Tables t;
        // Debug printing is on here, so empty output also shows that comments and blank lines
        // print nothing.
        EXPECT_EQ(read_config(t, text), "");
        EXPECT_EQ(nasic, 0);
        EXPECT_EQ(nrom, 0);
    }
}

TEST(ConfigReader, LongWordsAreReadWhole) {
    // A 300-character keyword and description are read to their end; the next statement stands.
    std::string longword(300, 'k');
    Tables t;
    read_config(t,
                longword + " 1 2\nasic 5144 FFFF " + longword + " FFFF 0 0\nrom b5bf X 20000 0\n",
                false);
    EXPECT_EQ(nasic, 1);
    EXPECT_EQ(std::string(t.asics[0].desc), std::string(15, 'k'));
    EXPECT_EQ(nrom, 1);
}

TEST(ConfigReader, AnyBytesAreReadSafely) {
    // The fixed seed gives the same texts on each run, so a failing round can be repeated.
    std::mt19937 rng(12345);
    // Holds the letters of asic, rom and the list statements, hex digits, separators and two bytes
    // above 127. Drawing three bytes in four from it makes keyword-like input more likely than
    // purely random bytes would.
    const std::string alphabet = "asicromnt_egwdp0123456789abcdefxX;\n\r\t \xff\x80";
    for (int round = 0; round < 300; ++round) {
        std::string text;
        int len = static_cast<int>(rng() % 2000);
        for (int i = 0; i < len; ++i) {
            if (rng() % 4 == 0)
                text += static_cast<char>(rng() % 256);
            else
                text += alphabet[rng() % alphabet.size()];
        }
        Tables t;
        read_config(t, text, round % 2 == 0);
        // The counts are checked before the loop uses nasic as its bound, as a larger count would
        // index past the end of the tables.
        ASSERT_LE(nasic, kMaxAsic);
        ASSERT_LE(nrom, kMaxRom);
        for (int i = 0; i < nasic; ++i) {
            ASSERT_LE(t.asics[i].ninit, kMaxInit);
            ASSERT_LE(t.asics[i].nend, kMaxEnd);
            ASSERT_LE(t.asics[i].nenable, kMaxEnable);
            ASSERT_LE(t.asics[i].ndisable, kMaxDisable);
            // The last byte of desc has to be the terminator even when the word was cut to fit.
            ASSERT_EQ(t.asics[i].desc[15], '\0');
        }
    }
}

TEST(ConfigReader, ShippedFileDefinesFamiliesAndParts) {
    Tables t;
    // HV_SOURCE_DIR must be a string literal, as it is joined to the file name at compile time.
    FILE* f = std::fopen(HV_SOURCE_DIR "/hvburn.cfg", "r");
    ASSERT_NE(f, nullptr);
    asicinfo = t.asics.data();
    rominfo = t.roms.data();
    nasic = nrom = 0;
    readconfig(f);
    std::fclose(f);
    EXPECT_GE(nasic, 10);
    // The part count is exact, so adding or removing a rom line in hvburn.cfg means changing this
    // number; the family count is only a lower bound.
    EXPECT_EQ(nrom, 20);
    bool has_sst39sf010 = false;
    for (int i = 0; i < nrom; ++i) has_sst39sf010 |= t.roms[i].id == 0xB5BF;
    EXPECT_TRUE(has_sst39sf010);
}

}  // namespace
