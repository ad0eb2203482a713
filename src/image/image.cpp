// BIOS image fields, part numbers, the no-tag card numbers and the checksums.
#include "image/image.h"

#include <cstring>

FILEHEADER FileHeader;
DWORD lPtr = 0;
std::int32_t iSize = 0;
BYTE cCardNo = 0;
std::int32_t iNewest = 0;
DWORD PCIpointer = 0;
DWORD ATiROMpointer = 0;
std::int32_t match = 0;

BYTE ImageByte(std::span<const BYTE> buf, std::size_t off) {
    return off < buf.size() ? buf[off] : 0xFF;
}

WORD ImageWord(std::span<const BYTE> buf, std::size_t off) {
    return static_cast<WORD>(ImageByte(buf, off) | ImageByte(buf, off + 1) << 8);
}

std::size_t ImageLength(std::span<const BYTE> buf) {
    return ImageByte(buf, kImageLength) * kImageBlock;
}

bool ImageHasText(std::span<const BYTE> buf, std::size_t off, const char* text) {
    std::size_t n = std::strlen(text);
    if (off > buf.size() || n > buf.size() - off) return false;
    return std::memcmp(buf.data() + off, text, n) == 0;
}

long FindMakerTag(std::span<const BYTE> buf, std::size_t start, std::size_t end) {
    if (buf.size() < 3) return -1;
    if (end > buf.size() - 2) end = buf.size() - 2;
    for (std::size_t p = start; p < end; ++p)
        if (buf[p] == '$' && buf[p + 1] == 'H' && buf[p + 2] == 'X') return static_cast<long>(p);
    return -1;
}

long FindMakerTagRom(plat::Window rom, std::size_t start, std::size_t end) {
    if (rom.size < 3) return -1;
    if (end > rom.size - 2u) end = rom.size - 2u;
    if (start >= end) return -1;
    // Each position's bytes are read in turn up to the first that is not the tag's.
    static constexpr std::uint8_t kTag[] = {'$', 'H', 'X'};
    const auto to = static_cast<std::uint32_t>(end);
    const std::uint32_t p = plat::find_bytes(rom, static_cast<std::uint32_t>(start), to, kTag, 3);
    return p < to ? static_cast<long>(p) : -1;
}

// Card numbers of the older boards that carry no maker tag, by the device id of their image.
namespace {

constexpr std::size_t kPciSearchEnd = 0x400;  // "PCI" is looked for in positions 0 to 3FFh
constexpr std::size_t kMarkerStart = 0x80;    // marker strings: positions 80h to 27Fh
constexpr std::size_t kMarkerEnd = 0x280;

// The first position in the marker window where one of the two strings stands (`first` tested
// before `second` at each position): 1 = first, 2 = second, 0 = neither.
int first_marker(std::span<const BYTE> buf, const char* first, const char* second) {
    for (std::size_t p = kMarkerStart; p < kMarkerEnd; ++p) {
        if (ImageHasText(buf, p, first)) return 1;
        if (ImageHasText(buf, p, second)) return 2;
    }
    return 0;
}

}  // namespace

BYTE GetCardNoForNoTable(std::span<const BYTE> buf) {
    long hit = -1;
    for (std::size_t p = 0; p < kPciSearchEnd; ++p) {
        if (ImageHasText(buf, p, "PCI")) {
            hit = static_cast<long>(p);
            break;
        }
    }
    if (hit < 0) return kCardNoUnknown;
    WORD device = ImageWord(buf, static_cast<std::size_t>(hit) + 6);
    switch (device) {
        case 0x5046:
            return 0;
        case 0x514C:
            return 1;
        case 0x5157:
            switch (first_marker(buf, "kd514", "kd539")) {
                case 1:
                    return 0;
                case 2:
                    return 1;
                default:
                    return kCardNoUnknown;  // not settled by the table: unknown
            }
        case 0x5159:
            switch (first_marker(buf, "4x16", "8x16")) {
                case 1:
                    return ImageByte(buf, kImageNoTagSelect) == '9' ? 1 : 2;
                case 2:
                    return 0;
                default:
                    return kCardNoUnknown;
            }
        default:
            return kCardNoUnknown;
    }
}

std::int32_t PartNumSearch(std::span<const BYTE> rombuf, char* BiosPartNum) {
    ATiROMpointer = ImageWord(rombuf, kImageAtiRomPointer);
    std::size_t text = ImageWord(rombuf, ATiROMpointer + kAtiPartTextPointer);
    // The text runs to its NUL, or to the end of the buffer when it has none.
    std::size_t end = text;
    while (end < rombuf.size() && rombuf[end] != 0) ++end;
    for (std::size_t p = text; p + 4 <= end; ++p) {
        if (std::memcmp(rombuf.data() + p, "113-", 4) != 0) continue;
        std::size_t i = 0;
        for (; i < kPartNumSize - 1 && p + i < end; ++i)
            BiosPartNum[i] = static_cast<char>(rombuf[p + i]);
        for (; i < kPartNumSize; ++i) BiosPartNum[i] = '\0';
        return 0;
    }
    return 1;
}

void PartNumFamily(const char* BiosPartNum, char* family) {
    std::size_t i = 0;
    for (; i < kPartNumFamilyLength && BiosPartNum[i] != '\0'; ++i) family[i] = BiosPartNum[i];
    family[i] = '\0';
}

std::int32_t PartNumVersion(const char* BiosPartNum) {
    std::size_t n = strnlen(BiosPartNum, kPartNumSize - 1);
    // The first seven characters read as '0' and add nothing to the value.
    std::int32_t value = 0;
    for (std::size_t i = kPartNumFamilyLength; i < n; ++i) {
        char c = BiosPartNum[i] == '-' ? '0' : BiosPartNum[i];
        if (c < '0' || c > '9') break;
        value = value * 10 + (c - '0');
    }
    return value;
}

BYTE OptionRomSum(std::span<const BYTE> buf, std::size_t length) {
    unsigned sum = 0;
    for (std::size_t i = 0; i < length; ++i) sum += ImageByte(buf, i);
    return static_cast<BYTE>(sum);
}

WORD FillChecksumPad(WORD sum, DWORD n) {
    unsigned s = sum;
    if (n < 0x10000) s += 0xFFu * (0x10000u - n);
    return static_cast<WORD>(s);
}

WORD FillChecksum(std::span<const BYTE> data) {
    unsigned sum = 0;
    for (BYTE b : data) sum += b;
    return FillChecksumPad(static_cast<WORD>(sum), static_cast<DWORD>(data.size()));
}
