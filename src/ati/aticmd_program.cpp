// The program command: writes a BIOS image from a file into an ATI adapter's parallel flash after
// a fixed chain of checks, then probes the lock, verifies and reports. Refusals on the main
// paths also go to "error.log", where another program picks them up.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>

#include "ati/asicinfo.h"
#include "ati/aticmd.h"
#include "ati/aticmd_sf.h"
#include "ati/rom.h"
#include "hw/backup.h"
#include "hw/flags.h"
#include "hw/release.h"
#include "hw/timing.h"
#include "image/image.h"

namespace {

constexpr DWORD kBufSize = 0x30000;  // 192 KB: a whole 128 KB image with room to spare
constexpr DWORD kHdcpSize = 0xFC00;  // below the top 1 KB HDCP area of the first 64 KB
constexpr DWORD kHdcpEnd = 0x10000;

const char* const kUsage[3] = {"Format : hvburn -p <filename> [r]\n",
                               "Format : hvburn -pm <filename> [r]\n",
                               "Format : hvburn -pi <filename> [r]\n"};

bool hdcp_chip() {
    return chip_type == 0x5157 || chip_type == 0x4C57;
}

void release() {
    SetupAccess(0, 0, nullptr, nullptr, nullptr, 0);
}

// The refusal, exactly as shown, also as the whole content of "error.log". Written whole: a link
// planted at the name is replaced, not followed, and a log that cannot be written leaves the old
// one and says so on standard error; the refusal itself stands either way.
void error_log(const char* msg) {
    if (const int err = plat::write_file_whole("error.log", msg, std::strlen(msg)); err != 0)
        plat::report_file_error("error.log", err);
}

// The part number's digits as the version value reads them, for the debug trace.
void version_digits(const char* pn, char* out) {
    std::size_t n = 0;
    for (; n < kPartNumSize - 1 && pn[n] != '\0'; ++n)
        out[n] = (n < kPartNumFamilyLength || pn[n] == '-') ? '0' : pn[n];
    out[n] = '\0';
}

struct Buffers {
    BYTE* buf = nullptr;
    BYTE* databuf = nullptr;
    BYTE* rombuf = nullptr;
    ~Buffers() {
        std::free(buf);
        std::free(databuf);
        std::free(rombuf);
    }
};

BYTE* alloc_buffer() {
    auto* b = static_cast<BYTE*>(std::malloc(kBufSize));
    // Bytes a file does not fill read FFh, like erased flash.
    if (b != nullptr) std::memset(b, 0xFF, kBufSize);
    return b;
}

// Before the first erase or store: the whole part to a backup file and, on the HDCP boards, the
// top kilobyte of the first 64 KB, which the byte programmers erase and put back, to its journal
// entry. `copy` has room for the whole part.
bool keep_what_is_at_risk(plat::Window rom, BYTE bn, BYTE dn, DWORD part_size, BYTE* copy) {
    const DWORD n = part_size < rom.size ? part_size : rom.size;
    plat::read_bytes(rom, 0, copy, n);
    if (!backup_flash(bn, dn, copy, n)) return false;
    if (!hdcp_chip() || n < kHdcpEnd) return true;
    return hold_hdcp(copy + kHdcpSize, kHdcpEnd - kHdcpSize);
}

// The kept kilobyte reads back as it was settled on (an SDP part's sector programmer never
// touches it: the same bytes).
bool hdcp_back(plat::Window rom) {
    const BYTE* kept = held_hdcp(kHdcpEnd - kHdcpSize);
    if (kept == nullptr) return false;
    return plat::count_same(rom, kHdcpSize, kept, kHdcpEnd - kHdcpSize) == kHdcpEnd - kHdcpSize;
}

}  // namespace

