// PROM window, serial link and identification of the NV adapter's BIOS EEPROM.
#include "nv/eeprom.h"

#include <cstdio>

#include "hw/flash_opcodes.h"
#include "hw/release.h"
#include "hw/timing.h"
#include "nv/nv_pci.h"
#include "nv/print.h"
#include "platform/platform.h"

// Value 1 makes checkFOR_EEPROM use the serial link; any other value, such as the initial 0,
// selects the parallel command cells.
BYTE chip_flag = 0;

// Last value computed for the control register. ClockBit derives its falling edge from it, so a
// direct WriteControl call is not reflected here.
DWORD dwValue = 0;
DWORD m_dwControl = 0;
// Bit counter shared by SendSerialData and ReceiveSerialData, which both leave it at -1, so
// neither may be called inside the other's loop.
int nBit = 0;
DWORD dwSerialData = 0;
BYTE byStatusRegister = 0;

namespace {

// A short bus delay: nothing listens at port EBh.
void pace() {
    plat::out8(0xEB, 0);
}

// Every change of the control register is read, change, write, read back: the read-back makes
// sure the write reached the adapter before the next pin change.
void change_control(DWORD set, DWORD clear) {
    // Starting from a fresh read keeps the bits outside both masks as they are; a bit in both
    // masks ends up cleared.
    dwValue = (ReadControl() | set) & ~clear;
    WriteControl(dwValue);
    ReadControl();
}

void close_prom_at_exit() {
    disable_prom(0);
}

}  // namespace

// Writing 0 opens the PROM window, and reading back anything but 0 counts as failure. The exit
// callback stays registered on that failure return; disable_prom is what hands it to released().
TX_NVBOOL enable_prom(int /*nvchip_type*/) {
    plat::write32(nv_base, kPromAccessReg, 0);
    // The pins go back to the adapter on every way out, a signal in the middle of an access too.
    release_on_exit(close_prom_at_exit);
    if (plat::read32(nv_base, kPromAccessReg) != 0) {
        std::printf("Error: Could not enable the PROM pins!\n");
        return NVBOOL_False;
    }
    return NVBOOL_True;
}

TX_NVBOOL disable_prom(int /*nvchip_type*/) {
    released(close_prom_at_exit);
    plat::write32(nv_base, kPromAccessReg, 1);
    plat::read32(nv_base, kPromAccessReg);
    return NVBOOL_True;
}

DWORD ReadControl() {
    m_dwControl = plat::read32(nv_base, kSerialControlReg);
    return m_dwControl;
}

void WriteControl(DWORD value) {
    plat::write32(nv_base, kSerialControlReg, value);
}

void BypassEnable() {
    // Chip select is active low, so this starts with the part deselected and the clock low, the
    // state from which AssertChipSelect can begin a command.
    change_control(kCtlBypass | kCtlChipSelect, kCtlClock);
}

void BypassDisable() {
    change_control(0, kCtlBypass);
}

void AssertChipSelect() {
    change_control(0, kCtlChipSelect);
    pace();
}

void DeassertChipSelect() {
    pace();
    change_control(kCtlChipSelect, 0);
    pace();
}

// One full pulse, ending with the clock low again. change_control must come first: it leaves the
// pins with the clock high in dwValue, and clearing just the clock bit there keeps data and chip
// select unchanged through the fall.
void ClockBit() {
    change_control(kCtlClock, 0);
    plat::read32(nv_base, kNvEngineEnableReg);
    // The falling edge reuses the value just written: no fresh read between the two edges.
    dwValue &= ~kCtlClock;
    WriteControl(dwValue);
    ReadControl();
    plat::read32(nv_base, kNvEngineEnableReg);
}

void SendSerialData(BYTE byData) {
    for (nBit = 7; nBit >= 0; --nBit) {
        dwSerialData = (byData >> nBit) & 1;
        // The data line set or cleared by one expression: the bits of a byte are what a branch
        // predicts worst.
        const DWORD data = dwSerialData != 0 ? kCtlDataOut : 0;
        change_control(data, kCtlDataOut & ~data);
        ClockBit();
    }
}

BYTE ReceiveSerialData() {
    BYTE b = 0;
    for (nBit = 7; nBit >= 0; --nBit) {
        // Samples before the pulse, because the part puts out its next bit on the falling edge;
        // the first reply bit is already there after the command's last pulse.
        dwSerialData = (ReadControl() & kCtlDataIn) != 0 ? 1 : 0;
        b = static_cast<BYTE>(b | (dwSerialData << nBit));
        ClockBit();
    }
    return b;
}

