// The ATI commands that only read the ROM: save to a file, board information, checksum.
//
// Each builds the adapter table, sets up read access (no presence test) to one adapter, reads
// through the ROM window, and releases the adapter before it reports or writes anything else.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ati/aticmd.h"
#include "ati/rom.h"
#include "hw/flags.h"
#include "image/image.h"

namespace {

constexpr DWORD kSaveBufferSize = 0x20000;  // the ROM window covers 128 KB
constexpr DWORD kHdcpArea = 0x400;          // top 1 KB of a 64 KB or 128 KB ROM

// Read access to an adapter whose flash kind no configured family covers: there is no family
// record, so the ROM is read with no init, end or presence entries at all.
ASICINFO no_family = [] {
    ASICINFO a{};
    a.flreg = 0xFFFF;
    return a;
}();

ASICINFO* read_family(int anum) {
    ASICINFO* info = AdapterFamily(anum);
    return info != nullptr ? info : &no_family;
}

bool is_hdcp(WORD chip) {
    return chip == 0x5157 || chip == 0x4C57;
}

// The decimal value of a word that starts with a digit or a sign, as the runtime reads it.
long number(const char* s) {
    return std::strtol(s, nullptr, 10);
}

// The 16-bit sum of the first n bytes of the ROM window.
WORD rom_sum(plat::Window rom, DWORD n) {
    return static_cast<WORD>(RomSum(rom, n));
}

// The whole ROM window in a buffer, for the searches of the board information. Bytes the window
// does not give stay FFh.
BYTE* copy_rom(plat::Window rom) {
    auto* buf = static_cast<BYTE*>(std::malloc(kSaveBufferSize));
    if (buf == nullptr) return nullptr;
    std::memset(buf, 0xFF, kSaveBufferSize);
    const DWORD n = rom.size < kSaveBufferSize ? rom.size : kSaveBufferSize;
    plat::read_bytes(rom, 0, buf, n);
    return buf;
}

// The first position from `from` up to, not including, `to` at which one of `texts` stands; at
// each position the texts are tried in order. *which receives the index of the text found.
long find_first(std::span<const BYTE> img, std::size_t from, std::size_t to,
                const char* const* texts, int ntexts, int* which) {
    for (std::size_t p = from; p < to; ++p)
        for (int t = 0; t < ntexts; ++t)
            if (ImageHasText(img, p, texts[t])) {
                if (which != nullptr) *which = t;
                return static_cast<long>(p);
            }
    return -1;
}

// A text of the image: at most `max` characters from `off`, ending at the first NUL, never past
// the buffer. `out` holds max + 1 bytes.
void image_text(std::span<const BYTE> img, std::size_t off, std::size_t max, char* out) {
    std::size_t n = 0;
    while (n < max && off + n < img.size() && img[off + n] != 0) {
        out[n] = static_cast<char>(img[off + n]);
        ++n;
    }
    out[n] = '\0';
}

// Model and version lines of the boards that carry no maker tag.
void builtin_rows(std::span<const BYTE> img, long pcir) {
    const WORD did = pcir >= 0 ? ImageWord(img, static_cast<std::size_t>(pcir) + 6) : 0;
    if (pcir >= 0 && did == 0x5046) {
        std::printf("VGA card Model name: KT16R\n");
        std::printf("\nBIOS version: 1.0\n");
    } else if (pcir >= 0 && did == 0x5159) {
        static const char* const kMemory[] = {"4x16", "8x16"};
        int which = -1;
        if (find_first(img, 0x80, 0x280, kMemory, 2, &which) < 0) return;
        if (which == 0) {
            std::printf("VGA card Model name: KW16RX\n");
            std::printf("\nBIOS version: 1.0\n");
            return;
        }
        static const char* const kName[] = {"$KW48RX"};
        std::printf("VGA card Model name: KW48RX\n");
        if (find_first(img, 0x80, 0x280, kName, 1, nullptr) >= 0)
            std::printf("\nBIOS version: 1.1\n");
        else
            std::printf("\nBIOS version: 1.0\n");
    } else if (pcir >= 0 && did == 0x514C) {
        static const char* const kBuild[] = {"rqtaw3kd.002", "rqtaw3kd.kd4", "rqtaw3kd.kd5",
                                             "rqtaw3kd.kd7", "rqtaw3kd.kd8", "rqtaw3kd.f01"};
        static const char* const kVersion[] = {"0.1", "F1", "F2", "F3", "F4", "F5"};
        std::printf("VGA card Model name: KP48NM\n");
        int which = -1;
        if (find_first(img, 0x80, 0x280, kBuild, 6, &which) >= 0)
            std::printf("\nBIOS version: %s\n", kVersion[which]);
        else
            std::printf("\nBIOS version: UNKNOWN\n");
    } else {
        std::printf("VGA card Model name: UNKNOWN\n");
        std::printf("\nBIOS version: UNKNOWN\n");
    }
}

void tag_rows(std::span<const BYTE> img, std::size_t tag) {
    const BYTE revision = ImageByte(img, tag + kTagRevision);
    char model[17];
    image_text(img, tag + kTagModel, 8, model);
    if (revision >= kTagRevisionMore && std::strlen(model) == 8)
        image_text(img, tag + kTagModelMore, 8, model + 8);
    std::printf("\nVGA card Model name: %s\n", model);
    const char letter = static_cast<char>(ImageByte(img, tag + kTagVersionLetter));
    const int num = ImageByte(img, tag + kTagVersionNumber);
    if (revision >= kTagRevisionSuffix)
        std::printf("\nBIOS version: %c%d%c\n", letter, num,
                    static_cast<char>(ImageByte(img, tag + kTagVersionSuffix)));
    else
        std::printf("\nBIOS version: %c%d\n", letter, num);
}

// Sets up read access to adapter 0 for the board commands; false (with the message printed)
// when there is no adapter or the access cannot be had.
bool open_adapter0(plat::Window* reg, plat::Window* rom) {
    FindAdapter();
    // With an empty table "adapter 0" would be bus 0, device 0: the host bridge.
    if (na == 0) {
        std::printf("ATI video adapter not found.\n");
        return false;
    }
    const char* err = SetupAccess(bus[0], dev[0], read_family(0), reg, rom, 2);
    if (err != nullptr) {
        std::printf("%s.\n", err);
        return false;
    }
    return true;
}

}  // namespace

