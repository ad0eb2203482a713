// Image operations of the NV engine on a simulated board: size from the header and the
// configuration blocks, save, compare with a file, version and CRC-32, the PCI ids of a file,
// and every scan bounded by the buffer it runs in.
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "image/crc32.h"
#include "imagebuild/nv.h"
#include "nv_fixture.h"

namespace {

using imagebuild::Bytes;
using nvtest::board;
using nvtest::NvBoard;

// Reference value from zlib, independent of the engine's own BufCrc32. The length is separate from
// the vector, so a leading part of an image can be summed too.
std::uint32_t zlib_crc(const Bytes& b, std::size_t n) {
    return static_cast<std::uint32_t>(crc32(0L, b.data(), static_cast<uInt>(n)));
}

class Image : public NvBoard {
  protected:
    // A parallel 128 KiB part holding `img` (padded with FFh).
    void boot_parallel(Bytes img) {
        // The image is taken by value, so the padding stays in this copy. Callers go on comparing
        // against their own unpadded bytes and size after the boot.
        img.resize(128 * 1024, 0xFF);
        boot(board("sst39sf010"), img);
    }
    // The rewind makes the engine read from the first byte. Empty data gives an empty file, which
    // the tests use for read failures. The caller closes the file.
    FILE* file_with(const Bytes& data) {
        FILE* f = std::tmpfile();
        if (!data.empty()) std::fwrite(data.data(), 1, data.size(), f);
        std::rewind(f);
        return f;
    }
};

// BufCrc32 returns the register without the final inversion, so each check inverts it before
// comparing. CBF43926h is the well-known CRC-32 check value for the digits 1 to 9.
TEST(NvCrc32, IsTheStandardCrc) {
    const char* check = "123456789";
    EXPECT_EQ(~BufCrc32(reinterpret_cast<const BYTE*>(check), 9), 0xCBF43926u);
    // 70000 bytes is more than a 16-bit length can hold. i * 131 alone would repeat every 256
    // bytes; adding i >> 9 changes the pattern from one 512-byte block to the next.
    Bytes b(70000);
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i * 131 + (i >> 9));
    EXPECT_EQ(~BufCrc32(b.data(), static_cast<DWORD>(b.size())), zlib_crc(b, b.size()));
    // With no bytes the function must return its start value FFFFFFFFh, whose inverse is 0.
    EXPECT_EQ(~BufCrc32(b.data(), 0), 0u);
}

// Header fields and the size they must give: length is byte 2 in units of 512 bytes, bit 7 of info
// (34h) turns the configuration blocks on, offset is the word at 36h, and blocks is the count in
// the second byte at that offset, in units of 128 bytes.
struct SizeCase {
    BYTE length;
    BYTE info;
    WORD offset;
    BYTE blocks;
    DWORD size;
};

TEST_F(Image, SizeFollowsTheLengthByteAndTheConfigurationBlocks) {
    // The offset counts only when it lies strictly beyond the image: 60h x 512 = 49152 = C000h, so
    // C000h adds nothing while C400h gives 50176 + 256 = 50432. The last row gives 65520 + 32640 =
    // 98160, which does not fit in 16 bits.
    const SizeCase cases[] = {
        {0x80, 0x00, 0xC000, 0, 65536},  // bit 7 clear
        {0x80, 0x80, 0xC000, 3, 65536},  // offset inside the image
        {0x60, 0x80, 0xC400, 2, 50432},  // 49152 < C400h: C400h + 2 x 128
        {0x60, 0x80, 0xC000, 2, 49152},  // offset not beyond the image
        {0x01, 0x80, 0xFFF0, 255, 0xFFF0 + 255 * 128},
    };
    for (const SizeCase& c : cases) {
        SCOPED_TRACE(c.size);
        Bytes img = imagebuild::erased(128 * 1024);
        img[2] = c.length;
        img[0x34] = c.info;
        imagebuild::put16(img, 0x36, c.offset);
        img[c.offset + 1u] = c.blocks;
        boot_parallel(img);
        // get_rom_size is called directly here, so the test opens the window itself and closes it
        // again. The save, compare and display tests leave that to the engine function they call.
        ASSERT_EQ(enable_prom(chip), NVBOOL_True);
        // Starts at a value no case expects, so a size that was never written shows up.
        DWORD size = 1;
        EXPECT_EQ(get_rom_size(EEPROM_ID_SST_39SF010, chip, &size), NVBOOL_True);
        EXPECT_EQ(size, c.size);
        disable_prom(chip);
        // Each case boots a new machine, so the old one is unmapped and uninstalled first. The
        // framework calls TearDown again after the body, so it has to stand being run twice.
        TearDown();
    }
}

