// The NV engine's command handler: its own command line, the mapping of the adapter, the host
// clock override, and the commands.
#include "nv/zephlow.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "hw/backup.h"
#include "hw/flags.h"
#include "hw/release.h"
#include "hw/timing.h"
#include "image/image.h"
#include "nv/eeprom.h"
#include "nv/nv_pci.h"
#include "nv/print.h"
#include "platform/platform.h"

DWORD dw_save_host_clk = 0;

namespace {

constexpr DWORD kFlagU = 0x1;
constexpr DWORD kFlagC = 0x2;
constexpr DWORD kFlagP = 0x80;
constexpr DWORD kFlagS = 0x800;
constexpr DWORD kFlagV = 0x8000;
constexpr DWORD kFlagUsage = 0x40000000;

constexpr DWORD kHostClockKeep = 0xCFFFFFFF;  // bits 28 and 29 cleared for the run

void error_beeps(int n) {
    std::fflush(stdout);
    multibeep_err(n, 10, 300);
}

void set_chip_flag() {
    chip_flag = (plat::read32(nv_base, kStrapReg) & kStrapSerialMask) == 0 ? 0 : 1;
}

void restore_host_clock();

void override_host_clock() {
    if (host_clk_override_flag != 1) return;
    dw_save_host_clk = plat::read32(nv_base, kHostClockReg);
    plat::write32(nv_base, kHostClockReg, dw_save_host_clk & kHostClockKeep);
    // Every way out of the handler, a failed command's early return included, gives the clock
    // register its bits back.
    release_on_exit(restore_host_clock);
}

void restore_host_clock() {
    if (host_clk_override_flag != 1) return;
    released(restore_host_clock);
    plat::write32(nv_base, kHostClockReg, dw_save_host_clk);
}

// Identifies the EEPROM; a failed access or an unsupported part is reported with its beeps and
// gives EEPROM_ID_unknown.
TX_EEPROM_ID find_eeprom(WORD nvchip_type) {
    ZEPHLOW_PRINTF("Checking for supported EEPROM...\n");
    TX_EEPROM_ID flash_type = EEPROM_ID_unknown;
    if (checkFOR_EEPROM(nvchip_type, &flash_type) == NVBOOL_False) {
        error_beeps(2);
        std::printf("Error: accessing EEPROM\n");
        return EEPROM_ID_unknown;
    }
    if (flash_type == EEPROM_ID_unknown) {
        error_beeps(2);
        std::printf("ERROR: Supported EEPROM not found.\n");
    }
    return flash_type;
}

int command_save(const char* name, short device_index, WORD nvchip_type) {
    display_PCI_device_info(device_index);
    // The image is written whole once it has been read (read_rom_to_file), so nothing is created
    // here; a name that could not take it is refused before the EEPROM is touched.
    if (const int err = plat::can_write_whole(name); err != 0) {
        plat::report_file_error(name, err);
        error_beeps(3);
        std::printf("Cannot open file: %s.\n", name);
        return 1;
    }
    ZEPHLOW_PRINTF("Opened %s successfully.\n", name);
    const TX_EEPROM_ID flash_type = find_eeprom(nvchip_type);
    if (flash_type == EEPROM_ID_unknown) return 1;
    if (read_rom_to_file(flash_type, nvchip_type, name) == NVBOOL_False) {
        error_beeps(2);
        std::printf("ERROR: Reading EEPROM to file.\n");
        return 1;
    }
    ZEPHLOW_PRINTF("Successfully created %s.\n", name);
    return 0;
}

// Positions the file at the chosen image. Reading on from wherever the file stands instead
// would write and judge other bytes than the image's.
bool seek_image(FILE* fp, const char* name) {
    if (std::fseek(fp, static_cast<long>(lPtr), SEEK_SET) == 0) return true;
    std::printf("Cannot seek file: %s.\n", name);
    return false;
}

// Bytes of each part: the 512-kbit parts hold 64 KB, every other part 128 KB.
DWORD eeprom_size(TX_EEPROM_ID id) {
    switch (id) {
        case EEPROM_ID_SST_29EE512:
        case EEPROM_ID_SST_29LE_VE512:
        case EEPROM_ID_SST_39VF512:
        case EEPROM_ID_SST_25VF512:
        case EEPROM_ID_PMC_PM25LV512:
        case EEPROM_ID_TENX_ICE25P05:
        case EEPROM_ID_ST_M25P05:
        case EEPROM_ID_ATMEL_29C512:
        case EEPROM_ID_ATMEL_29LV512:
        case EEPROM_ID_ATMEL_49F512:
        case EEPROM_ID_ATMEL_AT25F512:
            return 0x10000;
        default:
            return 0x20000;
    }
}

// The whole EEPROM, read through the PROM window as the save reads it, to a backup file before
// the erase; false when there is none (the reason is on standard error).
bool backup_eeprom(TX_EEPROM_ID flash_type, WORD nvchip_type) {
    const DWORD size = eeprom_size(flash_type);
    auto* copy = static_cast<BYTE*>(std::malloc(size));
    if (copy == nullptr) {
        std::fprintf(stderr, "hvburn: no memory for a backup of the EEPROM; not writing it\n");
        return false;
    }
    bool kept = false;
    if (read_rom_to_buffer(flash_type, nvchip_type, copy, 0, static_cast<std::int32_t>(size)) !=
        size)
        std::fprintf(stderr, "hvburn: the EEPROM could not be read for a backup; not writing it\n");
    else
        kept = backup_flash(static_cast<BYTE>(nv_bus_dev >> 8), static_cast<BYTE>(nv_bus_dev), copy,
                            size);
    std::free(copy);
    return kept;
}

// Writes, compares and shows the image on the mapped adapter. The file stays open and the image
// stays loaded across both adapters of a dual-adapter run.
int write_sequence(FILE* fp, const char* name, short device_index, WORD nvchip_type) {
    if (!seek_image(fp, name)) return 1;
    ZEPHLOW_PRINTF("Opened %s successfully.\n", name);
    const TX_EEPROM_ID flash_type = find_eeprom(nvchip_type);
    if (flash_type == EEPROM_ID_unknown) return 1;
    if (check_romfile_PCI_devnumber(flash_type, fp, device_index, NVBOOL_True) == NVBOOL_False)
        return 1;
    // Checked while the EEPROM still holds the card's own image.
    if (check_cardno(nvchip_type, file_buffer) == NVBOOL_False) {
        error_beeps(2);
        std::printf("\nFlash Update Failed.\n");
        return 1;
    }
    if (!backup_eeprom(flash_type, nvchip_type)) {
        error_beeps(2);
        std::printf("\nFlash Update Failed.\n");
        return 1;
    }
    user_signal(US_init);
    // From the erase to the compare, a signal waits for the EEPROM to be whole.
    WriteSection hold;
    if (chip_erase(flash_type, nvchip_type, NVBOOL_False) == NVBOOL_False) {
        error_beeps(2);
        std::printf("\nEEPROM erase Failed.\n");
        return 1;
    }
    ZEPHLOW_PRINTF("Writing Flash with file %s.\n", name);
    if (WriteFileToFlash(flash_type, nvchip_type, fp) == NVBOOL_False) {
        error_beeps(2);
        std::printf("\nFlash Update Failed.\n");
        return 1;
    }
    ZEPHLOW_PRINTF("\nFlash Update Successful.\n");
    user_signal(US_deinit);
    ZEPHLOW_PRINTF("Comparing entire ROM.\n");
    std::int32_t miscompare_offset = -1;
    if (compare_rom_to_file(flash_type, nvchip_type, fp, &miscompare_offset) == NVBOOL_False) {
        error_beeps(2);
        std::printf("ERROR: Comparing EEPROM with file.\n");
        return 1;
    }
    if (miscompare_offset != -1) {
        // The offset first, then the beeps: the user reads the line while they sound.
        std::printf("Error: Miscompare at offset %d\n", miscompare_offset);
        error_beeps(2);
        return 1;
    }
    ZEPHLOW_PRINTF("Compared EEPROM with %s successfully, no miscompares.\n", name);
    ZEPHLOW_PRINTF("Getting ROM version and checksum.\n");
    if (display_rom_rev_and_crc(flash_type, nvchip_type) == NVBOOL_False) {
        error_beeps(2);
        return 1;
    }
    return 0;
}

bool has_tag(const BYTE* buf) {
    for (DWORD p = kTagStart; p + 2 < kFileBufferSize; ++p)
        if (buf[p] == '$' && buf[p + 1] == 'H' && buf[p + 2] == 'X') return true;
    return false;
}

// Picks the image of the file: a plain image at 0, or the first bundle slot whose card number
// fits (the last non-empty slot when none does).
bool select_image(FILE* fp, const char* name, WORD nvchip_type) {
    std::fread(&FileHeader1, 1, sizeof FileHeader1, fp);
    const auto* head = reinterpret_cast<const BYTE*>(&FileHeader1);
    if (head[0] == 0x55 && head[1] == 0xAA) {
        lPtr = 0;
        return true;
    }
    if (std::memcmp(FileHeader1.ID, "$HX0", 4) != 0) {
        std::printf("The file is not for Halvorn VGA BIOS !!!\n");
        return true;
    }
    for (DWORD off : FileHeader1.MemTypeOffset) {
        if (off == 0) continue;
        lPtr = off;
        if (!seek_image(fp, name)) return false;
        // Bytes a short slot leaves unread must not keep the previous slot's card number.
        std::memset(file_buffer, 0xFF, kFileBufferSize);
        std::fread(file_buffer, 1, kFileBufferSize, fp);
        if (check_cardno(nvchip_type, file_buffer) == NVBOOL_True) {
            if (has_tag(file_buffer)) ZEPHLOW_PRINTF("\nThe current BIOS version is the newest.\n");
            return true;
        }
    }
    return true;
}

int command_program(const char* name, short* device_index, WORD* nvchip_type) {
    if (name == nullptr) name = "";
    display_PCI_device_info(*device_index);
    // The image is read more than once and from chosen positions: only a regular file gives
    // the same bytes back each time, and a FIFO at the name would hold the open for ever.
    int err = 0;
    FILE* fp = plat::open_input_file(name, &err);
    if (fp == nullptr) {
        plat::report_file_error(name, err);
        std::printf("Cannot open file: %s.\n", name);
        return 1;
    }
    if (!select_image(fp, name, *nvchip_type)) {
        std::fclose(fp);
        return 1;
    }
    if (DualVGA == 1) {
        nIndex = 0;
        if (write_sequence(fp, name, *device_index, *nvchip_type) != 0) {
            std::fclose(fp);
            return 1;
        }
        nIndex = 1;
        // The first adapter gets its own host clock back before the second takes the window.
        restore_host_clock();
        if (mapNV(nvchip_type, device_index) == NVBOOL_False) {
            error_beeps(3);
            std::fclose(fp);
            return 1;
        }
        set_chip_flag();
        override_host_clock();
    }
    if (write_sequence(fp, name, *device_index, *nvchip_type) != 0) {
        std::fclose(fp);
        return 1;
    }
    if (std::fclose(fp) != 0) {
        error_beeps(3);
        std::printf("ERROR: Closing file %s.\n", name);
        return 1;
    }
    beep(10);
    return 0;
}

}  // namespace

