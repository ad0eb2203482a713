// Image fields, maker-tag scan, no-tag card numbers, part numbers and checksums, on
// images from the image builder and on hostile buffers that end anywhere.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "image/image.h"
#include "imagebuild/image.h"

namespace ib = imagebuild;
using ib::Bytes;

namespace {

// An exact-size heap copy: reading one byte past it is caught by the sanitizer build.
struct Exact {
    std::unique_ptr<BYTE[]> p;
    std::size_t n;
    explicit Exact(const Bytes& b) : p(new BYTE[b.size() ? b.size() : 1]), n(b.size()) {
        if (n) std::memcpy(p.get(), b.data(), n);
    }
    std::span<const BYTE> span() const { return {p.get(), n}; }
};

Bytes prefix(const Bytes& b, std::size_t n) {
    return Bytes(b.begin(), b.begin() + n);
}

// An image without maker tag for a device, erased elsewhere.
Bytes untagged(std::uint16_t device) {
    ib::AtiImageSpec s;
    s.device_id = device;
    s.tag = false;
    s.sign_on = "";
    return ib::ati_image(s);
}

// A bare buffer with a PCI structure and texts, nothing else.
Bytes bare(std::size_t size, std::size_t pcir, std::uint16_t device, const char* sig = "PCIR") {
    Bytes b = ib::erased(size);
    ib::put_text(b, pcir, sig);
    ib::put16(b, pcir + 6, device);
    return b;
}

}  // namespace

// ---- fields ------------------------------------------------------------------------------

TEST(ImageFields, BytesOutsideTheBufferReadFF) {
    Bytes b = {0x55, 0xAA, 0x02};
    Exact e(b);
    EXPECT_EQ(ImageByte(e.span(), 2), 0x02);
    EXPECT_EQ(ImageByte(e.span(), 3), 0xFF);
    EXPECT_EQ(ImageWord(e.span(), 1), 0x02AA);
    EXPECT_EQ(ImageWord(e.span(), 2), 0xFF02);
    EXPECT_EQ(ImageWord(e.span(), 0xFFFF), 0xFFFF);
    EXPECT_EQ(ImageLength(e.span()), 1024u);
    EXPECT_EQ(ImageLength({}), 255u * 512);
    EXPECT_TRUE(ImageHasText(e.span(), 0, "\x55\xAA"));
    EXPECT_FALSE(ImageHasText(e.span(), 2, "\x02\xFF"));  // would end past the buffer
    EXPECT_FALSE(ImageHasText(e.span(), 4, "x"));
}

TEST(ImageFields, MakerTagScanStartsAt80hAndStaysInTheBuffer) {
    Bytes b = ib::erased(0x200);
    ib::put_text(b, 0x7F, "$HX");  // before the window
    EXPECT_EQ(FindMakerTag(b, kTagStart, b.size()), -1);
    ib::put_text(b, 0x1FD, "$HX");  // the last position where all three bytes fit
    EXPECT_EQ(FindMakerTag(b, kTagStart, b.size()), 0x1FD);
    EXPECT_EQ(FindMakerTag(b, kTagStart, 0x1FD), -1);  // end excluded
    ib::put_text(b, 0x100, "$HX");
    EXPECT_EQ(FindMakerTag(b, kTagStart, b.size()), 0x100);  // the first occurrence
    // Two bytes of a tag at the very end are no tag; the scan does not read past the buffer.
    Bytes c = ib::erased(0x100);
    ib::put_text(c, 0xFE, "$H");
    Exact e(c);
    EXPECT_EQ(FindMakerTag(e.span(), kTagStart, 0x10000), -1);
    EXPECT_EQ(FindMakerTag(Exact(Bytes{'$', 'H'}).span(), 0, 10), -1);
    EXPECT_EQ(FindMakerTag({}, 0, 10), -1);
}

// ---- no-tag card numbers -------------------------------------------------------------------

TEST(NoTagCardNo, DeviceTable) {
    EXPECT_EQ(GetCardNoForNoTable(untagged(0x5046)), 0);
    EXPECT_EQ(GetCardNoForNoTable(untagged(0x514C)), 1);
    EXPECT_EQ(GetCardNoForNoTable(untagged(0x5157)), 0xFF);  // no marker: unknown
    EXPECT_EQ(GetCardNoForNoTable(untagged(0x5159)), 0xFF);
    EXPECT_EQ(GetCardNoForNoTable(untagged(0x4966)), 0xFF);
    EXPECT_EQ(GetCardNoForNoTable(ib::erased(0x10000)), 0xFF);  // no "PCI"
    EXPECT_EQ(GetCardNoForNoTable({}), 0xFF);
}