void WaitForReady(int nInitialDelay, int nPollDelay) {
    if (nInitialDelay == 20) {
        for (int i = 0; i < 20; ++i) pace();
    } else {
        wait15microsec(static_cast<std::uint32_t>(nInitialDelay / 15));
    }
    for (int n = 0; n < kMaxStatusReads; ++n) {
        if (n > 0) {
            if (nPollDelay == 2) {
                pace();
                pace();
            } else {
                wait15microsec(static_cast<std::uint32_t>(nPollDelay / 15));
            }
        }
        // Each poll is a complete command of its own. Running out of kMaxStatusReads polls prints
        // a message and returns normally, so a caller can tell just from byStatusRegister.
        AssertChipSelect();
        SendSerialData(spi::kReadStatus);
        byStatusRegister = ReceiveSerialData();
        DeassertChipSelect();
        if ((byStatusRegister & spi::kBusy) == 0) return;
    }
    std::printf("Exceeded maximum wait time to program a single page");
}

void WaitForReady1(int /*nInitialDelay*/, int /*nPollDelay*/) {
    wait15microsec(1);
    AssertChipSelect();
    // The command is sent once, and the part repeats its status while select stays low. A set bit
    // means ready here, the reverse of the busy bit in WaitForReady.
    SendSerialData(spi::kReadStatus45);
    bool ready = false;
    for (int n = 0; n < kMaxStatusReads && !ready; ++n) {
        wait15microsec(1);
        byStatusRegister = ReceiveSerialData();
        ready = (byStatusRegister & spi::kReady45) != 0;
    }
    DeassertChipSelect();
    if (!ready) std::printf("Exceeded maximum wait time to program a single page");
}

// ---- identification --------------------------------------------------------------------------

