// Operations on the BIOS image in the NV adapter's EEPROM and on BIOS files.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>

#include "image/crc32.h"
#include "image/image.h"
#include "nv/eeprom.h"
#include "nv/nv_pci.h"
#include "nv/print.h"
#include "platform/platform.h"

// Sizes, copies, saves, compares and describes the BIOS image in the EEPROM, and loads an image
// file and checks its PCI ids against the adapter. Saving, comparing and showing share copy_image,
// which opens the PROM window, asks get_rom_size for the length and fills a heap buffer; the
// caller then frees that buffer and calls disable_prom. The file side fills file_buffer once and
// keeps its length in bytes_read_from_file, where 0 means a load is still due. lPtr and
// FileHeader1 must be set before a comparison, since they bound the chosen image within its file.
BYTE file_buffer[kFileBufferSize];
std::int32_t bytes_read_from_file = 0;
// The zeroed ID is not "$HX0", so image_end_in_file sets no bound until a bundle's header has been
// stored here.
FILEHEADER1 FileHeader1 = {};

namespace {

constexpr DWORD kDisplayInfo = 0x34;
// Low byte of a little-endian offset; the high byte is read from 37h.
constexpr DWORD kConfigBlockOffset = 0x36;
constexpr BYTE kConfigBlocksFollow = 0x80;
constexpr DWORD kConfigBlockSize = 128;

BYTE prom_read(DWORD a) {
    return plat::read8(nv_base_char, kPromWindow + a);
}

// An image copy, FFh where nothing was copied.
BYTE* alloc_image(DWORD size) {
    // malloc(0) may return nullptr, so a size of 0 asks for one byte and nullptr keeps the single
    // meaning of out of memory.
    BYTE* b = static_cast<BYTE*>(std::malloc(size == 0 ? 1 : size));
    if (b != nullptr) std::memset(b, 0xFF, size == 0 ? 1 : size);
    return b;
}

// The common start of saving, comparing and showing: open the window, size the image, say the
// size, copy it. nullptr after a failure (the window is closed again then).
BYTE* copy_image(TX_EEPROM_ID flash_type, int nvchip_type, DWORD* size, bool counts_line) {
    // The window has to be open before get_rom_size, which reads through it without opening it.
    // read_rom_to_buffer makes its own enable and disable calls.
    if (enable_prom(nvchip_type) == NVBOOL_False) return nullptr;
    if (get_rom_size(flash_type, nvchip_type, size) == NVBOOL_False) {
        std::printf("Error: Getting ROM size.\n");
        disable_prom(nvchip_type);
        return nullptr;
    }
    ZEPHLOW_PRINTF("ROM size = %u bytes\n", *size);
    BYTE* buf = alloc_image(*size);
    if (buf == nullptr) {
        std::printf("Error: Cannot allocate memory for ROM image.\n");
        disable_prom(nvchip_type);
        return nullptr;
    }
    DWORD copied =
        read_rom_to_buffer(flash_type, nvchip_type, buf, 0, static_cast<std::int32_t>(*size));
    if (copied != *size) {
        std::printf("Error: did not copy entire ROM.\n");
        if (counts_line)
            std::printf("       bytes copied=%u, bytes from ROM[2] = %u.\n", copied, *size);
        std::free(buf);
        disable_prom(nvchip_type);
        return nullptr;
    }
    return buf;
}

bool bytes_at(std::span<const BYTE> img, std::size_t p, const BYTE* sig, std::size_t n) {
    // The first test keeps the unsigned subtraction from wrapping. With 10 bytes, p = 8 and n = 4,
    // 2 bytes are left and the answer is false before memcmp could run past the end.
    if (p > img.size() || img.size() - p < n) return false;
    return std::memcmp(img.data() + p, sig, n) == 0;
}

}  // namespace

