// The reader of the adapter configuration file, which fills the ATI engine's tables of controller
// families, their register sequences and the parallel flash parts (ati/asicinfo.h).
#pragma once

#include <cstddef>
#include <cstdio>
// The shipped file is a few KiB, and a full table of families and parts with their lists stays
// far below this; a larger file is no configuration (something else saved under the name) and
// is refused rather than parsed.
constexpr std::size_t kMaxConfigBytes = 1024 * 1024;

extern char linebuf[128];

// hvburn.cfg of the working directory, else the one installed with the program (said on standard
// error); nullptr when neither opens.
FILE* open_config();
void readconfig(FILE* fp);
int nextword(FILE* fp);
void nextline(FILE* fp);
