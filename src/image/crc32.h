// The standard CRC-32 (reflected, polynomial EDB88320h, as IEEE 802.3 and zlib use it).
#pragma once

#include "hvtypes.h"

extern const DWORD Crc32Table[256];

// The CRC register after `numBytes` bytes, started at FFFFFFFFh and not complemented at the
// end: the caller complements it to get the published CRC-32.
DWORD BufCrc32(const BYTE* buffer, DWORD numBytes);
