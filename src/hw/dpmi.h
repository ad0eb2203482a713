// Physical memory windows.
#pragma once

#include <cstdint>

#include "platform/platform.h"

constexpr std::uint32_t kRomWindowSize = 0x20000;

// Maps len bytes of physical address space at addr; prot, flags, fd and off are not interpreted.
// Says "mapping physical address failed" and gives an invalid window when refused.
plat::Window mmap(std::uint32_t addr, std::uint32_t len, int prot, int flags, int fd, int off);
// A 128 KiB window at addr; invalid when refused, with no message.
plat::Window RomMap(std::uint32_t addr);
// 1 when the window was released, 0 when not.
int RomUnmap(plat::Window rom);
