// The ATI engine: adapter discovery, register access set-up, and the command set.
#pragma once

#include <cstdint>
#include <cstdio>
#include <span>

#include "hvtypes.h"
#include "platform/platform.h"

// ---- adapter table (rebuilt by every FindAdapter) --------------------------------------------
constexpr int kMaxAdapters = 32;

extern WORD na;                      // adapters in the table
extern BYTE bus[kMaxAdapters];       // PCI bus of adapter i
extern BYTE dev[kMaxAdapters];       // device/function byte of adapter i (device x 8, function 0)
extern WORD asictype[kMaxAdapters];  // family index in asicinfo; nasic = no family of its kind

// ---- probe results ----------------------------------------------------------------------------
extern int rtype;  // 1 parallel flash (or none), 0 serial, for the adapter probed last
extern WORD device_id;
extern WORD chip_type;
extern WORD chip_version;
extern WORD chip_minor;
extern WORD chip_privateid;
extern WORD chip_foundary;

// ---- ROM-type straps (bits 23-20 of register E4h) ---------------------------------------------
constexpr int kStrapMask = 0x0F;
constexpr int kRomStraps = kStrapMask + 1;

// A serial writer or lock probe (reg32, rom, data, len) and a write disable (reg32, rom): null on
// success, else a message.
using SfWriter = char* (*)(plat::Window, plat::Window, const BYTE*, DWORD);
using SfDisabler = char* (*)(plat::Window, plat::Window);

// How the engine drives a board with this strap: No ROM and Parallel boards go to the parallel
// programmer, Serial boards to the serial engine.
enum class StrapKind { kNoRom, kParallel, kSerial };

// Everything the engine knows of one strap value.
struct RomStrap {
    const char* name;  // what the listing and the program command show
    StrapKind kind;
    DWORD size;          // bytes of the part the strap names; 0 when it does not tell
    SfWriter write;      // null: no serial part behind the strap ("Serial flash not detected")
    SfDisabler disable;  // always run after the writer
    SfWriter lock_probe;
    SfDisabler lock_disable;  // always run after the lock probe
};

// The row of a strap value (only its four bits count).
const RomStrap& RomStrapOf(int romid);
// 1 when the strap's row says parallel flash (No ROM or Parallel).
int StrapIsParallel(int romid);
// The strap of the adapter whose register window is reg.
int ReadRomStrap(plat::Window reg);

// Register offsets of the controller, as byte offsets into the register window.
constexpr DWORD kRegRomStrap = 0xE4;
constexpr DWORD kRegChipCfg = 0xE0;  // in the I/O aperture
constexpr DWORD kRegSepromCntl1 = 0x1C0;
constexpr DWORD kRegSepromCntl2 = 0x1C4;
constexpr DWORD kRegVipPadA = 0x19C;
constexpr DWORD kRegVipPadEn = 0x1A0;
constexpr DWORD kRegVipPadMask = 0x198;
constexpr DWORD kRegRomWriteGate = 0x30;  // bit 7, when a family gives no write-enable entries

// ---- discovery --------------------------------------------------------------------------------
void FindAdapter();
int CheckParSer(BYTE bn, BYTE dn);
BYTE find_active_device(BYTE pci_bn, BYTE pci_dn);
void read_hwchipid(BYTE pci_bn, BYTE pci_dn);

// ---- register access --------------------------------------------------------------------------

// flag 1: set up with the flash presence test; 2: without it; 0: tear down (other arguments
// ignored). Returns null on success, else an error text.
const char* SetupAccess(BYTE bn, BYTE dn, ASICINFO* info, plat::Window* reg, plat::Window* rom,
                        DWORD flag);
void RomWriteEnable(plat::Window reg, ASICINFO* info);
void RomWriteDisable(plat::Window reg, ASICINFO* info);
// The size of the serial part a strap names, 0 when it names none (or is no strap at all).
DWORD Get_RomSFSize(int romid);

// The family record of adapter anum, or null when it has none of its flash kind.
ASICINFO* AdapterFamily(int anum);
// The adapter of the table that a command line names by its decimal digits (none: "0"), or -1
// with "Adapter %d not found.\n" printed when the table has no such adapter. A number too large
// for any table is shown as written, never wrapped onto an adapter that exists.
int NamedAdapter(const char* num);

// ---- BIOS files: the image of a file and its card number --------------------------------------
// Reads the file header, tells a plain image from a bundle file, picks the image: *ptr its file
// offset, *size its length in bytes, *cardno the verdict of CheckCardNo for adapter `anum`, the
// one the command programs. The callers pass &lPtr, &iSize, &cCardNo. Ends the program with exit
// code 1 (after closing fp) on a foreign file or when the work buffer cannot be had. Leaves fp
// open and positioned after the bytes it read. Like CheckCardNo, it leaves read access to that
// adapter (parallel ROM) or no access in force.
void GetFileInfo(DWORD* ptr, std::int32_t* size, BYTE* cardno, FILE* fp, int anum);

// Compares the card number of adapter `anum`'s installed ROM with that of the file image in
// `buf` (the head of the image: its first 64 KB, or all of it when shorter). Result and *CardNo:
// 0 fits (also when `uncheck` is 1 or the installed card number is FFh), 1 does not fit. Runs
// FindAdapter, sets `rtype` for that adapter, and replaces the adapter access in force by read
// access to it (parallel ROM) or by none (serial ROM). Ends the program with exit code 1 when the
// read access cannot be set up. With no such ATI adapter it touches nothing and counts the
// installed card number as FFh; an adapter without a family of its flash kind is read without
// family sequences.
std::int32_t CheckCardNo(std::span<const BYTE> buf, BYTE* CardNo, int anum);

// ---- commands ---------------------------------------------------------------------------------
int ComLnInfo();
int ComLnProgram(const char* num, const char* fn, const char* rb, int mac);
int ComLnSave(const char* num, const char* fn, const char* kb);
void ComKDInfo();
void ComKDChecksum();
