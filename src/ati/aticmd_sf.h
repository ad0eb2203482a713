// The serial-flash engine of ATI boards: per-vendor drivers behind the serial-ROM interface,
// identification of the part, the program path and the lock check.
#pragma once

#include "hvtypes.h"
#include "platform/platform.h"

// Writers: erase (where the family erases) and program len bytes, verifying as they go. Null on
// success, else a message (a "write error at %d" text stays valid until the next writer call).
char* SFWriteATMEL(plat::Window reg32, plat::Window rom, const BYTE* data, DWORD len);
char* SFWriteST(plat::Window reg32, plat::Window rom, const BYTE* data, DWORD len);
char* SFWritePMC(plat::Window reg32, plat::Window rom, const BYTE* data, DWORD len);
char* SFWriteSST(plat::Window reg32, plat::Window rom, const BYTE* data, DWORD len);
char* SFWriteISSI(plat::Window reg32, plat::Window rom, const BYTE* data, DWORD len);
char* SFWriteDisableATMEL(plat::Window reg32, plat::Window rom);
char* SFWriteDisableST(plat::Window reg32, plat::Window rom);
char* SFWriteDisableSST(plat::Window reg32, plat::Window rom);
char* SFWriteDisableISSI(plat::Window reg32, plat::Window rom);
void SFReadEnable(plat::Window reg32);

// The strap refined by the part's identification replies, or -1 when the part stays busy for
// 455 ticks (SEPROM_CNTL2 is then back at its value, SEPROM_CNTL1 left as it was).
int SFIdentify(plat::Window reg32, plat::Window rom);

char* SFCheckLockATMEL(plat::Window reg32, plat::Window rom, const BYTE* data, DWORD len);
char* SFCheckLockISSI(plat::Window reg32, plat::Window rom, const BYTE* data, DWORD len);
// 1 locked, 0 not locked or not set up. A part found unprotected gets its content back.
int SFRomCheckLock(BYTE bn, BYTE dn, int idx, plat::Window rom);
// Puts `n` cells (window offsets `at`, old values `was`) back into a serial part that stores
// through the ROM window have programmed, as a serial part behind a parallel strap takes them:
// programming only clears bits, so the part is read whole, the cells get their old values in the
// copy, and the part is erased and written again by the writer of the part its replies name.
// False, with nothing written, when the replies name no part of known size or the writer fails.
bool SFPutBack(plat::Window reg32, plat::Window rom, const DWORD* at, const BYTE* was, int n);
// 0 programmed and verified, 1 failure, 2 already there, 3 no serial part.
int ComSFProgram(int anum, const char* fn, int mac);
