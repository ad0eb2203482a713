// The NV engine's way to the BIOS EEPROM: the PROM window and the serial link, identification of
// the fitted part, and the operations on the image it holds.
#pragma once

#include <cstdio>

#include "hvtypes.h"
#include "nvtypes.h"

// ---- PROM window and serial link -------------------------------------------------------------

constexpr DWORD kPromAccessReg = 0x1850;  // 0 open, 1 closed
constexpr DWORD kSerialControlReg = 0x1204;
constexpr DWORD kPromWindow = 0x300000;  // EEPROM byte A at kPromWindow + A
constexpr DWORD kStrapReg = 0x101000;
constexpr DWORD kStrapSerialMask = 0x60000000;
constexpr DWORD kHostClockReg = 0xC040;

constexpr DWORD kCtlBypass = 0x01;
constexpr DWORD kCtlChipSelect = 0x02;  // active low
constexpr DWORD kCtlClock = 0x04;
constexpr DWORD kCtlDataOut = 0x08;
constexpr DWORD kCtlDataIn = 0x10;

constexpr int kMaxStatusReads = 1000;

extern BYTE chip_flag;  // 0 parallel EEPROM through the window, 1 serial EEPROM over the link

extern DWORD dwValue;
extern DWORD m_dwControl;
extern int nBit;
extern DWORD dwSerialData;
extern BYTE byStatusRegister;

TX_NVBOOL enable_prom(int nvchip_type);
TX_NVBOOL disable_prom(int nvchip_type);
DWORD ReadControl();
void WriteControl(DWORD value);
void BypassEnable();
void BypassDisable();
void AssertChipSelect();
void DeassertChipSelect();
void ClockBit();
void SendSerialData(BYTE byData);
BYTE ReceiveSerialData();
void WaitForReady(int nInitialDelay, int nPollDelay);
void WaitForReady1(int nInitialDelay, int nPollDelay);

// ---- Identification --------------------------------------------------------------------------

// Reads the part's codes by the method chip_flag names, prints them with the part's description
// and stores the part (EEPROM_ID_unknown when no row matches). NVBOOL_False only when the PROM
// pins cannot be enabled or disabled.
TX_NVBOOL checkFOR_EEPROM(int nvchip_type, TX_EEPROM_ID* id_p);
// The identification table's verdict on a pair of codes, with its description (nullptr when no
// row matches).
TX_EEPROM_ID eeprom_identify(BYTE manufacture_code, BYTE device_code, const char** description);

// ---- Image operations ------------------------------------------------------------------------

// The first 36 bytes of the image file: "$HX0" and the file offsets of a bundle's eight images,
// as the command handler read them.
struct FILEHEADER1 {
    char ID[4];
    DWORD MemTypeOffset[8];
};
static_assert(sizeof(FILEHEADER1) == 36);
extern FILEHEADER1 FileHeader1;

constexpr DWORD kFileBufferSize = 65536;
extern BYTE file_buffer[kFileBufferSize];
extern std::int32_t bytes_read_from_file;  // 0 = not loaded yet

TX_NVBOOL get_rom_size(TX_EEPROM_ID flash_type, int nvchip_type, DWORD* rom_sizep);
DWORD read_rom_to_buffer(TX_EEPROM_ID flash_type, int nvchip_type, BYTE* inbuf, DWORD start_offset,
                         std::int32_t byte_count);
TX_NVBOOL read_rom_to_file(TX_EEPROM_ID flash_type, int nvchip_type, const char* path);
TX_NVBOOL compare_rom_to_file(TX_EEPROM_ID flash_type, int nvchip_type, FILE* fp,
                              std::int32_t* miscompare_offset);
TX_NVBOOL display_rom_rev_and_crc(TX_EEPROM_ID flash_type, int nvchip_type);
TX_NVBOOL check_romfile_PCI_devnumber(TX_EEPROM_ID flash_type, FILE* fp, short device_index,
                                      TX_NVBOOL pause);
// Vendor and device id of the image's PCI data structure; the image is `size` bytes long and a
// pointer past it reads as FFh bytes.
void get_rom_image_PCI_devnumber(const BYTE* romimage_p, DWORD size, WORD* devidp, WORD* venidp);
TX_NVBOOL get_romfile_to_buffer(TX_EEPROM_ID flash_type, BYTE* targetbuf, FILE* fp);

// The version line and the CRC line of an image copy (what display_rom_rev_and_crc shows after
// the size); NVBOOL_False when the image holds neither a control block nor a usable BIT header.
TX_NVBOOL show_rom_rev_and_crc(const BYTE* image, DWORD size);

// ---- Board information and checksum --------------------------------------------------------

TX_NVBOOL GetKDInfo(int nvchip_type);
TX_NVBOOL GetKDChecksum(int nvchip_type);

// ---- Programming and erase -------------------------------------------------------------------

// The progress hook: called at each progress mark, before the erase and after the write.
typedef enum _Type_User_Signal { US_init = 0, US_update = 1, US_deinit = 2 } TX_USERSIGNAL;
void user_signal(TX_USERSIGNAL sig);

extern std::int32_t user_update_frequency;  // paces the progress marks; never reset
extern BYTE bSuccess;                       // the current page verified (serial page methods)
extern std::int32_t nAttempts;              // attempt at the current page

// NVBOOL_True when the image in buf (65536 bytes) may go onto this card: its card number is the
// card's, the card carries no tag, or the check is off.
TX_NVBOOL check_cardno(int nvchip_type, const BYTE* buf);
// Erases where the part needs a separate erase; with forced NVBOOL_False the page-write parts
// are left as they are.
TX_NVBOOL chip_erase(TX_EEPROM_ID flash_type, int nvchip_type, TX_NVBOOL forced);
// Writes byte_count bytes of inbuf from EEPROM address start_offset on by the part's method;
// the number of bytes written (1 when flash_type is unknown or the PROM pins stay closed).
DWORD ZephLow_ProgramBuffer(TX_EEPROM_ID flash_type, int nvchip_type, const BYTE* inbuf,
                            DWORD start_offset, int byte_count);
TX_NVBOOL Zephlow_ProgramByte(TX_EEPROM_ID flash_type, int nvchip_type, DWORD adr, BYTE data_byte);
TX_NVBOOL Zephlow_Program128ByteSector(TX_EEPROM_ID flash_type, int nvchip_type, const BYTE* inbuf,
                                       DWORD adr);
// Loads the image when not yet loaded, checks its card number again and programs it.
TX_NVBOOL WriteFileToFlash(TX_EEPROM_ID flash_type, int nvchip_type, FILE* fp);
