// NV BIOS images: the fields the NV engine reads (length byte, PCI data structure, display
// information byte and configuration blocks, sign-on offsets and texts, "Version" text, the
// control block or the BIT header, the maker tag).
//
// Typical use:
//     imagebuild::NvImageSpec s;              // a valid 32 KiB image for device 0141h
//     s.control = imagebuild::NvControl::kBit;
//     imagebuild::Bytes rom = imagebuild::nv_image(s);
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "imagebuild/image.h"

namespace imagebuild {

enum class NvControl { kBmp, kBit, kNone };

struct NvBitEntry {
    char id;
    std::uint16_t data_offset;  // word at +4 of the 6-byte entry
};

// Defaults: length 40h (32 KiB), vendor 10DEh device 0141h, PCIR at 180h with a 30-byte sign-on
// text right behind it, sign-on text at A0h (word at 90h) with its second line after a NUL at
// 100h, maker tag at 200h, "Version 5.17.00.26.01" at 2C0h, a version-1 control block at 300h
// holding BIOS version 5.17.00.26, everything else FFh, checksum fixed.
struct NvImageSpec {
    std::uint8_t length_blocks = 0x40;
    std::size_t size = 0;  // bytes returned; 0 = the image with its configuration blocks

    std::uint16_t vendor_id = 0x10DE;
    std::uint16_t device_id = 0x0141;
    std::uint16_t pcir_offset = 0x180;
    std::string pcir_sign_on = "HALVORN HV6600 PCI-E";  // at PCIR + 18h, 30 bytes at most

    std::uint8_t display_info = 0x00;       // byte 34h; bit 7: configuration blocks follow
    std::uint16_t config_block_offset = 0;  // word 36h
    std::uint8_t config_blocks = 0;         // at config_block_offset + 1

    std::uint16_t sign_on_offset = 0x00A0;  // word at 90h
    std::uint16_t sign_on_offset_be = 0;    // big-endian word at 89h (used when 90h > 200h)
    std::string sign_on = "HALVORN HV6600 VGA BIOS";
    std::uint16_t second_line_nul = 0x100;  // a NUL here, the second line right after it
    std::string second_line = "Copyright (C) Halvorn";

    bool version_text = true;
    std::uint16_t version_offset = 0x2C0;
    std::string version = "Version 5.17.00.26.01";

    NvControl control = NvControl::kBmp;
    std::uint16_t control_offset = 0x300;
    std::uint8_t bmp_version = 1;                                      // CTL_Version
    std::array<std::uint8_t, 4> bios_version{0x26, 0x00, 0x17, 0x05};  // least significant first
    std::uint8_t oem_version = 0x01;                                   // BIT 'B' data byte 4
    std::uint16_t bit_data_offset = 0x380;
    // Entries behind the BIT header; empty: an 'I' entry and the 'B' entry at bit_data_offset.
    std::vector<NvBitEntry> bit_entries;

    bool tag = true;
    std::uint16_t tag_offset = 0x200;
    MakerTag maker{22, "HV6600", "", 'F', 3, 0, 'b'};

    std::vector<Placed> texts;  // written last
    bool checksum = true;
};

Bytes nv_image(const NvImageSpec& fields);

// Bytes a BIT header with `entries` entries occupies.
inline std::size_t nv_bit_size(std::size_t entries) {
    return 6 + 6 * entries;
}

}  // namespace imagebuild
