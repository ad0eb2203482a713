// Configuration-space primitives of the NV engine, through the PCI BIOS services.
#pragma once

#include "hvtypes.h"

extern int nIndex;  // instance of the device to find: 0 first adapter, 1 second

// 1 when instance nIndex of the device was found (then *bus_dev and *nvchip_type are set), else 0.
short get_pci_busDeviceNo(WORD PCI_vend, WORD PCI_dev, WORD* bus_dev, WORD* nvchip_type);
// Dword register reg read as two words; -1 after a failed read, with a message.
int PCI_read_config_reg(WORD busDeviceNo, int reg);
// Writes the low half of dword register reg.
void PCI_write_config_word(WORD busDeviceNo, int reg, DWORD value);
