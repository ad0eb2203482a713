// Records and types of the NV engine.
#pragma once

#include "hvtypes.h"

// The EEPROM parts the NV engine knows; stored and compared as plain integers.
typedef enum Type_EEPROM_ID {
    EEPROM_ID_unknown = 0,
    EEPROM_ID_SST_29EE512 = 1,
    EEPROM_ID_SST_29LE_VE512 = 2,
    EEPROM_ID_SST_29EE010 = 3,
    EEPROM_ID_SST_29LE_VE010 = 4,
    EEPROM_ID_SST_39VF512 = 5,
    EEPROM_ID_SST_39VF010 = 6,
    EEPROM_ID_SST_25VF512 = 7,
    EEPROM_ID_SST_45LF010 = 8,
    EEPROM_ID_SST_39SF010 = 9,
    EEPROM_ID_WINBOND_W29C011A_W29EE011 = 10,
    EEPROM_ID_WINBOND_W39L010P = 11,
    EEPROM_ID_PMC_PM39LV010R = 12,
    EEPROM_ID_PMC_PM25LV512 = 13,
    EEPROM_ID_PMC_PM25LV010 = 14,
    EEPROM_ID_TENX_ICE25P05 = 15,
    EEPROM_ID_ST_M25P05 = 16,
    EEPROM_ID_ST_M25P10 = 17,
    EEPROM_ID_AMIC_A290011 = 18,
    EEPROM_ID_ATMEL_29C512 = 19,
    EEPROM_ID_ATMEL_29LV512 = 20,
    EEPROM_ID_ATMEL_29LV_BV010A = 21,  // known by name; no identification yields it
    EEPROM_ID_ATMEL_49F512 = 22,
    EEPROM_ID_ATMEL_49F001 = 23,
    EEPROM_ID_ATMEL_49F001T = 24,
    EEPROM_ID_ATMEL_49F010 = 25,
    EEPROM_ID_ATMEL_AT25F512 = 26,
    EEPROM_ID_ATMEL_AT25F1024 = 27,
    EEPROM_ID_AMD_29LV010 = 28,
    EEPROM_ID_AMD_29LV001T = 29,
    EEPROM_ID_AMD_29LV001B = 30,
} TX_EEPROM_ID;

// One row of the NV device table. The name fills all 32 characters in one row, so it is shown
// with a bound, never as a terminated string.
struct TX_PCIDEVINFO {
    DWORD vendID;
    DWORD devID;
    int OK;  // 1 searched for; 0 listed but never searched
    char name[32];
};

// The PCI data structure as the NV engine reads it.
struct TX_PCIINFO_HEADER {
    char id_string[4];  // "PCIR"
    WORD nvidia_id;
    WORD device_id;
};
