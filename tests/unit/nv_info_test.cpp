// Board information and checksum of an NV board: maker tag, the two sign-on rules chosen by the
// "Version" text, and the fill checksum, with offsets that point anywhere.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "../scenario/texts.h"
#include "image/image.h"
#include "imagebuild/nv.h"
#include "nv_fixture.h"

namespace {

using imagebuild::Bytes;
using imagebuild::NvImageSpec;
using nvtest::board;
using nvtest::NvBoard;
using scenario::kPromRefused;

// Output for the default maker tag, shared by the cases that leave the tag's contents alone.
const std::string kTag = "\nVGA card Model name: HV6600\n\nBIOS version: F3b\n";
// Output of the older layout: the sign-on text, then a second line indented by 17 blanks.
const std::string kOld =
    "\nSign On Message: HALVORN HV6600 VGA BIOS\n                 Copyright (C) Halvorn\n";

// A case changes the image in two steps: fields edits the description before the image is built,
// poke edits the finished bytes for what the description cannot express. An empty out selects the
// repeated sign-on checked at the end of the loop.
struct InfoCase {
    const char* name;
    std::function<void(NvImageSpec&)> fields;
    std::function<void(Bytes&)> poke;  // after building, may be empty
    std::string out;
};

class Info : public NvBoard {};

TEST_F(Info, ModelVersionAndSignOn) {
    // A major version above 3 selects the sign-on found through PCIR and prints the source
    // version. Major 3, or no Version text, selects the older layout with its word at 90h and
    // second line. The maker tag is looked up independently of this choice.
    const InfoCase cases[] = {
        {"major above 3: PCIR sign-on and source version", [](NvImageSpec&) {}, nullptr,
         kTag + "\nSign On Message: HALVORN HV6600 PCI-E\n\nNvidia source BIOS version "
                "5.17.00.26.01\n"},
        {"major 4 after a blank", [](NvImageSpec& s) { s.version = "Version 4.70.20.11"; }, nullptr,
         kTag +
             "\nSign On Message: HALVORN HV6600 PCI-E\n\nNvidia source BIOS version 4.70.20.11\n"},
        {"major 3: sign-on at the word at 90h and the second line",
         [](NvImageSpec& s) { s.version = "Version 3.22.00"; }, nullptr, kTag + kOld},
        {"no Version text: the older layout", [](NvImageSpec& s) { s.version_text = false; },
         nullptr, kTag + kOld},
        {"blank at the sign-on offset skips three",
         [](NvImageSpec& s) {
             // Three leading blanks, just as many as the engine skips, so the printed text starts
             // at the S.
             s.version_text = false;
             s.sign_on = "   SIGNED ON";
         },
         nullptr, kTag + "\nSign On Message: SIGNED ON\n                 Copyright (C) Halvorn\n"},
        {"word at 90h above 200h: the big-endian word at 89h",
         [](NvImageSpec& s) {
             // 0400h is above the limit 200h, so the word at 90h is rejected and the one at 89h is
             // used, high byte first: 04h, 40h gives 0440h, where the text is placed. The length
             // 24 keeps the terminating NUL in the string.
             s.version_text = false;
             s.sign_on_offset = 0x0400;
             s.sign_on_offset_be = 0x0440;
             s.second_line_nul = 0x04A0;
             s.texts = {{0x0440, std::string("HALVORN HV6600 VGA BIOS\0", 24)}};
         },
         nullptr, kTag + kOld},
        {"word at 90h exactly 200h: still the sign-on's place",
         [](NvImageSpec& s) {
             // The limit itself is still accepted. The maker tag normally sits at 0200h and moves
             // to 0500h to make room for the sign-on, and the text at 0440h is a decoy that would
             // show if the other word were used.
             s.version_text = false;
             s.tag_offset = 0x0500;
             s.sign_on_offset = 0x0200;
             s.sign_on_offset_be = 0x0440;
             s.second_line_nul = 0x0260;
             s.texts = {{0x0440, std::string("NOT THE SIGN-ON\0", 16)}};
         },
         nullptr, kTag + kOld},
        {"no NUL in the second-line range repeats the sign-on",
         [](NvImageSpec& s) { s.version_text = false; },
         [](Bytes& b) {
             // Removes each NUL from F1h to 1F0h, the 256 places searched for the second line when
             // the sign-on is at A0h. The NUL written at 1F1h is one past the range, so a search
             // that runs one byte too far would find it.
             for (std::size_t i = 0xA0 + 0x51; i < 0xA0 + 0x151; ++i)
                 if (b[i] == 0) b[i] = 'x';
             b[0xA0 + 0x151] = 0;
         },
         ""},
        {"no maker tag", [](NvImageSpec& s) { s.tag = false; }, nullptr,
         "\nVGA card Model name: UNKNOWN\n\nBIOS version: UNKNOWN\n"
         "\nSign On Message: HALVORN HV6600 PCI-E\n\nNvidia source BIOS version 5.17.00.26.01\n"},
        {"short tag: no suffix",
         [](NvImageSpec& s) { s.maker = {17, "KW16RX", "", 'F', 2, 0, 'z'}; }, nullptr,
         "\nVGA card Model name: KW16RX\n\nBIOS version: F2\n"
         "\nSign On Message: HALVORN HV6600 PCI-E\n\nNvidia source BIOS version 5.17.00.26.01\n"},
        {"revision 18 with a full model name and its continuation",
         [](NvImageSpec& s) { s.maker = {18, "HV6600GT", "-256M", 'B', 12, 0, 'z'}; }, nullptr,
         "\nVGA card Model name: HV6600GT-256M\n\nBIOS version: B12\n"
         "\nSign On Message: HALVORN HV6600 PCI-E\n\nNvidia source BIOS version 5.17.00.26.01\n"},
        {"revision 18 with a NUL inside the model hides the continuation",
         [](NvImageSpec& s) { s.maker = {18, "HV66", "-256M", 'B', 12, 0, 'z'}; }, nullptr,
         "\nVGA card Model name: HV66\n\nBIOS version: B12\n"
         "\nSign On Message: HALVORN HV6600 PCI-E\n\nNvidia source BIOS version 5.17.00.26.01\n"},
        {"Version at 7EFFh, the last place the scan looks",
         [](NvImageSpec& s) { s.version_text = false; },
         [](Bytes& b) {
             // The spec leaves its own Version text out, so this is the one to find. Only its
             // first letter is at the last scanned place; the rest runs on behind it, which is why
             // the image must reach 8000h.
             const std::string v = "Version 5.17.00.26.01";
             if (b.size() < 0x8000) b.resize(0x8000, 0xFF);
             std::copy(v.begin(), v.end(), b.begin() + 0x7EFF);
         },
         kTag + "\nSign On Message: HALVORN HV6600 PCI-E\n\nNvidia source BIOS version "
                "5.17.00.26.01\n"},
        {"maker tag at FFFEh, the last place the scan looks", [](NvImageSpec&) {},
         [](Bytes& b) {
             // The tag starts at FFFEh and its body runs past 64 KiB, so the image is enlarged
             // first. The copy has to precede the fill, which wipes the start of the original tag
             // so that the scan cannot stop at 200h.
             b.resize(128 * 1024, 0xFF);
             std::copy(b.begin() + 0x200, b.begin() + 0x2C0, b.begin() + 0xFFFE);
             std::fill(b.begin() + 0x200, b.begin() + 0x203, '\xFF');
         },
         kTag + "\nSign On Message: HALVORN HV6600 PCI-E\n\nNvidia source BIOS version "
                "5.17.00.26.01\n"},
        {"major above 3 without PCIR in the first 1024 bytes: no sign-on text",
         [](NvImageSpec& s) { s.pcir_offset = 0x500; }, nullptr,
         kTag + "\nSign On Message: \n\nNvidia source BIOS version 5.17.00.26.01\n"},
    };
    for (const InfoCase& c : cases) {
        SCOPED_TRACE(c.name);
        NvImageSpec s;
        c.fields(s);
        Bytes img = imagebuild::nv_image(s);
        // A nullptr entry becomes an empty std::function, and calling one throws. The padding
        // comes after this step because poke may change the size itself.
        if (c.poke) c.poke(img);
        img.resize(128 * 1024, 0xFF);
        boot(board("sst39sf010"), img);
        capture();
        EXPECT_EQ(GetKDInfo(chip), NVBOOL_True);
        std::string out = captured();
        if (!c.out.empty()) {
            EXPECT_EQ(out, c.out);
        } else {
            // The second line is the sign-on text once more.
            EXPECT_EQ(out, kTag +
                               "\nSign On Message: HALVORN HV6600 VGA BIOS\n                 "
                               "HALVORN HV6600 VGA BIOS\n");
        }
        EXPECT_NE(plat::read32(nv_base, kPromAccessReg), 0u);
        TearDown();
    }
}

// With 'A' everywhere there is no Version text, so the older layout applies. Both sign-on words
// hold FFFFh; the one at 90h is over the limit, so the word at 89h sends the text to the top of
// the first 64 KiB.
TEST_F(Info, OffsetsPointingAnywhereStayInTheWindow) {
    // Sign-on offsets at the top of the part, texts without terminator, a tag at the very end of
    // the scan: output stays bounded, nothing is read outside the program's buffers.
    Bytes img(128 * 1024, 'A');
    img[0] = 0x55;
    img[1] = 0xAA;
    img[2] = 0xFF;
    imagebuild::put16(img, 0x90, 0xFFFF);
    img[0x89] = 0xFF;
    img[0x8A] = 0xFF;
    // Just the first two characters of a tag, at the last scanned place and followed by the
    // filler, so the model and the version must stay UNKNOWN.
    imagebuild::put_text(img, 0xFFFE, "$H");
    boot(board("sst39sf010"), img);
    capture();
    EXPECT_EQ(GetKDInfo(chip), NVBOOL_True);
    std::string out = captured();
    EXPECT_EQ(out.substr(0, 54), "\nVGA card Model name: UNKNOWN\n\nBIOS version: UNKNOWN\n\n");
    // 54 characters up to the blank line, 17 for the label, 128 for the sign-on, 18 for the
    // newline and its 17 blanks, 128 for the second line and a final newline: 346. Each
    // unterminated text is therefore cut at 128.
    EXPECT_EQ(out.size(), 54 + std::string("Sign On Message: ").size() + 128 + 18 + 128 + 1);
}

// The sum must cover length x 512 bytes: 65536, 32768 and, for FFh, 130560, which still fits in
// the 131072 bytes of the part.
TEST_F(Info, FillChecksumOverTheLengthByte) {
    struct Case {
        BYTE length;
    } cases[] = {{0x80}, {0x40}, {0xFF}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        NvImageSpec s;
        s.length_blocks = c.length;
        Bytes img = imagebuild::nv_image(s);
        img.resize(128 * 1024, 0xFF);
        boot(board("sst39sf010"), img);
        std::size_t n = static_cast<std::size_t>(c.length) * 512;
        // The expected value comes from the engine's own FillChecksum, so this test checks which
        // bytes are summed and how the result is printed, not the arithmetic of the sum.
        WORD expect = FillChecksum(std::span<const BYTE>(img.data(), n));
        char line[64];
        std::snprintf(line, sizeof line, "\nROM Check Sum (fill unused with ffh) = %04X\n", expect);
        capture();
        EXPECT_EQ(GetKDChecksum(chip), NVBOOL_True);
        EXPECT_EQ(captured(), line);
        TearDown();
    }
}

// Both calls must give up when the window does not open, each printing the refusal once and
// nothing of its own.
TEST_F(Info, PromThatWillNotOpen) {
    boot(board("sst39sf010", "prom_enable_fails = true\n"));
    capture();
    EXPECT_EQ(GetKDInfo(chip), NVBOOL_False);
    EXPECT_EQ(GetKDChecksum(chip), NVBOOL_False);
    EXPECT_EQ(captured(), kPromRefused + kPromRefused);
}

}  // namespace
