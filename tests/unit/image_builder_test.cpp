// The image builder itself: the fixtures of every other test stand on it.
#include <gtest/gtest.h>

#include <cstring>

#include "imagebuild/image.h"

// Inside the builder's namespace rather than pulling it in: its names must not leak into the
// test files compiled after this one in the same unity batch.
namespace imagebuild {

namespace {
// Reads back the bytes that ati_image, bundle and file_header lay out and compares them with the
// spec they were built from. The helpers decode little-endian fields and texts on their own, so a
// layout error in the builder is not mirrored here. Tests follow the pointers stored in an image
// where it has them and use fixed offsets elsewhere.
std::uint16_t w16(const Bytes& b, std::size_t off) {
    return b[off] | b[off + 1] << 8;
}
std::uint32_t w32(const Bytes& b, std::size_t off) {
    return w16(b, off) | w16(b, off + 2) << 16;
}
// The length is checked before comparing, so a text that would run past the end is a mismatch, not
// an overread. The NUL is not compared.
bool text_at(const Bytes& b, std::size_t off, const char* t) {
    return off + std::strlen(t) <= b.size() && std::memcmp(&b[off], t, std::strlen(t)) == 0;
}
}  // namespace

TEST(ImageBuilder, DefaultAtiImageIsAValidOptionRom) {
    Bytes b = ati_image({});
    ASSERT_EQ(b.size(), 0x40u * 512);
    EXPECT_EQ(b[0], 0x55);
    EXPECT_EQ(b[1], 0xAA);
    EXPECT_EQ(b[2], 0x40);
    EXPECT_EQ(b[3], 0xCB);
    EXPECT_EQ(sum8(b, b.size()), 0);
    // The word at 18h leads to the PCI structure, whose length at +10h counts 512-byte blocks and
    // so must agree with byte 2: 0x40 blocks are 32768 bytes.
    std::size_t pcir = w16(b, 0x18);
    EXPECT_TRUE(text_at(b, pcir, "PCIR"));
    EXPECT_EQ(w16(b, pcir + 4), 0x1002);
    EXPECT_EQ(w16(b, pcir + 6), 0x5159);
    EXPECT_EQ(w16(b, pcir + 0x10), 0x40);
    // Two hops: the word at 48h gives the table, and the word at +12h in it gives the part text.
    std::size_t table = w16(b, 0x48);
    std::size_t text = w16(b, table + 0x12);
    EXPECT_TRUE(text_at(b, text, "113-12345-101"));
    EXPECT_EQ(b[text + 13], 0);
    EXPECT_TRUE(text_at(b, 0x80, "\r\nHALVORN"));
    EXPECT_TRUE(text_at(b, 0x200, "$HX"));
    EXPECT_EQ(b[0x203], 22);
    EXPECT_TRUE(text_at(b, 0x204, "HV9250"));
    EXPECT_EQ(b[0x20A], 0);
    EXPECT_EQ(b[0x20C], 'F');
    EXPECT_EQ(b[0x20D], 2);
    EXPECT_EQ(b[0x20E], 0);
    EXPECT_EQ(b[0x200 + 189], 'a');
}

// The revision decides how much of the tag is written: 17 has neither continuation nor suffix, 18
// adds the continuation, and the default 22 also has the suffix at +189.
TEST(ImageBuilder, TagFieldsFollowTheRevision) {
    AtiImageSpec s;
    s.maker.revision = 17;
    s.maker.model = "KW16RX";
    s.maker.model_more = "IGNORED";
    s.maker.card_no = 7;
    Bytes b = ati_image(s);
    EXPECT_EQ(b[0x203], 17);
    EXPECT_EQ(b[0x20E], 7);
    EXPECT_EQ(b[0x220], 0xFF);        // short tag: no continuation written
    EXPECT_EQ(b[0x200 + 189], 0xFF);  // nor a suffix
    s.maker.revision = 18;
    s.maker.model = "ABCDEFGHIJ";  // cut at 8
    s.maker.model_more = "XT";
    b = ati_image(s);
    EXPECT_TRUE(text_at(b, 0x204, "ABCDEFGH"));
    // A model cut to 8 characters fills 0x204 to 0x20B without a NUL, and the next field must
    // survive right behind it.
    EXPECT_EQ(b[0x20C], 'F');
    EXPECT_TRUE(text_at(b, 0x220, "XT"));
    EXPECT_EQ(b[0x222], 0);
    EXPECT_EQ(b[0x200 + 189], 0xFF);
}

TEST(ImageBuilder, SizeLengthAndPlacedTexts) {
    AtiImageSpec s;
    s.length_blocks = 0x20;
    s.size = 0x20000;
    s.tag = false;
    s.texts = {{0x120, "4x16"}, {0x56, "9"}};
    Bytes b = ati_image(s);
    ASSERT_EQ(b.size(), 0x20000u);
    EXPECT_EQ(sum8(b, 0x20 * 512), 0);
    // The checksum covers only the declared 0x20 blocks, 16384 bytes; the rest of the larger
    // buffer stays erased.
    EXPECT_EQ(b[0x20 * 512], 0xFF);
    EXPECT_TRUE(text_at(b, 0x120, "4x16"));
    EXPECT_EQ(b[0x56], '9');
    EXPECT_EQ(b[0x200], 0xFF);
    s.checksum = false;
    s.length_blocks = 0;
    s.size = 0;
    b = ati_image(s);
    // With length and size both 0 the image still gets one block, while the length byte keeps its
    // 0.
    EXPECT_EQ(b.size(), 512u);
    EXPECT_EQ(b[2], 0);
}

TEST(ImageBuilder, BundleLaysOutSlotsInOrder) {
    Bytes a = ati_image({});
    AtiImageSpec s;
    s.maker.card_no = 5;
    Bytes c = ati_image(s);
    Bytes f = bundle({{}, a, {}, c});
    EXPECT_TRUE(text_at(f, 0, "$HX0"));
    EXPECT_EQ(w32(f, 4), 0u);
    std::uint32_t o1 = w32(f, 8), o3 = w32(f, 16);
    EXPECT_EQ(o1, 48u);  // 36 rounded up to 16
    EXPECT_EQ(o3, o1 + a.size());
    // Offset 0 marks an empty slot, whether passed empty or left off the end of the list.
    for (int i : {0, 2, 4, 5, 6, 7}) EXPECT_EQ(w32(f, 4 + 4 * i), 0u) << i;
    EXPECT_EQ(f.size(), o3 + c.size());
    EXPECT_TRUE(std::equal(a.begin(), a.end(), f.begin() + o1));
    EXPECT_TRUE(std::equal(c.begin(), c.end(), f.begin() + o3));
    EXPECT_EQ(bundle({}).size(), kFileHeaderSize);
    Bytes h = file_header({1, 2, 3, 4, 5, 6, 7, 8}, "ABCD");
    EXPECT_TRUE(text_at(h, 0, "ABCD"));
    // The eighth size sits at 4 + 4 * 7 = 32.
    EXPECT_EQ(w32(h, 32), 8u);
}

TEST(ImageBuilderDeath, StoreOutsideTheImageAborts) {
    Bytes b = erased(4);
    // The low byte would fit at 3, but the high byte would land at 4, one past the end.
    EXPECT_DEATH(put16(b, 3, 0), "outside");
}

}  // namespace imagebuild