namespace {

struct EepromRow {
    BYTE group;  // index into kGroups
    BYTE device_code;
    TX_EEPROM_ID id;
    const char* description;
};

enum : BYTE { kAtmel, kAmd, kSst, kSt };

// Manufacturer codes of each group; a code outside them matches nothing.
BYTE group_of(BYTE m, bool* known) {
    *known = true;
    // Codes in one group share their rows, so the device code alone separates them: DAh, C1h and
    // BFh, C1h give the same part.
    switch (m) {
        case 0x1F:
            return kAtmel;
        case 0x01:
            return kAmd;
        case 0xBF:
        case 0xDA:
        case 0x37:
            return kSst;
        case 0x9D:
        case 0x20:
        case 0x5E:
            return kSt;
        default:
            *known = false;
            return 0;
    }
}

// The group is needed because device codes repeat: 3Dh and 5Dh each stand in two groups for
// different parts. A pair of group and code occurs once, so the row order does not affect the
// result.
const EepromRow kEepromTable[] = {
    {kAtmel, 0x03, EEPROM_ID_ATMEL_49F512, "Atmel 5.0,3.0,2.7V 49F/BV512 Flash ROM\n"},
    {kAtmel, 0x04, EEPROM_ID_ATMEL_49F001T, "Atmel 5.0V-only 49F001T Flash ROM\n"},
    {kAtmel, 0x05, EEPROM_ID_ATMEL_49F001, "Atmel 5.0V-only 49F001 Flash ROM\n"},
    {kAtmel, 0x17, EEPROM_ID_ATMEL_49F010, "Atmel 5.0/3.0/2.7V 49F/LV/BV010 Flash ROM\n"},
    {kAtmel, 0x3D, EEPROM_ID_ATMEL_29LV512, "Atmel 3.0V 29LV512 Flash ROM\n"},
    {kAtmel, 0x40, EEPROM_ID_ATMEL_AT25F512, "Atmel S2.7-3.6V AT25F512 Flash EEPROM\n"},
    {kAtmel, 0x5D, EEPROM_ID_ATMEL_29C512, "Atmel 5.0,3.0,2.7V 29C512 Flash ROM\n"},
    {kAtmel, 0x60, EEPROM_ID_ATMEL_AT25F1024, "Atmel S2.7-3.6V AT25F1024 Flash EEPROM\n"},
    {kAmd, 0x6D, EEPROM_ID_AMD_29LV001B, "AMD 2.7V-only 29LV001BT Page Mode EEPROM\n"},
    {kAmd, 0x6E, EEPROM_ID_AMD_29LV010, "AMD 2.7V-only 29LV010 Page Mode EEPROM\n"},
    {kAmd, 0xED, EEPROM_ID_AMD_29LV001T, "AMD 2.7V-only 29LV001BB Page Mode EEPROM\n"},
    {kSst, 0x01, EEPROM_ID_TENX_ICE25P05, "TENX 3.3V ICE25P05 Flash EEPROM\n"},
    {kSst, 0x07, EEPROM_ID_SST_29EE010, "SST 5.0V-only 29EE010 Page Mode EEPROM\n"},
    {kSst, 0x08, EEPROM_ID_SST_29LE_VE010, "SST 2.9/2.7V 29LE/VE010 Page Mode EEPROM\n"},
    {kSst, 0x1C, EEPROM_ID_PMC_PM39LV010R, "PMC 3.3V Pm39LV010R Flash EEPROM\n"},
    {kSst, 0x31, EEPROM_ID_WINBOND_W39L010P, "WINBOND 3.3V W39L010P Flash EEPROM\n"},
    {kSst, 0x3D, EEPROM_ID_SST_29LE_VE512, "SST 2.9/2.7V 29LE/VE512 Page Mode EEPROM\n"},
    {kSst, 0x42, EEPROM_ID_SST_45LF010, "SST 2.7-3.6V 45LF010 Flash EEPROM\n"},
    {kSst, 0x48, EEPROM_ID_SST_25VF512, "SST 2.7-3.6V 25VF512 Flash EEPROM\n"},
    {kSst, 0x5D, EEPROM_ID_SST_29EE512, "SST 5.0V-only 29EE512 Page Mode EEPROM\n"},
    {kSst, 0x7B, EEPROM_ID_PMC_PM25LV512, "PMC 3.3V Pm25LV512 Flash EEPROM\n"},
    {kSst, 0x7C, EEPROM_ID_PMC_PM25LV010, "PMC 3.3V Pm25LV010 Flash EEPROM\n"},
    {kSst, 0xA1, EEPROM_ID_AMIC_A290011, "AMIC 5V A290011 Flash EEPROM\n"},
    {kSst, 0xB5, EEPROM_ID_SST_39SF010, "SST 2.7-3.6V 39SF010 Flash EEPROM\n"},
    {kSst, 0xC1, EEPROM_ID_WINBOND_W29C011A_W29EE011,
     "WINBOND 5V W29C011A/W29EE011 Flash EEPROM\n"},
    {kSst, 0xD4, EEPROM_ID_SST_39VF512, "SST 2.7-3.6V 39VF512 Flash EEPROM\n"},
    {kSst, 0xD5, EEPROM_ID_SST_39VF010, "SST 2.7-3.6V 39VF010 Flash EEPROM\n"},
    {kSt, 0x01, EEPROM_ID_TENX_ICE25P05, "TENX 3.3V ICE25P05 EEPROM\n"},
    {kSt, 0x05, EEPROM_ID_ST_M25P05, "ST M25P05 Flash EEPROM\n"},
    {kSt, 0x10, EEPROM_ID_ST_M25P10, "ST M25P10 Flash EEPROM\n"},
    {kSt, 0x1C, EEPROM_ID_PMC_PM39LV010R, "PMC 3.3V Pm39LV010R EEPROM\n"},
    {kSt, 0x7B, EEPROM_ID_PMC_PM25LV512, "PMC 3.3V Pm25LV512 Flash EEPROM\n"},
};

BYTE prom_read(DWORD a) {
    return plat::read8(nv_base_char, kPromWindow + a);
}

void prom_write(DWORD a, BYTE v) {
    plat::write8(nv_base_char, kPromWindow + a, v);
}

// After the entry sequence the part answers reads with its codes instead of its contents,
// manufacturer at cell 0 and device at cell 1. The exit sequence must follow, or later reads of
// the window would still return codes.
void read_codes_parallel(BYTE* m, BYTE* d) {
    prom_write(jedec::kCommandCell, jedec::kUnlock1);
    prom_write(jedec::kUnlockCell, jedec::kUnlock2);
    prom_write(jedec::kCommandCell, jedec::kIdEntry);
    wait15microsec(1);
    *m = prom_read(0);
    *d = prom_read(1);
    prom_write(jedec::kCommandCell, jedec::kUnlock1);
    prom_write(jedec::kUnlockCell, jedec::kUnlock2);
    prom_write(jedec::kCommandCell, jedec::kIdExit);
    wait15microsec(1);
}

// Sends an opcode and a 24-bit address, high byte first. Chip select must already be low, and it
// stays low so that the reply can be read next.
void send_command(BYTE op, BYTE a2, BYTE a1, BYTE a0) {
    SendSerialData(op);
    SendSerialData(a2);
    SendSerialData(a1);
    SendSerialData(a0);
}

// A part that shifts its reply out one clock late is read one bit early: each code is the first
// byte shifted left by one with the top bit of the next byte.
BYTE realign(BYTE first, BYTE second) {
    // 9Dh arriving one clock late reads as 4Eh, then a byte with its top bit set: 4Eh << 1 is 9Ch,
    // and that bit makes it 9Dh.
    return static_cast<BYTE>((first << 1) | (second >> 7));
}

// Tries up to three identification commands, moving on while the reply does not settle the codes.
// Each return path raises chip select and leaves bypass mode.
void read_codes_serial(BYTE* m, BYTE* d) {
    BypassEnable();
    AssertChipSelect();
    SendSerialData(spi::kAtmelProductId);
    *m = ReceiveSerialData();
    *d = ReceiveSerialData();
    if (*m == 0x7F) {
        // A continuation code: the next two bytes of the same reply are the codes.
        *m = ReceiveSerialData();
        *d = ReceiveSerialData();
        DeassertChipSelect();
        BypassDisable();
        return;
    }
    DeassertChipSelect();
    if (*m == 0x1F) {
        BypassDisable();
        return;
    }
    AssertChipSelect();
    send_command(spi::kReadSignature, 0, 0, 0);
    *m = ReceiveSerialData();
    *d = ReceiveSerialData();
    // FFh or 00h is what a data line that never changes gives. Select goes high and low again
    // because a new command starts at its falling edge.
    if (*m == 0xFF || *m == 0x00) {
        DeassertChipSelect();
        AssertChipSelect();
        send_command(spi::kReadId, 0, 0, 0);
        BYTE m1 = ReceiveSerialData();
        BYTE m2 = ReceiveSerialData();
        DeassertChipSelect();
        AssertChipSelect();
        send_command(spi::kReadId, 0, 0, 1);
        BYTE d1 = ReceiveSerialData();
        BYTE d2 = ReceiveSerialData();
        *m = realign(m1, m2);
        *d = realign(d1, d2);
    }
    // Codes other than BFh and 9Dh, 00h and FFh included, become 20h, so the device code then
    // decides among the kSt rows. A reply of 5Eh, 10h leaves as 20h, 10h, and is printed that way.
    if (*m != 0xBF && *m != 0x9D) *m = 0x20;
    DeassertChipSelect();
    BypassDisable();
}

}  // namespace

