// The command codes of the flash parts both engines drive: the SPI opcodes and status bits of the
// serial parts, and the JEDEC command cycles of the parallel parts. They are facts of the parts,
// not of either engine, so they are spelled once, here.
#pragma once

#include "hvtypes.h"

namespace spi {

constexpr BYTE kWriteStatus = 0x01;        // WRSR: the byte after it is the new status
constexpr BYTE kPageProgram = 0x02;        // PP: three address bytes, then up to a page of data
constexpr BYTE kWriteDisable = 0x04;       // WRDI
constexpr BYTE kReadStatus = 0x05;         // RDSR
constexpr BYTE kWriteEnable = 0x06;        // WREN
constexpr BYTE kByteProgram45 = 0x10;      // SST 45LF010: address, the byte, then 00h
constexpr BYTE kAtmelProductId = 0x15;     // Atmel AT25F: maker and device code, no dummy bytes
constexpr BYTE kEnableWriteStatus = 0x50;  // EWSR: SST parts take WRSR only after it
constexpr BYTE kChipEraseSst = 0x60;       // the 45LF010 wants 00 00 00 D0 00 after it
constexpr BYTE kChipEraseAtmel = 0x62;
constexpr BYTE kReadId = 0x90;         // maker and device code after three address bytes
constexpr BYTE kReadStatus45 = 0x9F;   // SST 45LF010: status, read again and again while selected
constexpr BYTE kReadSignature = 0xAB;  // RES: after three dummy bytes the ST parts' signature, or
                                       // maker and device code
constexpr BYTE kAutoIncrement = 0xAF;  // SST AAI: the address once, then one byte per command
constexpr BYTE kChipErase = 0xC7;      // ST, PMC and the parts like them
constexpr BYTE kEraseConfirm45 = 0xD0;

// Status register bits of the common layout.
constexpr BYTE kBusy = 0x01;          // WIP
constexpr BYTE kWriteEnabled = 0x02;  // WEL
constexpr BYTE kBlockProtect = 0x0C;  // BP0, BP1: an SST part powers up with both set
constexpr BYTE kReady45 = 0x01;       // SST 45LF010: set when the part is ready, not busy
// The layout of the parts whose write-enable latch stays set across page programs.
constexpr BYTE kLatchWriteEnabled = 0x10;
constexpr BYTE kLatchBusy = 0x80;

}  // namespace spi

namespace jedec {

// Every command starts with the two unlock cycles; the command byte goes to the command cell.
constexpr DWORD kCommandCell = 0x5555;
constexpr DWORD kUnlockCell = 0x2AAA;
constexpr BYTE kUnlock1 = 0xAA;      // to the command cell
constexpr BYTE kUnlock2 = 0x55;      // to the unlock cell
constexpr BYTE kByteProgram = 0xA0;  // also opens a page write on the parts with data protection
constexpr BYTE kEraseSetup = 0x80;   // then a second unlock and the erase kind
constexpr BYTE kChipErase = 0x10;
constexpr BYTE kIdEntry = 0x90;  // part addresses 0 and 1 read the maker and device code
constexpr BYTE kIdExit = 0xF0;

}  // namespace jedec
