// The tables of families and parts; empty until the configuration is read.
#include "ati/asicinfo.h"

ASICINFO* asicinfo = nullptr;
WORD nasic = 0;
ROMINFO* rominfo = nullptr;
WORD nrom = 0;
WORD delaycount = 1;
WORD errorcount = 1;
