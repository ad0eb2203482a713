// Configuration-space primitives of the ATI engine, through the PCI BIOS services.
#pragma once

#include <cstdint>

std::uint8_t PCI_rb(unsigned bus_number, unsigned device_number, unsigned index);
std::uint16_t PCI_rw(unsigned bus_number, unsigned device_number, unsigned index);
std::uint32_t PCI_rd(unsigned bus_number, unsigned device_number, unsigned index);
void PCI_wb(unsigned bus_number, unsigned device_number, unsigned index, unsigned byte_write);
void PCI_ww(unsigned bus_number, unsigned device_number, unsigned index, unsigned word_write);
void PCI_wd(unsigned bus_number, unsigned device_number, unsigned index, std::uint32_t dword_write);
