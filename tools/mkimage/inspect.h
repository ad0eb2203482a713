// What hvburn-mkimage reads in an image it is given: the fields --show prints and --like copies.
// Every read is bounded by the bytes held; a pointer that leads outside them finds nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace mkimage {

struct ImageInfo {
    std::size_t held = 0;     // bytes of the image in the file
    std::size_t length = 0;   // length byte x 512
    bool rom_header = false;  // 55h AAh
    bool nv = false;          // PCI vendor 10DEh: the NV engine's image
    std::size_t pcir = 0;     // 0: no "PCIR" where the word at 18h points
    std::uint16_t vendor_id = 0;
    std::uint16_t device_id = 0;
    std::size_t part_offset = 0;  // 0: no part-number text (ATI)
    std::string part;             // the text there, up to its NUL
    long tag = -1;                // offset of the maker tag "$HX", -1 without one
    std::uint8_t revision = 0;
    std::string model;    // both model fields the revision has
    std::string version;  // letter, number and (revision 22 or more) suffix: "F2a"
    std::uint8_t card_no = 0xFF;
    std::string nv_version;      // NV: the "Version ..." text
    std::uint8_t sum = 0;        // 8-bit sum over the length (0 for a valid option ROM)
    std::uint16_t checksum = 0;  // the 16-bit fill checksum hvburn shows for a file
};

ImageInfo inspect(std::span<const std::uint8_t> image);

// The lines --show prints for one image, each indented by `indent`.
std::string describe(const ImageInfo& info, const std::string& indent);

// A bundle file's images: slot -> file offset (0 for an empty slot); empty when `file` is not a
// bundle ("$HX0" and eight offsets).
std::vector<std::uint32_t> bundle_slots(std::span<const std::uint8_t> file);

}  // namespace mkimage
