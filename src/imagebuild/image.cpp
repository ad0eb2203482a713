/*
 * Assembles video BIOS images and bundle files in byte vectors. The put functions store into a
 * vector that already has its final size, and need() aborts the program on a range outside it.
 * ati_image layers its pieces over an FFh-filled buffer, so where offsets overlap the later piece
 * wins, and the checksum comes last because it depends on the bytes before it. bundle appends
 * finished images behind a blank header and fills that in once the slot offsets are known.
 */
#include "imagebuild/image.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "safefile/safefile.h"

namespace imagebuild {

namespace {
void need(const Bytes& b, std::size_t off, std::size_t n) {
    // Comparing n with the room left avoids off + n, which could wrap round. In a 512-byte image,
    // 4 bytes at 510 fail because only 2 are left; 0 bytes at 512 pass.
    if (off > b.size() || n > b.size() - off) {
        std::fprintf(stderr, "imagebuild: store of %zu bytes at %zu outside a %zu-byte image\n", n,
                     off, b.size());
        std::abort();
    }
}

// Text longer than `width` is cut, and text of exactly `width` characters gets no NUL; "HV9250" in
// 8 bytes ends in two.
void put_padded(Bytes& b, std::size_t off, std::string_view text, std::size_t width) {
    need(b, off, width);
    for (std::size_t i = 0; i < width; ++i)
        b[off + i] = i < text.size() ? static_cast<std::uint8_t>(text[i]) : 0;
}
}  // namespace

Bytes erased(std::size_t size) {
    return Bytes(size, 0xFF);
}

void put8(Bytes& b, std::size_t off, std::uint8_t v) {
    need(b, off, 1);
    b[off] = v;
}

void put16(Bytes& b, std::size_t off, std::uint16_t v) {
    need(b, off, 2);
    b[off] = static_cast<std::uint8_t>(v);
    b[off + 1] = static_cast<std::uint8_t>(v >> 8);
}

void put32(Bytes& b, std::size_t off, std::uint32_t v) {
    need(b, off, 4);
    for (int i = 0; i < 4; ++i) b[off + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

void put_text(Bytes& b, std::size_t off, std::string_view text) {
    need(b, off, text.size());
    for (std::size_t i = 0; i < text.size(); ++i) b[off + i] = static_cast<std::uint8_t>(text[i]);
}

void put_cstr(Bytes& b, std::size_t off, std::string_view text) {
    put_text(b, off, text);
    put8(b, off + text.size(), 0);
}

void fix_checksum(Bytes& b, std::size_t length) {
    need(b, 0, length);
    if (length == 0) return;
    unsigned sum = 0;
    // The last byte stays out of the sum, so its old value does not matter. A sum of 1234h stores
    // CCh, as 34h + CCh = 100h; a sum ending in 00h stores 100h cut to 0.
    for (std::size_t i = 0; i + 1 < length; ++i) sum += b[i];
    b[length - 1] = static_cast<std::uint8_t>(0x100 - (sum & 0xFF));
}

std::uint8_t sum8(std::span<const std::uint8_t> b, std::size_t length) {
    unsigned sum = 0;
    // Bytes past the end of the buffer add nothing here, whereas OptionRomSum counts them as FFh.
    for (std::size_t i = 0; i < length && i < b.size(); ++i) sum += b[i];
    return static_cast<std::uint8_t>(sum);
}

void put_rom_header(Bytes& b, std::uint8_t length_blocks) {
    put8(b, 0, 0x55);
    put8(b, 1, 0xAA);
    put8(b, 2, length_blocks);
    put8(b, 3, 0xCB);  // retf: the entry returns at once
}

void put_pcir(Bytes& b, std::size_t off, std::uint16_t vendor_id, std::uint16_t device_id,
              std::uint16_t length_blocks) {
    need(b, off, 24);
    put_text(b, off, "PCIR");
    put16(b, off + 4, vendor_id);
    put16(b, off + 6, device_id);
    put16(b, off + 8, 0);       // no VPD
    put16(b, off + 0x0A, 24);   // structure length
    put8(b, off + 0x0C, 0);     // structure revision
    put8(b, off + 0x0D, 0x00);  // class code 030000h: VGA display controller
    put8(b, off + 0x0E, 0x00);
    put8(b, off + 0x0F, 0x03);
    put16(b, off + 0x10, length_blocks);
    put16(b, off + 0x12, 0);    // code revision
    put8(b, off + 0x14, 0);     // x86 code
    put8(b, off + 0x15, 0x80);  // last image
    put16(b, off + 0x16, 0);
}

std::size_t maker_tag_size(std::uint8_t revision) {
    if (revision >= 22) return 190;
    if (revision >= 18) return 40;
    return 32;
}

void put_maker_tag(Bytes& b, std::size_t off, const MakerTag& tag) {
    std::size_t n = maker_tag_size(tag.revision);
    need(b, off, n);
    // Clears the FFh background first, since bytes 15 to 31 and, from revision 22, 40 to 188 have
    // no store of their own.
    for (std::size_t i = 0; i < n; ++i) b[off + i] = 0;
    put_text(b, off, "$HX");
    put8(b, off + 3, tag.revision);
    put_padded(b, off + 4, tag.model, 8);
    put8(b, off + 12, static_cast<std::uint8_t>(tag.version_letter));
    put8(b, off + 13, tag.version_number);
    put8(b, off + 14, tag.card_no);
    if (tag.revision >= 18) put_padded(b, off + 32, tag.model_more, 8);
    if (tag.revision >= 22) put8(b, off + 189, static_cast<std::uint8_t>(tag.version_suffix));
}

Bytes ati_image(const AtiImageSpec& s) {
    std::size_t length = std::size_t{s.length_blocks} * 512;
    // With length_blocks and size both 0 the buffer is 512 bytes, which ends where the default tag
    // at 200h would begin, so the tag must then be off or moved.
    std::size_t size = s.size ? s.size : (length ? length : 512);
    Bytes b = erased(size);
    put_rom_header(b, s.length_blocks);
    put16(b, 0x18, s.pcir_offset);
    put16(b, 0x48, s.rom_header_offset);

    put_cstr(b, 0x80, s.sign_on);
    // The ROM header table: zeros, with the part-number text pointer at +12h.
    need(b, s.rom_header_offset, 0x14);
    for (std::size_t i = 0; i < 0x14; ++i) b[s.rom_header_offset + i] = 0;
    put16(b, s.rom_header_offset + 0x12u, s.part_text_offset);
    put_cstr(b, s.part_text_offset, s.part_text);

    put_pcir(b, s.pcir_offset, s.vendor_id, s.device_id, s.length_blocks);
    if (s.tag) put_maker_tag(b, s.tag_offset, s.maker);
    for (const Placed& p : s.texts) put_text(b, p.offset, p.text);
    // A buffer shorter than the image length gets its checksum in its own last byte; a longer one
    // gets it at length - 1.
    if (s.checksum) fix_checksum(b, length < size ? length : size);
    return b;
}

Bytes file_header(const std::array<std::uint32_t, 8>& offsets, std::string_view id) {
    Bytes h(kFileHeaderSize, 0);
    put_text(h, 0, id.substr(0, 4));
    for (std::size_t i = 0; i < 8; ++i) put32(h, 4 + 4 * i, offsets[i]);
    return h;
}

Bytes bundle(const std::vector<Bytes>& slots, std::size_t align) {
    if (slots.size() > 8) {
        std::fprintf(stderr, "imagebuild: a bundle holds at most 8 images, not %zu\n",
                     slots.size());
        std::abort();
    }
    if (align == 0) align = 1;
    std::array<std::uint32_t, 8> offsets{};
    Bytes out(kFileHeaderSize, 0);
    for (std::size_t i = 0; i < slots.size(); ++i) {
        if (slots[i].empty()) continue;
        // Rounds up to the next multiple: with align 16 the first image goes from 36 to (36 + 15)
        // / 16 * 16 = 48.
        out.resize((out.size() + align - 1) / align * align, 0xFF);
        offsets[i] = static_cast<std::uint32_t>(out.size());
        out.insert(out.end(), slots[i].begin(), slots[i].end());
    }
    Bytes h = file_header(offsets);
    std::copy(h.begin(), h.end(), out.begin());
    return out;
}

bool write_file(const std::string& path, std::span<const std::uint8_t> bytes, std::string* error) {
    std::string ignored;
    return safefile::write(path, {reinterpret_cast<const char*>(bytes.data()), bytes.size()},
                           error ? error : &ignored);
}

}  // namespace imagebuild