// A length byte of 0 has no meaningful size. The direct call and the save must both fail, and the
// save must stop before it creates its output file.
TEST_F(Image, ZeroLengthByteFailsTheSizeAndTheSave) {
    Bytes img = imagebuild::nv_image({});
    img[2] = 0;
    boot_parallel(img);
    ASSERT_EQ(enable_prom(chip), NVBOOL_True);
    // Starts at 7 so that the 0 expected below proves the function clears the size on failure.
    DWORD size = 7;
    capture();
    EXPECT_EQ(get_rom_size(EEPROM_ID_SST_39SF010, chip, &size), NVBOOL_False);
    EXPECT_EQ(size, 0u);
    const std::string out = save_path();
    EXPECT_EQ(read_rom_to_file(EEPROM_ID_SST_39SF010, chip, out.c_str()), NVBOOL_False);
    // One capture covers both calls: the first line comes from get_rom_size called directly, the
    // other two from the save, which adds its own message to the one below it.
    EXPECT_EQ(
        captured(),
        "Error: found zero ROM size.\nError: found zero ROM size.\nError: Getting ROM size.\n");
    EXPECT_FALSE(std::filesystem::exists(out)) << "no file made for an image never read";
    // A nonzero access register means closed. The test opened the window and never calls
    // disable_prom, so the engine must have closed it on the failure path.
    EXPECT_NE(plat::read32(nv_base, kPromAccessReg), 0u) << "window closed after the failure";
}

