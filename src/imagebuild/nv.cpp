/*
 * Builds an NV BIOS image from a spec, field by field, over an FFh-filled buffer. The order of the
 * stores matters where offsets overlap, because the later one wins: extra texts can overwrite any
 * earlier field, and the checksum follows them so that it covers the final bytes. The store
 * helpers abort on a range outside the buffer, so the offsets must fit the chosen size.
 */
#include "imagebuild/nv.h"

#include <algorithm>

namespace imagebuild {

Bytes nv_image(const NvImageSpec& s) {
    const std::size_t length = static_cast<std::size_t>(s.length_blocks) * 512;
    std::size_t natural = std::max<std::size_t>(length, 512);
    // Blocks that start past the counted length need a longer buffer: offset 8200h with 2 blocks
    // gives 8200h + 100h + 2 = 8302h bytes.
    if ((s.display_info & 0x80) != 0 && s.config_block_offset > length)
        natural = std::max<std::size_t>(
            natural, static_cast<std::size_t>(s.config_block_offset) + 128 * s.config_blocks + 2);
    Bytes b = erased(s.size != 0 ? s.size : natural);

    put_rom_header(b, s.length_blocks);
    put16(b, 0x18, s.pcir_offset);
    put_pcir(b, s.pcir_offset, s.vendor_id, s.device_id, s.length_blocks);
    put_cstr(b, s.pcir_offset + 0x18u, s.pcir_sign_on.substr(0, 29));
    put8(b, 0x34, s.display_info);
    put16(b, 0x36, s.config_block_offset);
    if ((s.display_info & 0x80) != 0 && s.config_block_offset + 1u < b.size())
        put8(b, s.config_block_offset + 1u, s.config_blocks);

    put8(b, 0x89, static_cast<std::uint8_t>(s.sign_on_offset_be >> 8));
    put8(b, 0x8A, static_cast<std::uint8_t>(s.sign_on_offset_be));
    put16(b, 0x90, s.sign_on_offset);
    put_cstr(b, s.sign_on_offset, s.sign_on);
    put8(b, s.second_line_nul, 0);
    put_cstr(b, s.second_line_nul + 1u, s.second_line);

    if (s.version_text) put_cstr(b, s.version_offset, s.version);
    if (s.tag) put_maker_tag(b, s.tag_offset, s.maker);

    const std::size_t c = s.control_offset;
    if (s.control == NvControl::kBmp) {
        put8(b, c, 0xFF);
        put8(b, c + 1, 0x7F);
        put_text(b, c + 2, "NV");
        put8(b, c + 4, 0);
        put8(b, c + 5, s.bmp_version);
        put8(b, c + 6, 0);
        put8(b, c + 7, 0);
        put8(b, c + 8, 0);
        put8(b, c + 9, 0);
        for (std::size_t i = 0; i < 4; ++i) put8(b, c + 10 + i, s.bios_version[i]);
    } else if (s.control == NvControl::kBit) {
        put8(b, c, 0xFF);
        put8(b, c + 1, 0xB8);
        put_text(b, c + 2, "BIT");
        put8(b, c + 5, 0);
        std::vector<NvBitEntry> entries = s.bit_entries;
        if (entries.empty()) entries = {{'I', 0x3A0}, {'B', s.bit_data_offset}};
        for (std::size_t i = 0; i < entries.size(); ++i) {
            // Entries follow the 6-byte header in steps of 6: with c = 300h the first two stand at
            // 306h and 30Ch.
            std::size_t e = c + 6 + 6 * i;
            put8(b, e, static_cast<std::uint8_t>(entries[i].id));
            put8(b, e + 1, 1);
            put16(b, e + 2, 5);
            put16(b, e + 4, entries[i].data_offset);
        }
        // These bytes go to bit_data_offset whatever entries were given, so a custom 'B' entry
        // must point there to reach them.
        for (std::size_t i = 0; i < 4; ++i) put8(b, s.bit_data_offset + i, s.bios_version[i]);
        put8(b, s.bit_data_offset + 4u, s.oem_version);
    }

    for (const Placed& p : s.texts) put_text(b, p.offset, p.text);
    // Configuration blocks past the image length stay out of the sum.
    if (s.checksum) fix_checksum(b, std::min(length, b.size()));
    return b;
}

}  // namespace imagebuild
