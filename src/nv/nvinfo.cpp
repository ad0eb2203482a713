// Board information and checksum of an NV adapter, read through the PROM window.
#include <cstdio>
#include <cstring>

#include "image/image.h"
#include "nv/eeprom.h"
#include "nv/nv_pci.h"
#include "platform/platform.h"

namespace {

constexpr DWORD kTagScanEnd = 0xFFFE;      // last start position of the maker-tag scan
constexpr DWORD kVersionScanEnd = 0x7EFF;  // last start position of the "Version" scan
constexpr DWORD kPcirScanEnd = 0x3FF;

BYTE prom(DWORD a) {
    return plat::read8(nv_base_char, kPromWindow + a);
}

bool prom_text_at(DWORD p, const char* text) {
    for (DWORD i = 0; text[i] != '\0'; ++i)
        if (prom(p + i) != static_cast<BYTE>(text[i])) return false;
    return true;
}

// First start position from `from` to `to` (inclusive) of the text; -1 when there is none.
long prom_find(DWORD from, DWORD to, const char* text) {
    for (DWORD p = from; p <= to; ++p)
        if (prom_text_at(p, text)) return static_cast<long>(p);
    return -1;
}

// n bytes from the window, terminated, into out (at least n + 1 bytes).
void prom_copy(DWORD from, DWORD n, char* out) {
    for (DWORD i = 0; i < n; ++i) out[i] = static_cast<char>(prom(from + i));
    out[n] = '\0';
}

void show_maker_tag() {
    long tag = prom_find(kTagStart, kTagScanEnd, "$HX");
    if (tag < 0) {
        std::printf("\nVGA card Model name: UNKNOWN\n");
        std::printf("\nBIOS version: UNKNOWN\n");
        return;
    }
    DWORD t = static_cast<DWORD>(tag);
    BYTE revision = prom(t + kTagRevision);
    char model[17];
    prom_copy(t + kTagModel, 8, model);
    if (revision >= kTagRevisionMore) prom_copy(t + kTagModelMore, 8, model + 8);
    std::printf("\nVGA card Model name: %s\n", model);
    char letter = static_cast<char>(prom(t + kTagVersionLetter));
    int number = prom(t + kTagVersionNumber);
    if (revision >= kTagRevisionSuffix)
        std::printf("\nBIOS version: %c%d%c\n", letter, number,
                    static_cast<char>(prom(t + kTagVersionSuffix)));
    else
        std::printf("\nBIOS version: %c%d\n", letter, number);
}

}  // namespace

TX_NVBOOL GetKDInfo(int nvchip_type) {
    if (enable_prom(nvchip_type) == NVBOOL_False) return NVBOOL_False;
    show_maker_tag();

    long version = prom_find(kTagStart, kVersionScanEnd, "Version");
    // Without a "Version" text there is no source version to show: the image is taken for one
    // of the older layout, whose sign-on offsets stand at fixed places.
    char major = version < 0 ? '\0' : static_cast<char>(prom(static_cast<DWORD>(version) + 8));
    if (major > '3') {
        char signon[31] = "";
        long pcir = prom_find(0, kPcirScanEnd, "PCIR");
        if (pcir >= 0) prom_copy(static_cast<DWORD>(pcir) + 0x18, 30, signon);
        std::printf("\nSign On Message: %s", signon);
        char source[14];
        prom_copy(static_cast<DWORD>(version) + 8, 13, source);
        std::printf("\n\nNvidia source BIOS version %s\n", source);
    } else {
        DWORD offset = prom(0x90) | static_cast<DWORD>(prom(0x91)) << 8;
        if (offset > 0x200) offset = static_cast<DWORD>(prom(0x89)) << 8 | prom(0x8A);
        DWORD base = offset;
        if (prom(offset) == ' ') offset += 3;
        char signon[129];
        prom_copy(offset, 128, signon);
        std::printf("\nSign On Message: %s", signon);
        long nul = -1;
        for (DWORD p = base + 0x51; p < base + 0x151 && nul < 0; ++p)
            if (prom(p) == 0) nul = static_cast<long>(p);
        if (nul >= 0) {
            char second[256];
            prom_copy(static_cast<DWORD>(nul) + 1, 255, second);
            std::printf("\n                 %s\n", second);
        } else {
            std::printf("\n                 %s\n", signon);
        }
    }
    return disable_prom(nvchip_type);
}

TX_NVBOOL GetKDChecksum(int nvchip_type) {
    if (enable_prom(nvchip_type) == NVBOOL_False) return NVBOOL_False;
    DWORD n = static_cast<DWORD>(prom(kImageLength)) * kImageBlock;
    WORD sum = 0;
    for (DWORD i = 0; i < n; ++i) sum = static_cast<WORD>(sum + prom(i));
    std::printf("\nROM Check Sum (fill unused with ffh) = %04X\n", FillChecksumPad(sum, n));
    return disable_prom(nvchip_type);
}