// Needs the window open. *rom_sizep stays 0 on failure; otherwise it is the length byte times
// kImageBlock, extended when configuration blocks lie behind that.
TX_NVBOOL get_rom_size(TX_EEPROM_ID /*flash_type*/, int /*nvchip_type*/, DWORD* rom_sizep) {
    *rom_sizep = 0;
    BYTE length = prom_read(kImageLength);
    if (length == 0) {
        std::printf("Error: found zero ROM size.\n");
        return NVBOOL_False;
    }
    DWORD size = static_cast<DWORD>(length) * kImageBlock;
    if ((prom_read(kDisplayInfo) & kConfigBlocksFollow) != 0) {
        DWORD off = prom_read(kConfigBlockOffset) |
                    static_cast<DWORD>(prom_read(kConfigBlockOffset + 1)) << 8;
        // The byte after the offset's target counts the 128-byte blocks. With a size of E000h, an
        // offset of F000h and a count of 3, the result is F000h + 180h = F180h; an offset within
        // the size leaves it unchanged.
        if (off > size) size = off + kConfigBlockSize * prom_read(off + 1);
    }
    *rom_sizep = size;
    return NVBOOL_True;
}

// Opens and closes the window itself, so a caller that goes on reading the EEPROM directly must
// open it again. Failures return 1, which a caller tells from success by comparing with the count
// it asked for.
DWORD read_rom_to_buffer(TX_EEPROM_ID flash_type, int nvchip_type, BYTE* inbuf, DWORD start_offset,
                         std::int32_t byte_count) {
    if (flash_type == EEPROM_ID_unknown) return 1;
    if (enable_prom(nvchip_type) == NVBOOL_False) return 1;
    for (std::int32_t i = 0; i < byte_count; ++i)
        inbuf[i] = prom_read(start_offset + static_cast<DWORD>(i));
    if (disable_prom(nvchip_type) == NVBOOL_False) return 1;
    return static_cast<DWORD>(byte_count);
}

// The image is in memory whole before anything is written, and goes to the file in one piece:
// a link planted at the name is replaced, not followed, and a save that fails (a full disk, a
// failed close) leaves the name as it was instead of a part of an image.
TX_NVBOOL read_rom_to_file(TX_EEPROM_ID flash_type, int nvchip_type, const char* path) {
    DWORD size = 0;
    BYTE* buf = copy_image(flash_type, nvchip_type, &size, false);
    if (buf == nullptr) return NVBOOL_False;
    const int err = plat::write_file_whole(path, buf, size);
    // Freed before err is looked at, so both exits below are covered.
    std::free(buf);
    if (err != 0) {
        plat::report_file_error(path, err);
        std::printf("Error: file write error.");
        disable_prom(nvchip_type);
        return NVBOOL_False;
    }
    return disable_prom(nvchip_type);
}

namespace {

// Where the chosen image ends in the file: at the next image of a bundle file, else at the end of
// the file. The images behind the chosen one are other boards' BIOSes, not part of this one, so
// comparing them with the EEPROM would report every flash of a bundle's earlier slot as failed.
long image_end_in_file() {
    // -1 means no bound: the comparison then runs to the end of the file.
    if (std::memcmp(FileHeader1.ID, "$HX0", 4) != 0) return -1;
    long end = -1;
    // Takes the smallest offset above lPtr, so the slots need not be in order, and zero or
    // repeated offsets do no harm. With offsets 24h, 20024h and 10024h and lPtr = 24h, the end is
    // 10024h.
    for (DWORD off : FileHeader1.MemTypeOffset)
        if (off > lPtr && (end < 0 || static_cast<long>(off) < end)) end = static_cast<long>(off);
    return end;
}

}  // namespace

