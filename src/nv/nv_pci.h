// Configuration-space primitives of the NV engine, through the PCI BIOS services, and the
// discovery and mapping of the adapter it works on.
#pragma once

#include <span>

#include "hvtypes.h"
#include "nvtypes.h"
#include "platform/platform.h"

extern int nIndex;       // instance of the device to find: 0 first adapter, 1 second
extern WORD nv_bus_dev;  // bus << 8 | devfn of the adapter mapNV mapped last

// 1 when instance nIndex of the device was found (then *bus_dev and *nvchip_type are set), else 0.
short get_pci_busDeviceNo(WORD PCI_vend, WORD PCI_dev, WORD* bus_dev, WORD* nvchip_type);
// Dword register reg read as two words; -1 after a failed read, with a message.
int PCI_read_config_reg(WORD busDeviceNo, int reg);
// Writes the low half of dword register reg.
void PCI_write_config_word(WORD busDeviceNo, int reg, DWORD value);

// ---- Device table and mapping ----------------------------------------------------------------

constexpr DWORD kNvWindowSize = 0x2000000;  // 32 MiB of the register aperture
constexpr DWORD kNvEngineEnableReg = 0x200;
constexpr DWORD kNvEngineEnableBit = 0x00100000;

// The supported devices in discovery order; the first four rows are never searched.
extern const std::span<const TX_PCIDEVINFO> device;

// The adapter's register window (32-bit registers) and the same window for byte access. Both
// stay mapped until the process ends.
extern plat::Window nv_base;
extern plat::Window nv_base_char;

// Finds the first enabled row whose device is present (instance nIndex), turns memory decoding
// on, maps the register aperture and sets the engine-enable bit. NVBOOL_True with both outputs
// set, or NVBOOL_False after saying why (with the list of supported devices when none is found).
TX_NVBOOL mapNV(WORD* nvchip_type, short* device_index);
// "Chip name=..., VendorID=0x...., DeviceID=0x..\n" for a row of the table.
void display_PCI_device_info(short device_index);
