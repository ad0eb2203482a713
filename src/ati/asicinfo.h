// The controller families, their register sequences and the parallel flash parts the ATI engine
// may touch, as hvburn.cfg describes them (the front end reads the file into these tables).
#pragma once

#include "hvtypes.h"

constexpr int kMaxAsic = 64;
constexpr int kMaxRom = 256;
constexpr int kMaxInit = 16;
constexpr int kMaxEnd = 16;
constexpr int kMaxEnable = 8;
constexpr int kMaxDisable = 8;

extern ASICINFO* asicinfo;  // kMaxAsic records, allocated by the program entry
extern WORD nasic;
extern ROMINFO* rominfo;  // kMaxRom records
extern WORD nrom;
extern WORD delaycount;
extern WORD errorcount;