// The return value tells only whether the comparison could be carried out. The verdict is in
// *miscompare_offset: -1 for equal, else the offset of the first difference or the length of the
// shorter side. It is not written when copy_image fails.
TX_NVBOOL compare_rom_to_file(TX_EEPROM_ID flash_type, int nvchip_type, FILE* fp,
                              std::int32_t* miscompare_offset) {
    DWORD size = 0;
    BYTE* buf = copy_image(flash_type, nvchip_type, &size, true);
    if (buf == nullptr) return NVBOOL_False;
    // The file may have been read before, so its position is set back to the start of the chosen
    // image.
    std::fseek(fp, static_cast<long>(lPtr), SEEK_SET);
    *miscompare_offset = -1;
    DWORD compared = 0;
    bool stopped = false;
    const long end = image_end_in_file();
    // ftell already stands one past the byte just read, hence <= end: the byte at end - 1 still
    // belongs to the image, the one at end does not.
    for (int c = std::fgetc(fp); c != EOF && (end < 0 || std::ftell(fp) <= end);
         c = std::fgetc(fp)) {
        // Tested before buf[compared] is read, because a longer file would otherwise index past
        // the buffer.
        if (compared == size) {
            std::printf("Error: File size > EEPROM size %u\n", size);
            *miscompare_offset = static_cast<std::int32_t>(size);
            stopped = true;
            break;
        }
        if (static_cast<BYTE>(c) != buf[compared]) {
            std::printf("Error: EEPROM miscompared with file\n");
            *miscompare_offset = static_cast<std::int32_t>(compared);
            stopped = true;
            break;
        }
        ++compared;
    }
    // Without a stop, the file ran out first or both ended together. 65000 equal bytes against a
    // 65536-byte EEPROM give offset 65000.
    if (!stopped && compared != size) {
        std::printf("Error: File size < EEPROM size %u\n", size);
        *miscompare_offset = static_cast<std::int32_t>(compared);
    }
    std::free(buf);
    return disable_prom(nvchip_type);
}

// Looks for the control block first and turns to the BIT header only when there is none. The two
// keep the version in different places, so exactly one of bmp and bios_data is set when printing
// starts.
TX_NVBOOL show_rom_rev_and_crc(const BYTE* image, DWORD size) {
    std::span<const BYTE> img(image, size);
    static const BYTE kBmp[] = {0xFF, 0x7F, 'N', 'V'};
    static const BYTE kBit[] = {0xFF, 0xB8, 'B', 'I', 'T', 0x00};
    long bmp = -1;
    for (std::size_t p = 0; p < img.size() && bmp < 0; ++p)
        if (bytes_at(img, p, kBmp, sizeof kBmp)) bmp = static_cast<long>(p);
    long bios_data = -1;
    if (bmp < 0) {
        // The scan goes on after a hit, so if several headers lead to a 'B' entry, the last one
        // supplies bios_data.
        for (std::size_t p = 0; p < img.size(); ++p) {
            if (!bytes_at(img, p, kBit, sizeof kBit)) continue;
            // Entries of 6 bytes follow the header; only whole entries inside the image count.
            for (std::size_t e = p + 6; e + 6 <= img.size(); e += 6) {
                if (img[e] == 'B') {
                    // The word at entry offset 4 is the image offset of the version bytes.
                    // bios_data is a long so that -1 stays distinct from every 16-bit offset, 0
                    // included.
                    bios_data = ImageWord(img, e + 4);
                    p = e;
                    break;
                }
            }
        }
        if (bios_data < 0) {
            std::printf("Error: Did not find EEPROM BIOS Control Block start signature.\n");
            return NVBOOL_False;
        }
    }
    if (bmp >= 0) {
        std::size_t v = static_cast<std::size_t>(bmp) + 10;
        if (ImageByte(img, static_cast<std::size_t>(bmp) + 5) == 0) {
            ZEPHLOW_PRINTF("EEPROM BIOS version is unavailable for Control Block version 0\n");
        } else {
            ZEPHLOW_PRINTF("EEPROM BIOS version is : ");
            ZEPHLOW_PRINTF("%2X.", ImageByte(img, v + 3));
            ZEPHLOW_PRINTF("%02X.", ImageByte(img, v + 2));
            ZEPHLOW_PRINTF("%02X.", ImageByte(img, v + 1));
            ZEPHLOW_PRINTF("%02X\n", ImageByte(img, v));
        }
    } else {
        // Four bytes are printed in reverse as above, then the byte at d + 4 as a fifth field.
        std::size_t d = static_cast<std::size_t>(bios_data);
        ZEPHLOW_PRINTF("EEPROM BIOS version is : %2X.", ImageByte(img, d + 3));
        ZEPHLOW_PRINTF("%02X.", ImageByte(img, d + 2));
        ZEPHLOW_PRINTF("%02X.", ImageByte(img, d + 1));
        ZEPHLOW_PRINTF("%02X.", ImageByte(img, d));
        ZEPHLOW_PRINTF("%02X\n", ImageByte(img, d + 4));
    }
    // Covers all size bytes, so configuration blocks that get_rom_size added to the length change
    // the value too.
    ZEPHLOW_PRINTF("EEPROM BIOS ~CRC32  is : %08Xh\n", ~BufCrc32(image, size));
    return NVBOOL_True;
}