void display_warning() {
    ZEPHLOW_PRINTF("The attached monitor may flicker\n");
    ZEPHLOW_PRINTF("as the PROM pins are enabled and disabled!\n");
    ZEPHLOW_PRINTF("\n");
}

void display_usage() {
    std::printf("\nExample of use: HVB13 -p BIOS.ROM\n");
    std::printf(" -p <filename>  Flash the ROM using <filename>, then do compare and checksum.\n");
    std::printf(" -s <filename>  Read ROM and save to <filename>.\n");
    std::printf(" -v            Display VGA card model name and BIOS version.\n");
    std::printf(" -c            Display ROM check sum.\n");
}

void display_title() {}

int zephlow(int argc, char** argv, char* command) {
    DWORD cmdline_flags = 0;
    WORD cmdline_flag_count = 0;
    const char* filename = nullptr;
    const char* fparm_p = nullptr;
    const char* bparm_p = nullptr;

    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (arg[0] != '-' && arg[0] != '/') filename = arg;
        if (cmdline_flag_count != 0) break;
        // An empty argument has no second character: it counts as an unknown letter.
        char letter = arg[0] == '\0'
                          ? '\0'
                          : static_cast<char>(std::tolower(static_cast<unsigned char>(arg[1])));
        switch (letter) {
            case '?':
                cmdline_flags |= kFlagUsage;
                ++cmdline_flag_count;
                break;
            case 'c':
                cmdline_flags |= kFlagC;
                ++cmdline_flag_count;
                break;
            case 'v':
                cmdline_flags |= kFlagV;
                ++cmdline_flag_count;
                break;
            case 'u':
                cmdline_flags |= kFlagU;
                ++cmdline_flag_count;
                uncheck = 1;
                break;
            case 'p':
                cmdline_flags |= kFlagP;
                ++cmdline_flag_count;
                fparm_p = filename != nullptr ? filename : arg + 2;
                break;
            case 's':
                cmdline_flags |= kFlagS;
                ++cmdline_flag_count;
                bparm_p = filename != nullptr ? filename : arg + 2;
                break;
            default:
                filename = arg;
                break;
        }
    }

    if (command != nullptr) *command = 0;
    if (argc <= 1 || (cmdline_flags & kFlagUsage) != 0) {
        display_usage();
        return 1;
    }
    if (command != nullptr) {
        // In the order the commands are tried below.
        if ((cmdline_flags & kFlagV) != 0)
            *command = 'v';
        else if ((cmdline_flags & kFlagS) != 0)
            *command = 's';
        else if ((cmdline_flags & kFlagC) != 0)
            *command = 'c';
        else if ((cmdline_flags & kFlagP) != 0)
            *command = 'p';
        else if ((cmdline_flags & kFlagU) != 0)
            *command = 'u';
    }
    display_warning();

    WORD nvchip_type = 0;
    short device_index = 0;
    if (mapNV(&nvchip_type, &device_index) == NVBOOL_False) {
        error_beeps(3);
        return 1;
    }
    set_chip_flag();
    override_host_clock();

    if ((cmdline_flags & kFlagV) != 0) {
        if (GetKDInfo(nvchip_type) == NVBOOL_False) {
            error_beeps(2);
            std::printf("Error: accessing EEPROM\n");
            return 1;
        }
    } else if ((cmdline_flags & kFlagS) != 0) {
        if (filename != nullptr) bparm_p = filename;
        if (command_save(bparm_p, device_index, nvchip_type) != 0) return 1;
    } else if ((cmdline_flags & kFlagC) != 0) {
        if (GetKDChecksum(nvchip_type) == NVBOOL_False) {
            error_beeps(2);
            std::printf("Error: accessing EEPROM\n");
            return 1;
        }
    } else if ((cmdline_flags & (kFlagP | kFlagU)) != 0) {
        if (filename != nullptr) fparm_p = filename;
        if (command_program(fparm_p, &device_index, &nvchip_type) != 0) return 1;
    }

    restore_host_clock();
    return 0;
}
