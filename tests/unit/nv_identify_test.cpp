// Identification of the NV board's EEPROM: every part of the identification table that a
// simulated part can be, by the parallel and the serial method, and the codes that steer the
// serial method (continuation code, 1Fh, ABh signatures, the one-bit re-alignment).
#include <gtest/gtest.h>

#include "../scenario/texts.h"
#include "nv_fixture.h"

namespace {

using nvtest::board;
using nvtest::NvBoard;
using scenario::kPromRefused;

struct IdCase {
    const char* part;
    const char* eeprom_extra;  // replies of the custom part
    const char* codes;         // "(MM,DD) : "
    const char* description;   // the description line, or the not-found line
    TX_EEPROM_ID id;
};

const char* kNotFound = "Supported EEPROM not found.\n";

class Identify : public NvBoard {
  protected:
    void check(const IdCase& c) {
        SCOPED_TRACE(std::string(c.part) + " " + c.eeprom_extra);
        boot(board(c.part, "", c.eeprom_extra));
        TX_EEPROM_ID id = EEPROM_ID_SST_29EE512;
        capture();
        EXPECT_EQ(checkFOR_EEPROM(chip, &id), NVBOOL_True);
        EXPECT_EQ(captured(), std::string("EEPROM man.ID,devcode ") + c.codes + c.description);
        EXPECT_EQ(id, c.id);
        // The window is left closed.
        EXPECT_NE(plat::read32(nv_base, kPromAccessReg), 0u);
        TearDown();
    }
};

TEST_F(Identify, ParallelPartsThroughTheWindow) {
    const IdCase cases[] = {
        {"sst29ee512", "", "(BF,5D) : ", "SST 5.0V-only 29EE512 Page Mode EEPROM\n",
         EEPROM_ID_SST_29EE512},
        {"sst29le512", "", "(BF,3D) : ", "SST 2.9/2.7V 29LE/VE512 Page Mode EEPROM\n",
         EEPROM_ID_SST_29LE_VE512},
        {"sst29ee010", "", "(BF,07) : ", "SST 5.0V-only 29EE010 Page Mode EEPROM\n",
         EEPROM_ID_SST_29EE010},
        {"sst29le010", "", "(BF,08) : ", "SST 2.9/2.7V 29LE/VE010 Page Mode EEPROM\n",
         EEPROM_ID_SST_29LE_VE010},
        {"sst39vf512", "", "(BF,D4) : ", "SST 2.7-3.6V 39VF512 Flash EEPROM\n",
         EEPROM_ID_SST_39VF512},
        {"sst39vf010", "", "(BF,D5) : ", "SST 2.7-3.6V 39VF010 Flash EEPROM\n",
         EEPROM_ID_SST_39VF010},
        {"sst39sf010", "", "(BF,B5) : ", "SST 2.7-3.6V 39SF010 Flash EEPROM\n",
         EEPROM_ID_SST_39SF010},
        {"w29c011a", "", "(DA,C1) : ", "WINBOND 5V W29C011A/W29EE011 Flash EEPROM\n",
         EEPROM_ID_WINBOND_W29C011A_W29EE011},
        {"w39l010", "", "(DA,31) : ", "WINBOND 3.3V W39L010P Flash EEPROM\n",
         EEPROM_ID_WINBOND_W39L010P},
        {"pm39lv010", "", "(9D,1C) : ", "PMC 3.3V Pm39LV010R EEPROM\n", EEPROM_ID_PMC_PM39LV010R},
        {"a290011", "", "(37,A1) : ", "AMIC 5V A290011 Flash EEPROM\n", EEPROM_ID_AMIC_A290011},
        {"at29c512", "", "(1F,5D) : ", "Atmel 5.0,3.0,2.7V 29C512 Flash ROM\n",
         EEPROM_ID_ATMEL_29C512},
        {"at29lv512", "", "(1F,3D) : ", "Atmel 3.0V 29LV512 Flash ROM\n", EEPROM_ID_ATMEL_29LV512},
        {"at49f512", "", "(1F,03) : ", "Atmel 5.0,3.0,2.7V 49F/BV512 Flash ROM\n",
         EEPROM_ID_ATMEL_49F512},
        {"at49f001", "", "(1F,05) : ", "Atmel 5.0V-only 49F001 Flash ROM\n",
         EEPROM_ID_ATMEL_49F001},
        {"at49f001t", "", "(1F,04) : ", "Atmel 5.0V-only 49F001T Flash ROM\n",
         EEPROM_ID_ATMEL_49F001T},
        {"at49f010", "", "(1F,17) : ", "Atmel 5.0/3.0/2.7V 49F/LV/BV010 Flash ROM\n",
         EEPROM_ID_ATMEL_49F010},
        {"am29lv010", "", "(01,6E) : ", "AMD 2.7V-only 29LV010 Page Mode EEPROM\n",
         EEPROM_ID_AMD_29LV010},
        // The two boot-block parts print each other's names; the identifiers follow the codes.
        {"am29lv001bt", "", "(01,ED) : ", "AMD 2.7V-only 29LV001BB Page Mode EEPROM\n",
         EEPROM_ID_AMD_29LV001T},
        {"am29lv001bb", "", "(01,6D) : ", "AMD 2.7V-only 29LV001BT Page Mode EEPROM\n",
         EEPROM_ID_AMD_29LV001B},
    };
    for (const IdCase& c : cases) check(c);
}

TEST_F(Identify, SerialPartsOverTheLink) {
    const IdCase cases[] = {
        {"at25f512", "", "(1F,40) : ", "Atmel S2.7-3.6V AT25F512 Flash EEPROM\n",
         EEPROM_ID_ATMEL_AT25F512},
        {"at25f1024", "", "(1F,60) : ", "Atmel S2.7-3.6V AT25F1024 Flash EEPROM\n",
         EEPROM_ID_ATMEL_AT25F1024},
        // ABh answering 05h 05h: the manufacturer becomes 20h.
        {"m25p05", "", "(20,05) : ", "ST M25P05 Flash EEPROM\n", EEPROM_ID_ST_M25P05},
        {"m25p10", "", "(20,10) : ", "ST M25P10 Flash EEPROM\n", EEPROM_ID_ST_M25P10},
        {"ice25p05", "", "(20,01) : ", "TENX 3.3V ICE25P05 EEPROM\n", EEPROM_ID_TENX_ICE25P05},
        {"sst25vf512", "", "(BF,48) : ", "SST 2.7-3.6V 25VF512 Flash EEPROM\n",
         EEPROM_ID_SST_25VF512},
        // ABh unanswered: the codes come from the two 90h reads, re-aligned by one bit.
        {"sst45lf010", "", "(BF,42) : ", "SST 2.7-3.6V 45LF010 Flash EEPROM\n",
         EEPROM_ID_SST_45LF010},
        {"pm25lv512", "", "(9D,7B) : ", "PMC 3.3V Pm25LV512 Flash EEPROM\n",
         EEPROM_ID_PMC_PM25LV512},
        // 7Ch is known only under the SST group; 9Dh 7Eh is no row at all.
        {"pm25lv010", "", "(9D,7C) : ", kNotFound, EEPROM_ID_unknown},
        {"issi25", "", "(9D,7E) : ", kNotFound, EEPROM_ID_unknown},
    };
    for (const IdCase& c : cases) check(c);
}

TEST_F(Identify, CodesThatSteerTheSerialMethod) {
    const IdCase cases[] = {
        // A continuation code: bytes 3 and 4 of the 15h reply, never replaced by 20h.
        {"spi-custom", "size = 65536\nreplies = { 0x15 = [0x7F, 0x00, 0xC2, 0x20] }\n",
         "(C2,20) : ", kNotFound, EEPROM_ID_unknown},
        {"spi-custom", "size = 65536\nreplies = { 0x15 = [0x7F, 0x7F, 0x1F, 0x60] }\n",
         "(1F,60) : ", "Atmel S2.7-3.6V AT25F1024 Flash EEPROM\n", EEPROM_ID_ATMEL_AT25F1024},
        // 1Fh: the second byte is the device code and nothing else is asked (ABh would say 9Dh).
        {"spi-custom", "size = 65536\nreplies = { 0x15 = [0x1F, 0x40], 0xab = [0x9D, 0x7B] }\n",
         "(1F,40) : ", "Atmel S2.7-3.6V AT25F512 Flash EEPROM\n", EEPROM_ID_ATMEL_AT25F512},
        // ABh first byte FFh or 00h: the 90h reads, M1 = 5Fh, M2 = 80h give BFh, which stays.
        {"spi-custom", "size = 65536\nreplies = { 0xab = [0x00], 0x90 = [0x5F, 0x80] }\n",
         "(BF,BF) : ", kNotFound, EEPROM_ID_unknown},
        // M1 = 4Fh gives 9Fh, which becomes 20h; the device code 9Fh is no ST row.
        {"spi-custom", "size = 65536\nreplies = { 0x90 = [0x4F, 0x80] }\n", "(20,9F) : ", kNotFound,
         EEPROM_ID_unknown},
        // Any other manufacturer from ABh becomes 20h.
        {"spi-custom", "size = 65536\nreplies = { 0xab = [0xC2, 0x10] }\n",
         "(20,10) : ", "ST M25P10 Flash EEPROM\n", EEPROM_ID_ST_M25P10},
    };
    for (const IdCase& c : cases) check(c);
}

TEST_F(Identify, UnknownParallelManufacturerIsNoFailure) {
    // A serial part on a board strapped for parallel reads its own floating lines: FFh.
    boot(board("m25p05", "strap_serial = false\n"));
    TX_EEPROM_ID id = EEPROM_ID_SST_29EE512;
    capture();
    EXPECT_EQ(checkFOR_EEPROM(chip, &id), NVBOOL_True);
    EXPECT_EQ(captured(), std::string("EEPROM man.ID,devcode (FF,FF) : ") + kNotFound);
    EXPECT_EQ(id, EEPROM_ID_unknown);
}

TEST_F(Identify, PromPinsThatWillNotOpenStopBeforeAnyCodes) {
    boot(board("sst39vf512", "prom_enable_fails = true\n"));
    TX_EEPROM_ID id = EEPROM_ID_SST_29EE512;
    capture();
    EXPECT_EQ(checkFOR_EEPROM(chip, &id), NVBOOL_False);
    EXPECT_EQ(captured(), kPromRefused);
    EXPECT_EQ(id, EEPROM_ID_unknown);
}

TEST_F(Identify, ParallelPartLeavesIdentificationMode) {
    std::vector<std::uint8_t> img(65536, 0x11);
    boot(board("sst39vf512"), img);
    TX_EEPROM_ID id;
    capture();
    checkFOR_EEPROM(chip, &id);
    captured();
    ASSERT_EQ(enable_prom(chip), NVBOOL_True);
    EXPECT_EQ(plat::read8(nv_base_char, kPromWindow), 0x11);
    EXPECT_EQ(plat::read8(nv_base_char, kPromWindow + 1), 0x11);
    disable_prom(chip);
}

}  // namespace
