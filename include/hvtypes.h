// Records and types shared by every part of the program.
#pragma once

#include <cstdint>

typedef std::uint8_t BYTE;
typedef std::uint16_t WORD;
typedef std::uint32_t DWORD;

// One controller family of the adapter configuration file.
struct ASICINFO {
    char ref[8];  // keyword that made the record, "asic" (parallel flash) or "asic_sf" (serial)
    WORD id;      // device-ID pattern, already ANDed with idmask
    WORD idmask;
    char desc[16];
    WORD flreg;  // flash-presence register; FFFFh = no presence test
    DWORD flmask;
    DWORD flval;
    WORD ninit;
    WORD nres;
    WORD nend;
    WORD nenable;
    WORD ndisable;
    WORD initreg[16];
    DWORD initand[16];
    DWORD initor[16];
    DWORD initval[16];   // values saved at set-up
    DWORD initand2[16];  // 0 = not restored at teardown
    DWORD initor2[16];
    WORD endreg[16];
    DWORD endand[16];
    DWORD endor[16];
    WORD enreg[8];
    DWORD enand[8];
    DWORD enor[8];
    WORD disreg[8];
    DWORD disand[8];
    DWORD disor[8];
    WORD romenreg;
    DWORD romenand;
    DWORD romenor;
    WORD romdisreg;
    DWORD romdisand;
    DWORD romdisor;
};

// One parallel flash part of the adapter configuration file.
struct ROMINFO {
    WORD id;  // identification word: device code << 8 | manufacturer code
    char desc[16];
    DWORD size;
    DWORD segsize;  // sector size for sector programming; 0 = byte programming
};

// Results of the NV engine's operations.
typedef enum { NVBOOL_True = 0, NVBOOL_False = 1 } TX_NVBOOL;
