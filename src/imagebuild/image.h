// Building blocks for video BIOS images: what presets, tests and users need to make a BIOS image
// or a bundle file that the program will accept (or a precisely broken one).
//
// Typical use:
//     imagebuild::AtiImageSpec s;          // a valid 32 KiB ATI image with maker tag and P/N
//     s.device_id = 0x5157;
//     s.card_no = 3;
//     imagebuild::Bytes rom = imagebuild::ati_image(s);
//     imagebuild::Bytes file = imagebuild::bundle({{}, rom, {}, rom});   // slots 1 and 3
//
// A fixture that must be broken in a precise way builds a valid image, changes bytes with put8 ...
// and, when the checksum should stay right, calls fix_checksum again.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace imagebuild {

using Bytes = std::vector<std::uint8_t>;

// `size` bytes of FFh, as erased flash reads.
Bytes erased(std::size_t size);

// Stores little-endian values and texts at an offset, growing nothing: out-of-range stores are
// a fixture bug and abort.
void put8(Bytes& b, std::size_t off, std::uint8_t v);
void put16(Bytes& b, std::size_t off, std::uint16_t v);
void put32(Bytes& b, std::size_t off, std::uint32_t v);
void put_text(Bytes& b, std::size_t off, std::string_view text);
// The text followed by a NUL.
void put_cstr(Bytes& b, std::size_t off, std::string_view text);

// Sets the last byte of the first `length` bytes so that they sum to 0 modulo 256, as an option
// ROM's checksum requires.
void fix_checksum(Bytes& b, std::size_t length);
// The 8-bit sum of the first `length` bytes (0 for a valid option ROM).
std::uint8_t sum8(std::span<const std::uint8_t> b, std::size_t length);

// ---- Pieces of an image -------------------------------------------------------------------

// Option-ROM header: 55h AAh, the length byte (512-byte units) and an entry at 3 (a far return,
// CBh, which is all a test image needs).
void put_rom_header(Bytes& b, std::uint8_t length_blocks);

// The standard PCI data structure (24 bytes) at `off`: "PCIR", vendor id, device id, structure
// length 18h, class code 030000h (VGA), image length in 512-byte units, x86 code, last image.
void put_pcir(Bytes& b, std::size_t off, std::uint16_t vendor_id, std::uint16_t device_id,
              std::uint16_t length_blocks);

// The maker tag "$HX" and its fields (offsets from the '$').
struct MakerTag {
    std::uint8_t revision = 22;    // <18 short tag; >=18 continuation at +32; >=22 suffix at +189
    std::string model = "HV9250";  // +4, 8 bytes, NUL-padded (cut at 8)
    std::string model_more;        // +32, 8 bytes, NUL-padded, written for revision >= 18
    char version_letter = 'F';     // +12
    std::uint8_t version_number = 2;  // +13, shown in decimal
    std::uint8_t card_no = 0;         // +14
    char version_suffix = 'a';        // +189, written for revision >= 22
};
// Bytes the tag occupies for its revision: 32 (short), 40 (continuation), 190 (suffix).
std::size_t maker_tag_size(std::uint8_t revision);
// Writes the tag at `off` (fields not listed above are 0).
void put_maker_tag(Bytes& b, std::size_t off, const MakerTag& tag);

// ---- A whole ATI image ----------------------------------------------------------------------

// A text (any bytes; include '\0' when a terminator is wanted) placed at an offset, written after
// everything else: for marker strings such as "4x16" or "HX-..." texts.
struct Placed {
    std::size_t offset;
    std::string text;
};

// Everything an ATI image carries, with defaults that make a valid image: length 40h (32 KiB),
// vendor 1002h device 5159h, sign-on text at 80h, part-number text at 100h reached through the
// ROM header table at 140h (word at 48h) and its word at +12h, PCIR at 180h (word at 18h), maker
// tag at 200h, everything else FFh, checksum fixed.
struct AtiImageSpec {
    std::uint8_t length_blocks = 0x40;  // byte 02h; image length = value x 512
    std::size_t size = 0;               // bytes returned; 0 = length_blocks x 512 (512 when 0)

    std::uint16_t vendor_id = 0x1002;
    std::uint16_t device_id = 0x5159;
    std::uint16_t pcir_offset = 0x180;  // word at 18h

    std::string sign_on = "\r\nHALVORN HV9250 VGA BIOS";  // at 80h, NUL-terminated
    std::uint16_t rom_header_offset = 0x140;              // word at 48h
    std::uint16_t part_text_offset = 0x100;               // word at rom header + 12h
    std::string part_text = "113-12345-101";              // NUL-terminated there

    bool tag = true;  // maker tag present
    std::uint16_t tag_offset = 0x200;
    MakerTag maker;

    std::vector<Placed> texts;  // extra texts, written last
    bool checksum = true;       // fix the checksum over length x 512 bytes (within `size`)
};

Bytes ati_image(const AtiImageSpec& spec);

// ---- Bundle files ---------------------------------------------------------------------------

inline constexpr std::size_t kFileHeaderSize = 36;

// The 36-byte FILEHEADER: id (4 characters, "$HX0") and the eight slot offsets.
Bytes file_header(const std::array<std::uint32_t, 8>& offsets, std::string_view id = "$HX0");

// A bundle file: the header, then the images of the non-empty slots one after another (each
// starting on a multiple of `align` bytes, gaps FFh). slots[i] is the image of memory type i; an
// empty one leaves offset 0. At most eight slots.
Bytes bundle(const std::vector<Bytes>& slots, std::size_t align = 16);

// ---- Files ------------------------------------------------------------------------------------

// Writes the bytes to a file, atomically and never through a link (safefile::write); false with
// *error (when given) on failure.
bool write_file(const std::string& path, std::span<const std::uint8_t> bytes,
                std::string* error = nullptr);

}  // namespace imagebuild