int ComLnSave(const char* num, const char* fn, const char* kb) {
    if (fn == nullptr || num == nullptr || !std::isdigit(static_cast<unsigned char>(num[0]))) {
        std::printf("Format : hvburn -s <filename> [kbytes]\n");
        return 1;
    }
    auto* buf = static_cast<BYTE*>(std::malloc(kSaveBufferSize));
    if (buf == nullptr) {
        std::printf("Memory allocation error\n");
        return 1;
    }
    std::memset(buf, 0xFF, kSaveBufferSize);

    FindAdapter();
    const int a = NamedAdapter(num);
    if (a < 0) {
        std::free(buf);
        return 1;
    }
    plat::Window reg, rom;
    const char* err = SetupAccess(bus[a], dev[a], read_family(a), &reg, &rom, 2);
    if (err != nullptr) {
        std::printf("%s.\n", err);
        std::free(buf);
        return 1;
    }

    DWORD len;
    if (kb != nullptr) {
        // Taken as unsigned: a negative size counts as above the limit.
        unsigned long k = static_cast<unsigned long>(number(kb));
        if (k > 128) k = 128;
        len = static_cast<DWORD>(k) * 1024;
    } else {
        len = plat::read8(rom, kImageLength) * static_cast<DWORD>(kImageBlock);
    }

    const int romid = ReadRomStrap(reg);
    read_hwchipid(bus[a], dev[a]);
    dprintf("%X, (major: %X, minor: %X), prvid = %02X\n", chip_type, chip_version, chip_minor,
            chip_privateid);
    if (is_hdcp(chip_type)) {
        DWORD rom_size =
            RomStrapOf(romid).kind == StrapKind::kParallel ? 0x10000 : Get_RomSFSize(romid);
        if (rom_size != 0 && len > rom_size - kHdcpArea) len = rom_size - kHdcpArea;
    }

    if (rtype == 1) {
        // Parallel flash reads like memory: a dword at a time.
        DWORD i = 0;
        for (; i + 4 <= len; i += 4) {
            DWORD v = plat::read32(rom, i);
            std::memcpy(buf + i, &v, 4);
        }
        plat::read_bytes(rom, i, buf + i, len - i);
    } else {
        plat::read_bytes(rom, 0, buf, len);
    }
    const WORD checksum = FillChecksumPad(rom_sum(rom, len), len);
    std::printf("File '%s':\n", fn);
    std::printf("     Size = %d Bytes      Checksum = 0x%04X\n", static_cast<int>(len), checksum);
    SetupAccess(0, 0, nullptr, nullptr, nullptr, 0);

    // The saved ROM is written whole from the buffer: a link planted at the name is replaced,
    // not followed, and a save that cannot be finished leaves the name as it was. A name that
    // cannot take the file at all is refused as one that cannot be created.
    if (const int refused = plat::can_write_whole(fn); refused != 0) {
        plat::report_file_error(fn, refused);
        std::printf("\"%s\" File open error.\n", fn);
        std::free(buf);
        return 1;
    }
    const int failed = plat::write_file_whole(fn, buf, len);
    std::free(buf);
    if (failed != 0) {
        plat::report_file_error(fn, failed);
        std::printf("File write error.\n");
        return 1;
    }
    return 0;
}

