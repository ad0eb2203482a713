// Keeps the program from writing over the simulated machine's flash images.
//
// The program saves ROMs under names its user gives, and nothing stops that name from being one
// of the machine's own images ("hvburn-sim -- -s m-ati0.rom"). Opening it for writing would
// truncate the file the simulated flash lives in under the running machine, and renaming a new
// file over it would leave the flash in a file no name reaches. Either way the board's contents
// are gone. So while the machine runs, every call by which the program can create, truncate,
// replace or remove a file is checked: one that would reach an image (the same device and inode,
// by any name) is refused the way the kernel refuses writes to a running program (ETXTBSY), with
// one line on standard error. The program then reports the failed create as it does any other.
//
// The calls are caught at link time (the linker's --wrap, set on hvburn-sim alone), so the
// program's code and every writer it uses stay as they are.
#pragma once

#include "sim/machine.h"

namespace simguard {

// From now on, writes that would reach one of `m`'s image files are refused.
void protect(const sim::Machine& m);

// Whether the file `path` (following links as an open would) is one of the protected images;
// *which receives its name.
bool is_image(const char* path, bool follow, std::string* which);

}  // namespace simguard
