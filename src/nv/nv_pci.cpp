#include "nv/nv_pci.h"

#include <cstdio>

#include "platform/platform.h"

int nIndex = 0;

namespace {
BYTE bus_of(WORD bdf) {
    return static_cast<BYTE>(bdf >> 8);
}
BYTE devfn_of(WORD bdf) {
    return static_cast<BYTE>(bdf & 0xFF);
}
BYTE offset_of(int reg) {
    return static_cast<BYTE>((reg * 4) & 0xFC);
}
}  // namespace

short get_pci_busDeviceNo(WORD PCI_vend, WORD PCI_dev, WORD* bus_dev, WORD* nvchip_type) {
    std::uint16_t bdf = 0;
    if (plat::pcibios_find_device(PCI_dev, PCI_vend, static_cast<std::uint16_t>(nIndex), &bdf) != 0)
        return 0;
    *bus_dev = bdf;
    *nvchip_type = PCI_dev;
    return 1;
}

int PCI_read_config_reg(WORD busDeviceNo, int reg) {
    std::uint16_t lo = 0, hi = 0;
    if (plat::pcibios_read16(bus_of(busDeviceNo), devfn_of(busDeviceNo), offset_of(reg), &lo) !=
        0) {
        std::printf("Reading PCI config lsw failed\n");
        return -1;
    }
    if (plat::pcibios_read16(bus_of(busDeviceNo), devfn_of(busDeviceNo),
                             static_cast<BYTE>(offset_of(reg) + 2), &hi) != 0) {
        std::printf("Reading PCI config msw failed\n");
        return -1;
    }
    return static_cast<int>((static_cast<DWORD>(hi) << 16) | lo);
}

void PCI_write_config_word(WORD busDeviceNo, int reg, DWORD value) {
    plat::pcibios_write16(bus_of(busDeviceNo), devfn_of(busDeviceNo), offset_of(reg),
                          static_cast<std::uint16_t>(value));
}