// The image is 60h x 512 = C000h bytes long and its two 128-byte configuration blocks start at
// C400h, so the save has to run to C500h = 50432 and include the gap between them.
TEST_F(Image, SaveWritesTheImageWithItsConfigurationBlocks) {
    imagebuild::NvImageSpec s;
    s.length_blocks = 0x60;
    s.display_info = 0x80;
    s.config_block_offset = 0xC400;
    s.config_blocks = 2;
    Bytes img = imagebuild::nv_image(s);
    img.resize(0xC400 + 256);
    // Fills the gap and the blocks with the low byte of their address, so a shifted or missing
    // stretch shows in the comparison. C401h holds the block count and is left alone: the fill
    // would make it 1 and the size 50304.
    for (std::size_t i = 0xC000; i < img.size(); ++i)
        if (i != 0xC401) img[i] = static_cast<std::uint8_t>(i);
    boot_parallel(img);
    const std::string out = save_path();
    capture();
    EXPECT_EQ(read_rom_to_file(EEPROM_ID_SST_39SF010, chip, out.c_str()), NVBOOL_True);
    EXPECT_EQ(captured(), "ROM size = 50432 bytes\n");
    std::ifstream f(out, std::ios::binary);
    const Bytes saved((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // Equality also proves the length: the FFh padding up to 128 KiB in the part must not reach
    // the file.
    EXPECT_EQ(saved, img);
}

// The size comes from the image header even for an unknown part, so it is still printed. The copy
// itself needs a known part, and its refusal must leave no file behind.
TEST_F(Image, UnidentifiedPartCopiesNothing) {
    boot_parallel(imagebuild::nv_image({}));
    const std::string out = save_path();
    capture();
    EXPECT_EQ(read_rom_to_file(EEPROM_ID_unknown, chip, out.c_str()), NVBOOL_False);
    EXPECT_EQ(captured(), "ROM size = 32768 bytes\nError: did not copy entire ROM.\n");
    EXPECT_FALSE(std::filesystem::exists(out));
}

// How to derive the file from the EEPROM image, and what the compare must report. The expected
// offset counts from the start of the image, not of the file, and is -1 when the two are equal.
struct CompareCase {
    const char* name;
    std::size_t prefix;  // bytes before the image in the file (lPtr)
    int length_change;   // bytes added (+) or cut (-) at the end
    long flip;           // a byte changed at this offset, -1 none
    std::int32_t offset;
    const char* message;
};

TEST_F(Image, CompareReportsTheFirstDifference) {
    // A differing byte takes precedence over a differing length: with byte 5 changed and 4 bytes
    // added the result is 5, not 32768. For a pure length difference the offset is where the
    // shorter side ends, as in 32768 - 10 = 32758.
    const CompareCase cases[] = {
        {"equal", 0, 0, -1, -1, ""},
        {"equal behind a bundle header", 36, 0, -1, -1, ""},
        {"one byte longer", 0, 1, -1, 32768, "Error: File size > EEPROM size 32768\n"},
        {"ten bytes short", 0, -10, -1, 32758, "Error: File size < EEPROM size 32768\n"},
        {"differs at 5", 0, 0, 5, 5, "Error: EEPROM miscompared with file\n"},
        {"differs at 5 and is longer", 0, 4, 5, 5, "Error: EEPROM miscompared with file\n"},
        {"empty file", 0, -32768, -1, 0, "Error: File size < EEPROM size 32768\n"},
    };
    Bytes img = imagebuild::nv_image({});
    boot_parallel(img);
    for (const CompareCase& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes file(c.prefix, 0x24);
        // A negative change shortens the copied range, down to nothing at -32768. A positive one
        // counts as 0 here and is served by the loop below.
        file.insert(file.end(), img.begin(),
                    img.begin() + static_cast<long>(img.size()) + std::min(c.length_change, 0));
        // The added bytes are FFh, the same as the padding behind the image in the part, so a
        // longer file can be told only by the image size and not by its contents.
        for (int i = 0; i < c.length_change; ++i) file.push_back(0xFF);
        if (c.flip >= 0) file[c.prefix + static_cast<std::size_t>(c.flip)] ^= 0x01;
        FILE* f = file_with(file);
        // lPtr tells the engine where the image starts in the file. The board is booted once for
        // the whole table, so each case has to set it, or the prefix of the case before would
        // remain.
        lPtr = static_cast<DWORD>(c.prefix);
        std::int32_t off = 12345;
        capture();
        // The return value says that the comparison was carried out, not that the contents match.
        // A difference is reported through the offset and the message alone.
        EXPECT_EQ(compare_rom_to_file(EEPROM_ID_SST_39SF010, chip, f, &off), NVBOOL_True);
        EXPECT_EQ(captured(), std::string("ROM size = 32768 bytes\n") + c.message);
        EXPECT_EQ(off, c.offset);
        std::fclose(f);
    }
}

struct VersionCase {
    const char* name;
    imagebuild::NvControl control;
    BYTE bmp_version;
    std::string version_line;
};

// The control block yields four version fields and the BIT header five. A control block of version
// 0 has no version to show, yet the call succeeds and still prints the CRC.
TEST_F(Image, VersionFromTheControlBlockOrTheBitHeaderAndTheCrc) {
    const VersionCase cases[] = {
        {"control block", imagebuild::NvControl::kBmp, 1, "EEPROM BIOS version is :  5.17.00.26\n"},
        {"control block version 0", imagebuild::NvControl::kBmp, 0,
         "EEPROM BIOS version is unavailable for Control Block version 0\n"},
        {"BIT header", imagebuild::NvControl::kBit, 1, "EEPROM BIOS version is :  5.17.00.26.01\n"},
    };
    for (const VersionCase& c : cases) {
        SCOPED_TRACE(c.name);
        imagebuild::NvImageSpec s;
        s.control = c.control;
        s.bmp_version = c.bmp_version;
        Bytes img = imagebuild::nv_image(s);
        boot_parallel(img);
        char crc[64];
        // The engine labels the value ~CRC32, but it equals the plain zlib CRC. It covers the
        // 32768 bytes of the image and not the padding, since img kept its own size.
        std::snprintf(crc, sizeof crc, "EEPROM BIOS ~CRC32  is : %08Xh\n",
                      zlib_crc(img, img.size()));
        capture();
        EXPECT_EQ(display_rom_rev_and_crc(EEPROM_ID_SST_39SF010, chip), NVBOOL_True);
        EXPECT_EQ(captured(), "ROM size = 32768 bytes\n" + c.version_line + crc);
        TearDown();
    }
}

// Without either header the call fails after the size line and prints no CRC. The window must be
// closed on this path too.
TEST_F(Image, NoControlBlockNoVersion) {
    imagebuild::NvImageSpec s;
    s.control = imagebuild::NvControl::kNone;
    boot_parallel(imagebuild::nv_image(s));
    capture();
    EXPECT_EQ(display_rom_rev_and_crc(EEPROM_ID_SST_39SF010, chip), NVBOOL_False);
    EXPECT_EQ(captured(),
              "ROM size = 32768 bytes\n"
              "Error: Did not find EEPROM BIOS Control Block start signature.\n");
    EXPECT_NE(plat::read32(nv_base, kPromAccessReg), 0u);
}

// Image copies of exactly their size: signatures and pointers at the very end or pointing
// anywhere read FFh for what lies outside, never the memory behind the copy.
struct BoundCase {
    const char* name;
    Bytes image;
    TX_NVBOOL result;
    std::string version_line;
};

// Puts the tail at the very end of a zero-filled image; it must not be longer than the size. Zeros
// make a read inside the image distinguishable from the FFh that stands for anything outside.
Bytes tail_with(std::size_t size, const Bytes& tail) {
    Bytes b(size, 0x00);
    std::copy(tail.begin(), tail.end(), b.end() - static_cast<long>(tail.size()));
    return b;
}

TEST(NvImageBounds, ScansStayInsideTheImage) {
    const std::string kNoBlock = "Error: Did not find EEPROM BIOS Control Block start signature.\n";
    // The entry for 'B' is complete and ends on the last byte. Its pointer bytes F0h FFh, low byte
    // first, give FFF0h, far beyond the 64 bytes, so the header is accepted and each version field
    // reads FFh.
    Bytes bit_far = tail_with(64, {0xFF, 0xB8, 'B', 'I', 'T', 0, 'B', 1, 5, 0, 0xF0, 0xFF});
    const BoundCase cases[] = {
        {"control block signature in the last bytes", tail_with(64, {0xFF, 0x7F, 'N', 'V'}),
         NVBOOL_True, "EEPROM BIOS version is : FF.FF.FF.FF\n"},
        {"BIT header with no room for an entry", tail_with(64, {0xFF, 0xB8, 'B', 'I', 'T', 0}),
         NVBOOL_False, kNoBlock},
        {"BIT entry cut by the end", tail_with(64, {0xFF, 0xB8, 'B', 'I', 'T', 0, 'B', 1, 5}),
         NVBOOL_False, kNoBlock},
        {"BIT entries without 'B'",
         tail_with(64, {0xFF, 0xB8, 'B', 'I', 'T', 0, 'I', 1, 5, 0, 0x10, 0}), NVBOOL_False,
         kNoBlock},
        {"BIOS data pointer past the image", bit_far, NVBOOL_True,
         "EEPROM BIOS version is : FF.FF.FF.FF.FF\n"},
    };
    for (const BoundCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<BYTE> exact(c.image.begin(), c.image.end());  // nothing behind it
        testing::internal::CaptureStdout();
        EXPECT_EQ(show_rom_rev_and_crc(exact.data(), static_cast<DWORD>(exact.size())), c.result);
        std::string out = testing::internal::GetCapturedStdout();
        // Only the start of the output is compared, so text after the version line is left open.
        EXPECT_EQ(out.substr(0, c.version_line.size()), c.version_line);
    }
}

// The word at 18h is the pointer; the vendor id lies 4 bytes behind it and the device id 6. From
// F9h the device id takes FFh and 100h, so the low byte is 00h and the high byte FFh. FFFFh + 4
// must not wrap to 0003h, where the zeros would show as an id.
TEST(NvImageBounds, PciPointerAnywhereReadsOnesOutsideTheImage) {
    Bytes b(256, 0);
    struct Case {
        WORD pointer, vendor, device;
    } cases[] = {
        {0x00F8, 0x0000, 0x0000},  // the ids are the last four bytes
        {0x00F9, 0x0000, 0xFF00},  // the device id's high byte lies outside
        {0x00FC, 0xFFFF, 0xFFFF},
        {0xFFFF, 0xFFFF, 0xFFFF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pointer);
        imagebuild::put16(b, 0x18, c.pointer);
        std::vector<BYTE> exact(b.begin(), b.end());
        // Starting at 1, which no case expects, shows an id left unwritten. The device pointer
        // goes before the vendor pointer in the call.
        WORD dev = 1, ven = 1;
        get_rom_image_PCI_devnumber(exact.data(), static_cast<DWORD>(exact.size()), &dev, &ven);
        EXPECT_EQ(ven, c.vendor);
        EXPECT_EQ(dev, c.device);
    }
}

// With the last argument false a mismatch only warns: the call still returns true and asks
// nothing.
TEST_F(Image, FileIdsAgainstTheBoard) {
    boot_parallel(imagebuild::nv_image({}));
    struct Case {
        const char* name;
        WORD device_id;
        std::string out;
    } cases[] = {
        {"match", 0x0141, "ROM file and chip PCI Vendor, Device IDs match.\n"},
        {"mismatch, no pause", 0x0040,
         "WARNING: ROMfile PCI Vendor, Device ID (10DEh,0040h), doesn't match\n"
         "            chip PCI Vendor, Device ID (10DEh,0141h)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        imagebuild::NvImageSpec s;
        s.device_id = c.device_id;
        FILE* f = file_with(imagebuild::nv_image(s));
        // Zero marks the file buffer as not loaded. Without this reset the second case would be
        // answered from the image of the first.
        bytes_read_from_file = 0;
        capture();
        EXPECT_EQ(check_romfile_PCI_devnumber(EEPROM_ID_SST_39SF010, f, row, NVBOOL_False),
                  NVBOOL_True);
        EXPECT_EQ(captured(), c.out);
        EXPECT_EQ(bytes_read_from_file, 32768);
        // A second check of the run reuses the loaded head: the file is not read again.
        std::fclose(f);
        // An empty file makes a second read noticeable: a load from it would fail, so the same
        // output shows that the buffer was used.
        FILE* empty = std::tmpfile();
        capture();
        EXPECT_EQ(check_romfile_PCI_devnumber(EEPROM_ID_SST_39SF010, empty, row, NVBOOL_False),
                  NVBOOL_True);
        EXPECT_EQ(captured(), c.out);
        std::fclose(empty);
    }
}

// Keys on standard input for the question about differing ids.
struct Keys {
    // Set before the constructor body runs, so the real standard input is duplicated before
    // descriptor 0 is replaced.
    int saved = dup(0);
    explicit Keys(const std::string& keys) {
        FILE* f = std::tmpfile();
        std::fwrite(keys.data(), 1, keys.size(), f);
        std::rewind(f);
        // Descriptor 0 now refers to the same open file, so closing the stream afterwards does not
        // end it. The rewind before has written the keys out and put the shared position at the
        // start.
        dup2(fileno(f), 0);
        std::fclose(f);
    }
    // Restores standard input at the end of the scope, also when a test leaves early, and releases
    // the duplicate.
    ~Keys() {
        dup2(saved, 0);
        close(saved);
    }
};

TEST_F(Image, DifferingIdsAskTheUser) {
    boot_parallel(imagebuild::nv_image({}));
    const std::string warning =
        "WARNING: ROMfile PCI Vendor, Device ID (10DEh,0040h), doesn't match\n"
        "            chip PCI Vendor, Device ID (10DEh,0141h)\n"
        "Continue anyway? [y|n]";
    // Only y and Y continue; other keys refuse. An extended key arrives as NUL plus a second byte,
    // both echoed. The explicit length 2 is needed because a string built from the bare literal
    // would end at the NUL.
    struct Case {
        std::string keys;
        TX_NVBOOL result;
        std::string echo;
    } cases[] = {
        {"y", NVBOOL_True, "y"},
        {"Y", NVBOOL_True, "Y"},
        {"n", NVBOOL_False, "n"},
        {"q", NVBOOL_False, "q"},
        {std::string("\0n", 2), NVBOOL_False, std::string("\0n", 2)},  // an extended key
    };
    imagebuild::NvImageSpec s;
    s.device_id = 0x0040;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.echo);
        FILE* f = file_with(imagebuild::nv_image(s));
        bytes_read_from_file = 0;
        // Must live across the call below. It goes at the end of each pass, so the next case saves
        // the real input again and not the previous keys.
        Keys k(c.keys);
        capture();
        EXPECT_EQ(check_romfile_PCI_devnumber(EEPROM_ID_SST_39SF010, f, row, NVBOOL_True),
                  c.result);
        EXPECT_EQ(captured(), warning + c.echo + "\n");
        std::fclose(f);
    }
}

// boot has set bytes_read_from_file to 0, so the first call must try to load and fails on the
// empty file. The second asks for a load with an unknown part. One error line is expected for the
// two failures together.
TEST_F(Image, FileHeadThatCannotBeRead) {
    boot_parallel(imagebuild::nv_image({}));
    FILE* empty = std::tmpfile();
    capture();
    EXPECT_EQ(check_romfile_PCI_devnumber(EEPROM_ID_SST_39SF010, empty, row, NVBOOL_False),
              NVBOOL_False);
    EXPECT_EQ(get_romfile_to_buffer(EEPROM_ID_unknown, file_buffer, empty), NVBOOL_False);
    EXPECT_EQ(captured(), "ERROR! Error reading file into buffer.\n");
    std::fclose(empty);
}

}  // namespace