TEST(NoTagCardNo, Device5159By4x16And8x16) {
    Bytes b = untagged(0x5159);
    ib::put_text(b, 0x100, "4x16");
    EXPECT_EQ(GetCardNoForNoTable(b), 2);
    ib::put8(b, 0x56, '9');
    EXPECT_EQ(GetCardNoForNoTable(b), 1);
    ib::put_text(b, 0x0F0, "8x16");  // earlier than "4x16": decides
    EXPECT_EQ(GetCardNoForNoTable(b), 0);
    ib::put_text(b, 0x0F0, "----");
    ib::put_text(b, 0x110, "8x16");  // later: "4x16" decides
    EXPECT_EQ(GetCardNoForNoTable(b), 1);
}

TEST(NoTagCardNo, Device5157ByKdMarkers) {
    Bytes b = untagged(0x5157);
    ib::put_text(b, 0x200, "kd539");
    EXPECT_EQ(GetCardNoForNoTable(b), 1);
    ib::put_text(b, 0x1F0, "kd514");
    EXPECT_EQ(GetCardNoForNoTable(b), 0);
    // Both at one position cannot be; "kd514" is tested first at each position.
    ib::put_text(b, 0x1F0, "kd539");
    ib::put_text(b, 0x200, "kd514");
    EXPECT_EQ(GetCardNoForNoTable(b), 1);
}

TEST(NoTagCardNo, MarkersCountOnlyFrom80hTo27Fh) {
    for (std::size_t at : {std::size_t{0x7C}, std::size_t{0x7F}, std::size_t{0x280}}) {
        Bytes b = untagged(0x5159);
        ib::put_text(b, at, "8x16");
        EXPECT_EQ(GetCardNoForNoTable(b), 0xFF) << std::hex << at;
    }
    for (std::size_t at : {std::size_t{0x80}, std::size_t{0x27F}}) {
        Bytes b = untagged(0x5159);
        ib::put_text(b, at, "8x16");
        EXPECT_EQ(GetCardNoForNoTable(b), 0) << std::hex << at;
        Bytes c = untagged(0x5157);
        ib::put_text(c, at, "kd539");
        EXPECT_EQ(GetCardNoForNoTable(c), 1) << std::hex << at;
    }
    // A marker cut off by the end of the buffer does not count, and nothing past it is read.
    Bytes b = prefix(untagged(0x5159), 0x281);
    ib::put_text(b, 0x27E, "8x1");
    EXPECT_EQ(GetCardNoForNoTable(Exact(b).span()), 0xFF);
}

TEST(NoTagCardNo, FirstPciInTheFirstKilobyteEvenWithoutR) {
    Bytes b = bare(0x800, 0x300, 0x5046, "PCIX");
    EXPECT_EQ(GetCardNoForNoTable(b), 0);
    ib::put_text(b, 0x200, "PCI!");
    ib::put16(b, 0x206, 0x514C);
    EXPECT_EQ(GetCardNoForNoTable(b), 1);     // the first occurrence
    Bytes late = bare(0x800, 0x3FD, 0x514C);  // "PCI" at 3FDh-3FFh: found
    EXPECT_EQ(GetCardNoForNoTable(late), 1);
    Bytes last = bare(0x800, 0x3FF, 0x514C);  // starting at 3FFh, the last place looked at
    EXPECT_EQ(GetCardNoForNoTable(last), 1);
    Bytes past = bare(0x800, 0x400, 0x514C);
    EXPECT_EQ(GetCardNoForNoTable(past), 0xFF);
    // The device id beyond the buffer reads FFFFh: not in the table.
    Bytes cut = prefix(bare(0x800, 0x3F0, 0x5046), 0x3F5);
    EXPECT_EQ(GetCardNoForNoTable(Exact(cut).span()), 0xFF);
}

// ---- part numbers ---------------------------------------------------------------------------

