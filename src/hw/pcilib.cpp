// Failed reads give all ones, the same value an empty slot gives; writes report nothing.
#include "hw/pcilib.h"

#include "platform/platform.h"

namespace {
std::uint8_t b8(unsigned v) {
    // Keeps the low eight bits, so an index of 0x110 would reach register 0x10.
    return static_cast<std::uint8_t>(v);
}
}  // namespace

std::uint8_t PCI_rb(unsigned bus_number, unsigned device_number, unsigned index) {
    std::uint8_t v = 0;
    if (plat::pcibios_read8(b8(bus_number), b8(device_number), b8(index), &v) != 0) return 0xFF;
    return v;
}

std::uint16_t PCI_rw(unsigned bus_number, unsigned device_number, unsigned index) {
    std::uint16_t v = 0;
    // Clearing bit 0 aligns the access to a word: index 0x2F reads the word at 0x2E.
    if (plat::pcibios_read16(b8(bus_number), b8(device_number), b8(index & 0xFE), &v) != 0)
        return 0xFFFF;
    return v;
}

std::uint32_t PCI_rd(unsigned bus_number, unsigned device_number, unsigned index) {
    std::uint32_t v = 0;
    // Clearing the low two bits aligns the access to a dword: index 0x13 reads the dword at 0x10.
    if (plat::pcibios_read32(b8(bus_number), b8(device_number), b8(index & 0xFC), &v) != 0)
        return 0xFFFFFFFFu;
    return v;
}

void PCI_wb(unsigned bus_number, unsigned device_number, unsigned index, unsigned byte_write) {
    plat::pcibios_write8(b8(bus_number), b8(device_number), b8(index), b8(byte_write));
}

void PCI_ww(unsigned bus_number, unsigned device_number, unsigned index, unsigned word_write) {
    plat::pcibios_write16(b8(bus_number), b8(device_number), b8(index & 0xFE),
                          static_cast<std::uint16_t>(word_write));
}

void PCI_wd(unsigned bus_number, unsigned device_number, unsigned index,
            std::uint32_t dword_write) {
    plat::pcibios_write32(b8(bus_number), b8(device_number), b8(index & 0xFC), dword_write);
}

PciBar PCI_memory_bar(std::uint32_t bar) {
    // All ones also has bit 0 set, so this test must come before the I/O test or a failed read
    // would pass for an I/O range.
    if (bar == 0xFFFFFFFFu) return kBarReadFailed;
    if (bar & 1) return kBarIo;
    // The low four bits of a memory register are type flags, not address: 0x00000008 is nonzero
    // yet has base 0.
    if ((bar & 0xFFFFFFF0u) == 0) return kBarUnassigned;
    return kBarMemory;
}