// The description is null unless a row matched; otherwise it points to a string literal, which the
// caller must not free.
TX_EEPROM_ID eeprom_identify(BYTE manufacture_code, BYTE device_code, const char** description) {
    *description = nullptr;
    bool known = false;
    BYTE g = group_of(manufacture_code, &known);
    if (!known) return EEPROM_ID_unknown;
    for (const EepromRow& r : kEepromTable)
        if (r.group == g && r.device_code == device_code) {
            *description = r.description;
            return r.id;
        }
    return EEPROM_ID_unknown;
}

// NVBOOL_True means that the read sequence ran, not that the part is known: a caller must also
// check *id_p for EEPROM_ID_unknown.
TX_NVBOOL checkFOR_EEPROM(int nvchip_type, TX_EEPROM_ID* id_p) {
    *id_p = EEPROM_ID_unknown;
    if (enable_prom(nvchip_type) == NVBOOL_False) return NVBOOL_False;
    BYTE manufacture_code = 0xFF;
    BYTE device_code = 0xFF;
    if (chip_flag == 1)
        read_codes_serial(&manufacture_code, &device_code);
    else
        read_codes_parallel(&manufacture_code, &device_code);
    if (disable_prom(nvchip_type) == NVBOOL_False) return NVBOOL_False;

    ZEPHLOW_PRINTF("EEPROM man.ID,devcode ");
    ZEPHLOW_PRINTF("(%02X,", manufacture_code);
    ZEPHLOW_PRINTF("%02X) : ", device_code);
    const char* description = nullptr;
    *id_p = eeprom_identify(manufacture_code, device_code, &description);
    if (description != nullptr) ZEPHLOW_PRINTF("%s", description);
    if (*id_p == EEPROM_ID_unknown) std::printf("Supported EEPROM not found.\n");
    return NVBOOL_True;
}
