// The parallel flash engine: JEDEC identification, programming, lock probe and image test of the
// parallel part behind an ATI controller's ROM window, through one of three board wirings.
#pragma once

#include "hvtypes.h"
#include "platform/platform.h"

// Translation tables of the wiring chosen last (all zero until the first RomRemap).
extern BYTE WrData[256];  // byte to store so that the part receives data value v
extern BYTE RdData[256];  // the part's data value when the window reads byte b
extern WORD LoAddr[256];  // window offset bits carrying part address bits 0-7
extern WORD HiAddr[256];  // window offset bits carrying part address bits 8-15

// 0: direct wiring; anything else: the remapped wiring.
void RomRemap(DWORD remap);
WORD RomID(plat::Window rom);
WORD RomID_invert(plat::Window rom);
// The identification as the commands run it: RomID, or RomID_invert on an inverted board, with
// the cells at its command addresses put back where the part took the command stores as data
// (through the serial engine when the part behind the window is a serial one). `reg` is the
// adapter's register window.
WORD RomIdentify(plat::Window reg, plat::Window rom, bool inverted);
// Name and size of the first configured part with this identification word; null and 0 when
// none is configured.
const char* RomType(WORD id);
DWORD RomSize(WORD id);
// Count of leading bytes on which the window and the buffer agree.
DWORD RomCompare(plat::Window rom, const BYTE* data, DWORD len);
// Sum of the first n bytes of the window, each read once in address order.
DWORD RomSum(plat::Window rom, DWORD n);

// Programmer result word: error code in bits 24-31, byte count or offset in bits 0-23.
constexpr DWORD kRomErrorShift = 24;
constexpr DWORD kRomCountMask = 0x00FFFFFF;
constexpr DWORD kRomSegTimeout = 0x01000000;
constexpr DWORD kRomEraseTimeout = 0x11000000;
constexpr DWORD kRomByteTimeout = 0x12000000;

DWORD RomProgram(plat::Window rom, const BYTE* data, DWORD len, WORD id, int mac, DWORD start);
// 1 when plain stores changed nothing (locked), 0 otherwise.
DWORD RomChecklock(plat::Window rom, DWORD len);
// 0 valid VGA BIOS image; 1 no 55h, 2 no AAh, 3 length byte 0, 4 byte sum not 0. `size` bounds
// the bytes that may be read.
DWORD RomFileCheck(const BYTE* data, DWORD size);
DWORD RomFileCheck(plat::Window rom);