int ComLnProgram(const char* num, const char* fn, const char* /*rb*/, int mac) {
    std::fflush(stdout);
    const char* usage = kUsage[mac >= 0 && mac <= 2 ? mac : 0];
    if (fn == nullptr) {
        std::printf("%s", usage);
        return 1;
    }
    if (num != nullptr && !std::isdigit(static_cast<unsigned char>(num[0]))) {
        std::printf("%s", usage);
        return 1;
    }
    FindAdapter();
    const int anum = NamedAdapter(num);
    if (anum < 0) return 1;
    const BYTE bn = bus[anum];
    const BYTE dn = dev[anum];
    const WORD idx = asictype[anum];
    ASICINFO* info = AdapterFamily(anum);
    dprintf("bn:%x dn:%x idx:%x anum:%d nasic:%d\n", bn, dn, idx, anum, na);

    rtype = CheckParSer(bn, dn);
    if (rtype == 0) {
        std::printf("Serial ROM\n");
        return ComSFProgram(anum, fn, mac);
    }
    std::printf("Parallel ROM\n");

    Buffers b;
    b.buf = alloc_buffer();
    b.databuf = alloc_buffer();
    b.rombuf = alloc_buffer();
    if (b.buf == nullptr || b.databuf == nullptr || b.rombuf == nullptr) {
        std::printf("Memory allocation error\n");
        return 1;
    }
    BYTE* buf = b.buf;

    if (find_active_device(bn, dn) == 1 && na > 1 && force == 0) {
        std::printf("Boot card! Cannot be flashed.\n");
        std::printf("Use '-f' to force flashing.\n");
        return 1;
    }

    plat::Window reg, rom;
    if (const char* err = SetupAccess(bn, dn, info, &reg, &rom, 1); err != nullptr) {
        std::printf("%s.\n", err);
        return 3;
    }

    // The installed part number.
    char rom_pn[kPartNumSize] = "";
    char rom_family[kPartNumSize] = "";
    char digits[kPartNumSize];
    {
        DWORD n = plat::read8(rom, kImageLength) * static_cast<DWORD>(kImageBlock);
        if (n > rom.size) n = rom.size;
        plat::read_bytes(rom, 0, b.rombuf, n);
        PartNumSearch(std::span<const BYTE>(b.rombuf, kBufSize), rom_pn);
        rom_pn[kPartNumSize - 1] = '\0';
        if (std::strstr(rom_pn, "113-") != nullptr) std::printf("ROM BiosP/N  = %s\n", rom_pn);
        PartNumFamily(rom_pn, rom_family);
    }
    const std::int32_t rom_version = PartNumVersion(rom_pn);
    version_digits(rom_pn, digits);
    dprintf("%s %ld\n", digits, static_cast<long>(rom_version));

    char msg[256];
    // The file is read at chosen positions, first for the card number, then for the image:
    // only a regular file gives the same bytes back each time.
    int open_err = 0;
    FILE* fp = plat::open_input_file(fn, &open_err);
    if (fp == nullptr) {
        plat::report_file_error(fn, open_err);
        release();
        std::snprintf(msg, sizeof msg, "\"%s\" File open error.\n", fn);
        std::printf("%s\n", msg);
        error_log(msg);
        return 1;
    }
    GetFileInfo(&lPtr, &iSize, &cCardNo, fp, static_cast<int>(anum));
    // The card-number check looked at the adapter with read access; the write access this
    // command works with is set up again.
    release();
    if (cCardNo == 1) {
        std::fclose(fp);
        std::printf("\nThe VGA BIOS file does not match with VGA card!\n");
        return 1;
    }
    if (const char* err = SetupAccess(bn, dn, info, &reg, &rom, 1); err != nullptr) {
        std::fclose(fp);
        std::printf("%s.\n", err);
        return 3;
    }

    DWORD len = 0;
    if (iSize > 0 && std::fseek(fp, static_cast<long>(lPtr), SEEK_SET) == 0) {
        const DWORD want =
            static_cast<DWORD>(iSize) < kBufSize ? static_cast<DWORD>(iSize) : kBufSize;
        len = static_cast<DWORD>(std::fread(buf, 1, want, fp));
    }
    std::fclose(fp);
    if (len == 0) {
        release();
        std::printf("File read error.\n");
        return 1;
    }
    std::memcpy(b.databuf, buf, kBufSize);

    const std::span<const BYTE> image(buf, kBufSize);
    PCIpointer = ImageWord(image, kImagePciPointer);
    const WORD file_did = ImageWord(image, PCIpointer + 6);
    if ((file_did & asicinfo[0].idmask) == (asicinfo[0].idmask & device_id)) match = 1;
    if (PCIpointer == 0) {
        release();
        std::printf("File read error.\n");
        return 1;
    }
    std::printf("   BIOS DeviceID = 0x%04X \n   ASIC DeviceID = 0x%04X\n", file_did, device_id);
    if (match == 0 && force == 0) {
        release();
        std::snprintf(msg, sizeof msg,
                      "Error: ASIC DeviceID does not match with BIOS file \"%s\" DeviceID!\n", fn);
        std::printf("\n%s", msg);
        error_log(msg);
        return 1;
    }

    char file_pn[kPartNumSize] = "";
    char file_family[kPartNumSize] = "";
    PartNumSearch(std::span<const BYTE>(b.databuf, kBufSize), file_pn);
    file_pn[kPartNumSize - 1] = '\0';
    if (std::strstr(file_pn, "113-") != nullptr) std::printf("   File BiosP/N = %s\n", file_pn);
    PartNumFamily(file_pn, file_family);
    if (std::strcmp(file_family, rom_family) != 0 && force == 0) {
        release();
        std::snprintf(msg, sizeof msg, "Error: BIOS P/N doesn't match.\n");
        std::printf("\n%s", msg);
        std::printf("Use '-f' to force flashing.\n");
        error_log(msg);
        return 1;
    }
    const std::int32_t file_version = PartNumVersion(file_pn);
    version_digits(file_pn, digits);
    dprintf("%s %ld\n", digits, static_cast<long>(file_version));
    if (file_version < rom_version && force == 0) {
        release();
        std::snprintf(msg, sizeof msg, "Error: BIOS '%s' is older than BIOS '%s'.\n", file_pn,
                      rom_pn);
        std::printf("\n%s", msg);
        std::printf("Use '-f' to force flashing.\n");
        error_log(msg);
        return 1;
    }
    if (mac == 0) {
        const DWORD check = RomFileCheck(buf, kBufSize);
        if (check != 0) {
            const char* text = check == 3   ? "Length in ROM header = 0 in rom file\n"
                               : check == 4 ? "Rom file data checksum error.\n"
                                            : "55AA not found in rom file.\n";
            release();
            std::printf("%s\n", text);
            error_log(text);
            return 1;
        }
    }

    // Identifying the part.
    const int romid = ReadRomStrap(reg);
    read_hwchipid(bn, dn);
    dprintf("%X, (major: %X, minor: %X), prvid = %02X\n", chip_type, chip_version, chip_minor,
            chip_privateid);
    const bool named_parallel = RomStrapOf(romid).kind == StrapKind::kParallel;
    const bool inverted = chip_type == 0x514C && chip_privateid == 0 && named_parallel;
    if (inverted) {
        std::printf("R200 Parallel ROM: TVO/DVO inverted.\n");
        if (mac == 0 || mac == 1) {
            std::printf("Use '-pi' option to write inverted BIOS image.\n");
            release();
            return 1;
        }
    }
    RomWriteEnable(reg, info);
    RomRemap(0);
    WORD id = RomIdentify(reg, rom, inverted);
    if (RomSize(id) == 0) {
        RomRemap(1);
        id = RomIdentify(reg, rom, inverted);
    }
    const DWORD part_size = RomSize(id);

    // Sizing the write.
    DWORD size = 0;
    bool too_large_hdcp = false;
    if (mac == 1) {
        // The HDCP area is the controller's, whatever the strap says of the flash: every
        // writer keeps it, so the written-bytes line may always say it was skipped.
        if (hdcp_chip()) {
            if (len > 0x10000 && force == 0)
                too_large_hdcp = true;
            else
                size = len = kHdcpSize;
        } else {
            size = part_size < 0x20000 ? part_size : 0x20000;
            if (len > 0x10000) size = 0x20000;
        }
    } else if (hdcp_chip()) {
        if (len > kHdcpSize && force == 0)
            too_large_hdcp = true;
        else
            size = kHdcpSize;
    } else {
        size = part_size < 0x10000 ? part_size : 0x10000;
    }
    if (too_large_hdcp) {
        RomWriteDisable(reg, info);
        release();
        std::printf("File too large, can't write to HDCP area!\n");
        return 1;
    }
    // A part that is not configured is never written, whatever the board.
    if (part_size == 0) size = 0;

    // Programming.
    std::optional<WriteSection> hold;
    bool already = false, refused = false;
    DWORD result = 0, lock = 0, verified = 0, romcheck = 0;
    if (size != 0 && len <= size) {
        std::memset(buf + len, 0xFF, size - len);
        if (RomCompare(rom, buf, size) == size) {
            already = true;
        } else if (!keep_what_is_at_risk(rom, bn, dn, part_size, b.rombuf)) {
            refused = true;
        } else {
            // From the first erase to the report of the verify, a signal waits: the part is
            // whole again, and the user has read what became of it, before the program stops.
            hold.emplace();
            result = RomProgram(rom, buf, size, id, mac, 0);
            dprintf("nw:%x len:%x size:%x\n", result, len, size);
            if ((result >> kRomErrorShift) == 0) {
                delay(300);
                lock = RomChecklock(rom, len);
                delay(300);
                RomWriteDisable(reg, info);
                verified = RomCompare(rom, buf, size);
                if (mac == 0) romcheck = RomFileCheck(rom);
                if (verified == size && hdcp_back(rom)) retire_hdcp();
            }
        }
    }
    RomWriteDisable(reg, info);
    release();

    // Reporting.
    if (size == 0) {
        std::printf("Flash type unknown.1\n");
        return 1;
    }
    std::printf("Flash type = %04X, %s\n", id, RomType(id));
    if (len > size) {
        std::printf("File too large.\n");
        return 1;
    }
    if (already) {
        std::printf("Rom already programmed.\n");
        return 0;
    }
    // Nothing was written: the reason is on standard error.
    if (refused) return 1;
    if ((result >> kRomErrorShift) != 0) {
        std::printf("Write Error %02X: %d of %d bytes written\n", result >> kRomErrorShift,
                    static_cast<int>(result & kRomCountMask), static_cast<int>(size));
        return 1;
    }
    if (hdcp_chip())
        std::printf("%d of %d bytes written (top 1k HDCP ROM area skipped)\n",
                    static_cast<int>(result), static_cast<int>(size));
    else
        std::printf("%d of %d bytes written\n", static_cast<int>(result), static_cast<int>(size));
    if (lock == 0) {
        std::printf("Flash ROM is unlocked.\n");
        return 1;
    }
    std::printf("Flash ROM is locked.\n");
    if (mac == 0 && force == 0) {
        if (romcheck != 0) {
            std::printf("Flash ROM checksum error.\n");
            return 1;
        }
        std::printf("Flash ROM checksum OK.\n");
    }
    if (verified != size) {
        std::printf("Verify Error: %d of %d bytes verified\n", static_cast<int>(verified),
                    static_cast<int>(size));
        return 1;
    }
    std::printf("%d of %d bytes verified.\n", static_cast<int>(verified), static_cast<int>(size));
    return 0;
}
