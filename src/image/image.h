// BIOS images: the fields the program reads in a video BIOS image, the maker tag and
// card number, the part number, the bundle file, and the operations that choose an image from a
// file and judge whether it fits the installed board.
//
// Every operation on an image in memory takes the buffer as a span and never reads outside it:
// a byte the buffer does not hold reads as FFh, as an erased part or an unfilled buffer would.
// Pointers in an image (18h, 48h, +12h) may point anywhere, texts may lack their NUL.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>

#include "hvtypes.h"
#include "platform/platform.h"

// ---- Layout --------------------------------------------------------------------------------

constexpr std::size_t kImageBlock = 512;        // unit of the length byte at 02h
constexpr std::size_t kWorkBufferSize = 65536;  // GetFileInfo's work buffer, 64 KB
constexpr std::size_t kTagStart = 0x80;         // maker-tag scans start here (position 128)

// Image fields (offsets from the first byte of the image).
constexpr std::size_t kImageLength = 0x02;         // length in 512-byte units; 0 is invalid
constexpr std::size_t kImagePciPointer = 0x18;     // offset of the PCI data structure
constexpr std::size_t kImageAtiRomPointer = 0x48;  // offset of the ATI ROM header table
constexpr std::size_t kAtiPartTextPointer = 0x12;  // in the ATI ROM header table
constexpr std::size_t kImageNoTagSelect = 0x56;    // '9' selects card number 1 for 5159h "4x16"

// Maker tag fields (offsets from the '$' of "$HX").
constexpr std::size_t kTagRevision = 3;  // <18 short; >=18 continuation; >=22 suffix
constexpr std::size_t kTagModel = 4;     // 8 bytes, NUL-padded
constexpr std::size_t kTagVersionLetter = 12;
constexpr std::size_t kTagVersionNumber = 13;
constexpr std::size_t kTagCardNo = 14;
constexpr std::size_t kTagModelMore = 32;       // 8 bytes, revision 18 or more
constexpr std::size_t kTagVersionSuffix = 189;  // revision 22 or more
constexpr BYTE kTagRevisionMore = 18;
constexpr BYTE kTagRevisionSuffix = 22;

constexpr BYTE kCardNoUnknown = 0xFF;

// The bundle file's header: "$HX0" and the absolute file offsets of the images for memory
// types 0 to 7 (0 = no image in that slot). 36 bytes in the file, little-endian.
struct FILEHEADER {
    char ID[4];
    DWORD MemTypeOffset[8];
};
constexpr std::size_t kFileHeaderSize = 36;
static_assert(sizeof(FILEHEADER) == kFileHeaderSize);

// ---- Module state (zero at program start) ----------------------------------------------------

extern FILEHEADER FileHeader;  // first 36 bytes of the file last opened by GetFileInfo
extern DWORD lPtr;             // file offset of the chosen image (0 for a plain image)
extern std::int32_t iSize;     // its size in bytes (length byte x 512)
extern BYTE cCardNo;           // 0 fits (or waived), 1 does not fit
extern std::int32_t iNewest;   // 1 when the chosen bundle image carries a maker tag
extern DWORD PCIpointer;       // last word read from image offset 18h (program commands)
extern DWORD ATiROMpointer;    // last word read from image offset 48h (PartNumSearch)
extern std::int32_t
    match;  // 1 when the file's device id fits the adapter (serial path, program command)

// ---- Choosing and judging images -------------------------------------------------------------

// The card number of an image without maker tag, by the device id of its first "PCI" in
// positions 0 to 3FFh and the no-tag table; FFh for any other device, without "PCI", and for
// 5157h/5159h when neither marker string stands in positions 80h to 27Fh.
BYTE GetCardNoForNoTable(std::span<const BYTE> buf);

// Finds the part number (13 characters from the first "113-" of the text that the word at
// ROM-header-table + 12h points to) and stores it NUL-terminated in the 14-byte field
// BiosPartNum (NUL-padded when the text ends earlier). 0 found, 1 not found (field unchanged).
// Sets ATiROMpointer.
std::int32_t PartNumSearch(std::span<const BYTE> rombuf, char* BiosPartNum);

// ---- Derived values and shared helpers --------------------------------------------------------

constexpr std::size_t kPartNumSize = 14;  // 13 characters and the NUL
constexpr std::size_t kPartNumFamilyLength = 7;

// The first 7 characters of a part number ("113-" and three digits), NUL-terminated, into a
// field of at least 8 bytes (the program uses 14-byte fields). Stops early at a NUL.
void PartNumFamily(const char* BiosPartNum, char* family);
// The version value: the 13 characters with the first seven and every '-' read as '0', as a
// decimal number up to the first non-digit. 113-12345-101 gives 450101; empty gives 0.
std::int32_t PartNumVersion(const char* BiosPartNum);

// The byte, little-endian word or dword at `off` of an image; FFh for every byte the buffer does
// not hold.
BYTE ImageByte(std::span<const BYTE> buf, std::size_t off);
WORD ImageWord(std::span<const BYTE> buf, std::size_t off);
// Image length in bytes: the length byte x 512.
std::size_t ImageLength(std::span<const BYTE> buf);
// Whether `text` stands at `off`, wholly inside the buffer.
bool ImageHasText(std::span<const BYTE> buf, std::size_t off, const char* text);

// Position of the first maker tag "$HX" that starts at a position from `start` up to, not
// including, `end`, with all three bytes inside the buffer; -1 when there is none.
long FindMakerTag(std::span<const BYTE> buf, std::size_t start, std::size_t end);
// The same through a ROM window (each position read from the bus, the window's size bounding it).
long FindMakerTagRom(plat::Window rom, std::size_t start, std::size_t end);

// Option-ROM checksum rule: the 8-bit sum of the first `length` bytes (bytes the buffer does not
// hold count as FFh); 0 for a valid image.
BYTE OptionRomSum(std::span<const BYTE> buf, std::size_t length);
// Fill checksum: the 16-bit sum of the bytes plus FFh for every position from their count up to
// FFFFh (nothing added for 64 KB or more).
WORD FillChecksum(std::span<const BYTE> data);
// The fill part alone: `sum` (the 16-bit sum of n bytes) plus FFh for each position n to FFFFh.
WORD FillChecksumPad(WORD sum, DWORD n);
