// The adapter configuration file: controller families, their register sequences and the parallel
// flash parts the ATI engine may touch.
#pragma once

#include <cstddef>
#include <cstdio>

#include "hvtypes.h"

constexpr int kMaxAsic = 64;
constexpr int kMaxRom = 256;
constexpr int kMaxInit = 16;
constexpr int kMaxEnd = 16;
constexpr int kMaxEnable = 8;
constexpr int kMaxDisable = 8;
// The shipped file is a few KiB, and a full table of families and parts with their lists stays
// far below this; a larger file is no configuration (something else saved under the name) and
// is refused rather than parsed.
constexpr std::size_t kMaxConfigBytes = 1024 * 1024;

extern ASICINFO* asicinfo;  // kMaxAsic records, allocated by the program entry
extern WORD nasic;
extern ROMINFO* rominfo;  // kMaxRom records
extern WORD nrom;
extern WORD delaycount;
extern WORD errorcount;

extern int debugMode;
extern char linebuf[128];

// hvburn.cfg of the working directory, else the one installed with the program (said on standard
// error); nullptr when neither opens.
FILE* open_config();
void readconfig(FILE* fp);
int nextword(FILE* fp);
void nextline(FILE* fp);
void dprintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