TX_NVBOOL display_rom_rev_and_crc(TX_EEPROM_ID flash_type, int nvchip_type) {
    DWORD size = 0;
    BYTE* buf = copy_image(flash_type, nvchip_type, &size, false);
    if (buf == nullptr) return NVBOOL_False;
    TX_NVBOOL shown = show_rom_rev_and_crc(buf, size);
    std::free(buf);
    // The window is closed even when nothing could be shown, and either failure makes the result
    // NVBOOL_False.
    TX_NVBOOL closed = disable_prom(nvchip_type);
    return shown == NVBOOL_False ? NVBOOL_False : closed;
}

// Follows the 16-bit pointer at kImagePciPointer. If it reads 01A0h, the vendor id is the word at
// 1A4h and the device id the word at 1A6h.
void get_rom_image_PCI_devnumber(const BYTE* romimage_p, DWORD size, WORD* devidp, WORD* venidp) {
    std::span<const BYTE> img(romimage_p, size);
    std::size_t pcir = ImageWord(img, kImagePciPointer);
    *venidp = ImageWord(img, pcir + 4);
    *devidp = ImageWord(img, pcir + 6);
}

// Reads from the current position of fp, so the caller must have moved it to the chosen image.
// targetbuf must hold kFileBufferSize bytes; what a short file does not fill stays FFh.
TX_NVBOOL get_romfile_to_buffer(TX_EEPROM_ID flash_type, BYTE* targetbuf, FILE* fp) {
    if (flash_type == EEPROM_ID_unknown) return NVBOOL_False;
    std::memset(targetbuf, 0xFF, kFileBufferSize);
    // The shared length is set whichever buffer is the target. A read of nothing leaves it 0, so
    // the next user tries the load again.
    bytes_read_from_file = static_cast<std::int32_t>(std::fread(targetbuf, 1, kFileBufferSize, fp));
    if (bytes_read_from_file == 0) {
        std::printf("ERROR! Error reading file into buffer.\n");
        return NVBOOL_False;
    }
    return NVBOOL_True;
}

// NVBOOL_False means either that the file could not be loaded or that the user declined.
// device_index must be a valid row of device.
TX_NVBOOL check_romfile_PCI_devnumber(TX_EEPROM_ID flash_type, FILE* fp, short device_index,
                                      TX_NVBOOL pause) {
    if (bytes_read_from_file == 0 &&
        get_romfile_to_buffer(flash_type, file_buffer, fp) == NVBOOL_False)
        return NVBOOL_False;
    WORD dev = 0, ven = 0;
    get_rom_image_PCI_devnumber(file_buffer, static_cast<DWORD>(bytes_read_from_file), &dev, &ven);
    const TX_PCIDEVINFO& row = device[device_index];
    if (ven == row.vendID && dev == row.devID) {
        ZEPHLOW_PRINTF("ROM file and chip PCI Vendor, Device IDs match.\n");
        return NVBOOL_True;
    }
    std::printf("WARNING: ROMfile PCI Vendor, Device ID (%04Xh,%04Xh), doesn't match\n", ven, dev);
    std::printf("            chip PCI Vendor, Device ID (%04Xh,%04Xh)\n", row.vendID, row.devID);
    // Without pause a mismatch is only a warning, and the caller is told to go on.
    if (pause == NVBOOL_False) return NVBOOL_True;
    std::printf("Continue anyway? [y|n]");
    std::fflush(stdout);
    while (!plat::key_waiting()) {
    }
    int k = plat::key_echo();
    // A 0 is taken as the first half of a two-part key code, so a second read fetches the rest;
    // otherwise it would stay queued for the next prompt.
    if (k == 0) k = plat::key_echo();
    std::printf("\n");
    return k == 'y' || k == 'Y' ? NVBOOL_True : NVBOOL_False;
}