void ComKDInfo() {
    plat::Window reg, rom;
    if (!open_adapter0(&reg, &rom)) return;
    BYTE* buf = copy_rom(rom);
    SetupAccess(0, 0, nullptr, nullptr, nullptr, 0);
    if (buf == nullptr) {
        std::printf("Memory allocation error\n");
        return;
    }
    const std::span<const BYTE> img(buf, kSaveBufferSize);

    static const char* const kPcir[] = {"PCIR"};
    const long pcir = find_first(img, 0, 0x400, kPcir, 1, nullptr);
    const long tag = FindMakerTag(img, kTagStart, 0xFFFF);
    if (tag >= 0)
        tag_rows(img, static_cast<std::size_t>(tag));
    else
        builtin_rows(img, pcir);

    std::size_t skip = 0;
    if (img[0x82] == ' ') skip = 3;
    if (img[0x80] == 0x0D && img[0x81] == 0x0A) skip = 2;
    char signon[129];
    image_text(img, 0x80 + skip, 0x80 - skip, signon);

    static const char* const kPartNo[] = {"113"};
    const long part = find_first(img, 0x80, 0x300, kPartNo, 1, nullptr);
    if (part >= 0) {
        char partno[129];
        image_text(img, static_cast<std::size_t>(part), 128, partno);
        if (char* blank = std::strchr(partno, ' ')) *blank = '\0';
        static const char* const kOem[] = {"HX-", "QM-"};
        const long oem = find_first(img, 0x80, 0x300, kOem, 2, nullptr);
        char oemtext[129];
        if (oem >= 0)
            image_text(img, static_cast<std::size_t>(oem), 128, oemtext);
        else
            std::memcpy(oemtext, signon, sizeof signon);
        std::printf("\nPart Number: %s", partno);
        std::printf("\n\nOEM message: %s", oemtext);
    } else {
        std::printf("\nSign on message: %s", signon);
    }
    std::free(buf);
}

void ComKDChecksum() {
    plat::Window reg, rom;
    if (!open_adapter0(&reg, &rom)) return;
    const DWORD n = plat::read8(rom, kImageLength) * static_cast<DWORD>(kImageBlock);
    const WORD sum = rom_sum(rom, n);
    SetupAccess(0, 0, nullptr, nullptr, nullptr, 0);
    std::printf("\nROM Check Sum (fill unused with ffh) = %04X\n", FillChecksumPad(sum, n));
}