TEST(PartNum, FoundThroughTheRomHeaderTable) {
    ib::AtiImageSpec s;
    s.part_text = "xyz 113-12345-101 abc";
    Bytes b = ib::ati_image(s);
    char pn[kPartNumSize];
    std::memset(pn, '#', sizeof pn);
    ATiROMpointer = 0;
    EXPECT_EQ(PartNumSearch(b, pn), 0);
    EXPECT_STREQ(pn, "113-12345-101");
    EXPECT_EQ(ATiROMpointer, s.rom_header_offset);
    char fam[kPartNumSize];
    PartNumFamily(pn, fam);
    EXPECT_STREQ(fam, "113-123");
    EXPECT_EQ(PartNumVersion(pn), 450101);
}

TEST(PartNum, VersionValues) {
    EXPECT_EQ(PartNumVersion("113-12345-101"), 450101);
    EXPECT_EQ(PartNumVersion("113-12345-205"), 450205);
    EXPECT_EQ(PartNumVersion("113-12399-001"), 990001);
    EXPECT_GT(PartNumVersion("113-12345-205"), PartNumVersion("113-12345-101"));
    EXPECT_GT(PartNumVersion("113-12399-001"), PartNumVersion("113-12345-205"));
    EXPECT_LT(PartNumVersion("113-12345-096"), PartNumVersion("113-12345-101"));
    EXPECT_EQ(PartNumVersion(""), 0);
    EXPECT_EQ(PartNumVersion("113-12"), 0);
    EXPECT_EQ(PartNumVersion("113-1234"), 4);
    EXPECT_EQ(PartNumVersion("113-123x5-101"), 0);  // digits up to the first non-digit
    EXPECT_EQ(PartNumVersion("113-1234 -101"), 4);
    EXPECT_EQ(PartNumVersion("113-12345-1a1"), 4501);
    // Thirteen characters at most, even without a NUL.
    const char unterminated[13] = {'1', '1', '3', '-', '1', '2', '3', '4', '5', '-', '1', '0', '1'};
    EXPECT_EQ(PartNumVersion(unterminated), 450101);
    char fam[kPartNumSize];
    PartNumFamily("113-12", fam);
    EXPECT_STREQ(fam, "113-12");
    PartNumFamily("", fam);
    EXPECT_STREQ(fam, "");
}

TEST(PartNum, ShortTextAndTextsWithoutPartNumber) {
    char pn[kPartNumSize];
    ib::AtiImageSpec s;
    s.part_text = "P/N 113-1234";  // ends early: NUL-padded field
    std::memset(pn, '#', sizeof pn);
    EXPECT_EQ(PartNumSearch(ib::ati_image(s), pn), 0);
    EXPECT_STREQ(pn, "113-1234");
    for (char c : std::string(pn + 8, pn + kPartNumSize)) EXPECT_EQ(c, '\0');
    s.part_text = "P/N 113-";  // the mark alone, right before the NUL
    std::memset(pn, '#', sizeof pn);
    EXPECT_EQ(PartNumSearch(ib::ati_image(s), pn), 0);
    EXPECT_STREQ(pn, "113-");

    for (const char* t : {"", "113", "113 12345-101", "11-3-12345"}) {
        s.part_text = t;
        std::memcpy(pn, "unchanged!!!!", kPartNumSize);
        EXPECT_EQ(PartNumSearch(ib::ati_image(s), pn), 1) << t;
        EXPECT_STREQ(pn, "unchanged!!!!");
    }
    // "113-" after the NUL of the text is not part of it.
    s.part_text = "abc";
    s.texts = {{0x104, "113-12345-101"}};
    EXPECT_EQ(PartNumSearch(ib::ati_image(s), pn), 1);
}

TEST(PartNum, TextWithoutNulEndsWithTheBuffer) {
    Bytes b = ib::erased(0x120);
    ib::put16(b, 0x48, 0x40);
    ib::put16(b, 0x52, 0x110);
    ib::put_text(b, 0x110, "zz113-12345-1");  // 13 characters up to the last byte, no NUL
    ASSERT_EQ(b.size(), 0x110u + 13 + 3);
    Bytes cut = prefix(b, 0x110 + 13);
    Exact e(cut);
    char pn[kPartNumSize];
    EXPECT_EQ(PartNumSearch(e.span(), pn), 0);
    EXPECT_STREQ(pn, "113-12345-1");
    // "113" cut by the end of the buffer: not found.
    Bytes cut2 = prefix(b, 0x110 + 5);
    char keep[kPartNumSize] = "keep";
    EXPECT_EQ(PartNumSearch(Exact(cut2).span(), keep), 1);
    EXPECT_STREQ(keep, "keep");
}

