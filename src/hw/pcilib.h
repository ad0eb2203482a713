// Configuration-space primitives of the ATI engine, through the PCI BIOS services.
#pragma once

#include <cstdint>

std::uint8_t PCI_rb(unsigned bus_number, unsigned device_number, unsigned index);
std::uint16_t PCI_rw(unsigned bus_number, unsigned device_number, unsigned index);
std::uint32_t PCI_rd(unsigned bus_number, unsigned device_number, unsigned index);
void PCI_wb(unsigned bus_number, unsigned device_number, unsigned index, unsigned byte_write);
void PCI_ww(unsigned bus_number, unsigned device_number, unsigned index, unsigned word_write);
void PCI_wd(unsigned bus_number, unsigned device_number, unsigned index, std::uint32_t dword_write);

// What a base address register, as read, says about the memory aperture behind it. All ones is a
// failed read (or an empty slot): no working function holds it in a base address register, and it
// is no address to map or to write back. A base of 0 was never assigned, and bit 0 set names an
// I/O range, not memory.
enum PciBar { kBarMemory, kBarReadFailed, kBarUnassigned, kBarIo };
PciBar PCI_memory_bar(std::uint32_t bar);
