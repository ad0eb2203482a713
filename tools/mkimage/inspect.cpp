/*
 * Reads the fields of a BIOS image and lays them out as text. inspect() follows the word at 18h to
 * the PCI data, whose vendor id decides which engine's text it looks for, then searches for the
 * maker tag and sums the bytes; describe() prints that result. bundle_slots() tells a bundle from
 * a single image, so it has to be asked before inspect().
 */
#include "mkimage/inspect.h"

#include <cstdio>
#include <cstring>

namespace mkimage {

namespace {

// Where the maker tag's fields stand, from its '$'.
constexpr std::size_t kTagRevision = 3, kTagModel = 4, kTagLetter = 12, kTagNumber = 13,
                      kTagCard = 14, kTagModelMore = 32, kTagSuffix = 189;
// Maker-tag scans start here, as the program's do.
constexpr std::size_t kTagStart = 0x80;

struct Reader {
    std::span<const std::uint8_t> b;
    bool has(std::size_t off, std::size_t n) const {
        return off <= b.size() && n <= b.size() - off;
    }
    // A byte past the end reads as FFh, so a pointer can be followed before it is tested: in an
    // empty image the word at 18h is FFFFh, which has() then turns down.
    std::uint8_t u8(std::size_t off) const { return off < b.size() ? b[off] : 0xFF; }
    std::uint16_t u16(std::size_t off) const {
        return static_cast<std::uint16_t>(u8(off) | u8(off + 1) << 8);
    }
    // The text at off up to a NUL, at most max characters, non-printing ones shown as '.'.
    std::string text(std::size_t off, std::size_t max) const {
        std::string s;
        for (std::size_t i = off; i < b.size() && s.size() < max && b[i] != 0; ++i)
            s += b[i] >= 0x20 && b[i] < 0x7F ? static_cast<char>(b[i]) : '.';
        return s;
    }
    // The match must lie wholly below both `to` and the end of the bytes held: with to = 100h, a
    // three-byte word is last tried at FDh.
    long find(const char* what, std::size_t from, std::size_t to) const {
        const std::size_t n = std::strlen(what);
        for (std::size_t i = from; i + n <= to && i + n <= b.size(); ++i)
            if (std::memcmp(&b[i], what, n) == 0) return static_cast<long>(i);
        return -1;
    }
};

}  // namespace

ImageInfo inspect(std::span<const std::uint8_t> image) {
    const Reader r{image};
    ImageInfo in;
    in.held = image.size();
    in.rom_header = r.u8(0) == 0x55 && r.u8(1) == 0xAA;
    in.length = std::size_t{r.u8(2)} * 512;
    const std::size_t pcir = r.u16(0x18);
    if (pcir != 0 && r.has(pcir, 24) && std::memcmp(&image[pcir], "PCIR", 4) == 0) {
        in.pcir = pcir;
        in.vendor_id = r.u16(pcir + 4);
        in.device_id = r.u16(pcir + 6);
    }
    in.nv = in.vendor_id == 0x10DE;
    const std::size_t end = in.length < image.size() ? in.length : image.size();
    // An image without PCI data has vendor id 0 and takes this ATI path too. The word at 48h leads
    // to a table, whose word at +12h leads to the text.
    if (!in.nv) {
        const std::size_t table = r.u16(0x48);
        const std::size_t text = r.u16(table + 0x12);
        if (table != 0 && r.has(table, 0x14) && text != 0 && text < image.size()) {
            in.part_offset = text;
            in.part = r.text(text, 40);
        }
    } else if (long v = r.find("Version ", 0, end); v >= 0) {
        in.nv_version = r.text(static_cast<std::size_t>(v), 40);
    }
    in.tag = r.find("$HX", kTagStart, end);
    if (in.tag >= 0) {
        const std::size_t t = static_cast<std::size_t>(in.tag);
        in.revision = r.u8(t + kTagRevision);
        in.model = r.text(t + kTagModel, 8);
        if (in.revision >= 18) in.model += r.text(t + kTagModelMore, 8);
        // The number is a binary byte printed in decimal: 'F', 2 and 'a' make "F2a".
        in.version.assign(1, static_cast<char>(r.u8(t + kTagLetter)))
            .append(std::to_string(r.u8(t + kTagNumber)));
        if (in.revision >= 22 && r.u8(t + kTagSuffix) >= 0x20 && r.u8(t + kTagSuffix) < 0x7F)
            in.version += static_cast<char>(r.u8(t + kTagSuffix));
        in.card_no = r.u8(t + kTagCard);
    }
    unsigned sum8 = 0;
    for (std::size_t i = 0; i < end; ++i) sum8 += image[i];
    // Bytes the length byte promises but the file lacks count as FFh: two missing bytes add 1FEh,
    // which lowers the 8-bit sum by 2.
    in.sum = static_cast<std::uint8_t>(sum8 + 0xFF * (in.length - end));
    unsigned sum16 = 0;
    for (std::size_t i = 0; i < image.size(); ++i) sum16 += image[i];
    // A shorter image is filled with FFh to 64 KiB: 32 KiB of fill adds 7F8000h, of which 8000h
    // stays in the 16 bits. A larger image is summed whole.
    for (std::size_t i = image.size(); i < 0x10000; ++i) sum16 += 0xFF;
    in.checksum = static_cast<std::uint16_t>(sum16);
    return in;
}

std::string describe(const ImageInfo& in, const std::string& indent) {
    std::string s;
    char line[160];
    // Callers may format a value in `line` and pass it: it has become a std::string before add()
    // overwrites the buffer.
    auto add = [&](const char* label, const std::string& value) {
        std::snprintf(line, sizeof line, "%s%-13s %s\n", indent.c_str(), label, value.c_str());
        s += line;
    };
    if (!in.rom_header) {
        add("image", "none: no 55h AAh option-ROM header");
        return s;
    }
    add("engine", in.nv ? "NV" : "ATI");
    if (in.pcir != 0) {
        std::snprintf(line, sizeof line, "%04X:%04X (PCI data at %zXh)", in.vendor_id, in.device_id,
                      in.pcir);
        add("PCI ids", line);
    } else {
        add("PCI ids", "none: no PCI data structure where the word at 18h points");
    }
    add("card number", in.tag >= 0 ? std::to_string(in.card_no) : "none (no maker tag)");
    if (!in.nv) add("part number", in.part_offset != 0 ? in.part : "none");
    if (in.tag >= 0) {
        std::snprintf(line, sizeof line, "%s (maker tag at %lXh, revision %u, model %s)",
                      in.version.c_str(), static_cast<unsigned long>(in.tag), in.revision,
                      in.model.c_str());
        add("BIOS version", line);
    } else {
        add("BIOS version", "none (no maker tag)");
    }
    if (in.nv) add("NV version", in.nv_version.empty() ? "none" : in.nv_version);
    std::snprintf(line, sizeof line, "%zu bytes (length byte %02zXh), %zu bytes held", in.length,
                  in.length / 512, in.held);
    add("length", line);
    std::snprintf(line, sizeof line, "0x%04X; option-ROM sum %02Xh (%s)", in.checksum, in.sum,
                  in.sum == 0 ? "valid" : "invalid");
    add("checksum", line);
    return s;
}

std::vector<std::uint32_t> bundle_slots(std::span<const std::uint8_t> file) {
    // 36 bytes are the four of the mark and eight offsets of four.
    if (file.size() < 36 || std::memcmp(file.data(), "$HX0", 4) != 0) return {};
    std::vector<std::uint32_t> slots(8);
    for (std::size_t i = 0; i < 8; ++i)
        for (std::size_t k = 0; k < 4; ++k)
            slots[i] |= static_cast<std::uint32_t>(file[4 + 4 * i + k]) << (8 * k);
    return slots;
}

}  // namespace mkimage