TEST(PartNum, PointersAnywhere) {
    char pn[kPartNumSize] = "keep";
    // Table pointer beyond the buffer: the text pointer reads FFFFh, also beyond.
    Bytes b = ib::erased(0x100);
    ib::put16(b, 0x48, 0xFFF0);
    EXPECT_EQ(PartNumSearch(Exact(b).span(), pn), 1);
    EXPECT_EQ(ATiROMpointer, 0xFFF0u);
    // Table pointer FFFFh: +12h is past 64 KB, still bounded.
    ib::put16(b, 0x48, 0xFFFF);
    EXPECT_EQ(PartNumSearch(Exact(b).span(), pn), 1);
    // Table word straddling the end of the buffer.
    ib::put16(b, 0x48, 0x100 - 0x12 - 1);
    ib::put8(b, 0xFF, 0x00);
    EXPECT_EQ(PartNumSearch(Exact(b).span(), pn), 1);
    // Text pointer into the header itself (offset 0).
    Bytes c = ib::erased(0x100);
    ib::put16(c, 0x48, 0x60);
    ib::put16(c, 0x72, 0x00);
    ib::put_text(c, 0, "113-00000-000");
    ib::put8(c, 0x0D, 0);
    EXPECT_EQ(PartNumSearch(Exact(c).span(), pn), 0);
    EXPECT_STREQ(pn, "113-00000-000");
    // A buffer too short to hold even the word at 48h.
    EXPECT_EQ(PartNumSearch(Exact(Bytes{0x55, 0xAA}).span(), pn), 1);
    EXPECT_EQ(ATiROMpointer, 0xFFFFu);
    EXPECT_EQ(PartNumSearch({}, pn), 1);
}

// ---- checksums -------------------------------------------------------------------------------

TEST(Checksums, OptionRomRule) {
    Bytes b = ib::ati_image({});
    EXPECT_EQ(OptionRomSum(b, ImageLength(b)), 0);
    b[0x300] ^= 0x01;
    EXPECT_NE(OptionRomSum(b, ImageLength(b)), 0);
    // A short file in an FFh-filled buffer: the missing bytes count as FFh.
    Bytes s = {0x55, 0xAA, 0x01, 0x00};
    Exact e(s);
    EXPECT_EQ(OptionRomSum(e.span(), 512), static_cast<BYTE>(0x55 + 0xAA + 1 + 508 * 0xFF));
    EXPECT_EQ(OptionRomSum(e.span(), 0), 0);
}

TEST(Checksums, FillChecksum) {
    // Length byte 80h: 64 KB of image, no FFh added.
    ib::AtiImageSpec s;
    s.length_blocks = 0x80;
    Bytes full = ib::ati_image(s);
    unsigned sum = 0;
    for (BYTE v : full) sum += v;
    EXPECT_EQ(FillChecksum(full), static_cast<WORD>(sum));
    // Length byte 40h: 32768 bytes plus 32768 x FFh.
    Bytes half = ib::ati_image({});
    sum = 0;
    for (BYTE v : half) sum += v;
    EXPECT_EQ(FillChecksum(half), static_cast<WORD>(sum + 32768u * 0xFF));
    Bytes padded = half;
    padded.resize(0x10000, 0xFF);
    EXPECT_EQ(FillChecksum(half), FillChecksum(padded));
    EXPECT_EQ(FillChecksum({}), static_cast<WORD>(0x10000u * 0xFF));
    EXPECT_EQ(FillChecksumPad(0x1234, 0x10000), 0x1234);
    EXPECT_EQ(FillChecksumPad(0x1234, 0x20000), 0x1234);
    EXPECT_EQ(FillChecksumPad(0, 0xFFFF), 0xFF);
    // More than 64 KB: every byte counts, nothing is added.
    Bytes big(0x18000, 0x01);
    EXPECT_EQ(FillChecksum(big), static_cast<WORD>(0x18000));
}
