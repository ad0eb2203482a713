/*
 * Thin wrappers over the platform layer's physical mapping; only mmap reports a refusal itself, so
 * a caller of RomMap must test the window.
 */
#include "hw/dpmi.h"

#include <cstdio>

plat::Window mmap(std::uint32_t addr, std::uint32_t len, int /*prot*/, int /*flags*/, int /*fd*/,
                  int /*off*/) {
    plat::Window w = plat::map_physical(addr, len);
    if (!w.valid()) std::printf("mapping physical address failed\n");
    return w;
}

plat::Window RomMap(std::uint32_t addr) {
    return plat::map_physical(addr, kRomWindowSize);
}

int RomUnmap(plat::Window rom) {
    return plat::unmap_physical(rom) ? 1 : 0;
}
