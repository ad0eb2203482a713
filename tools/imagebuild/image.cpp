/*
 * Fills byte buffers that become BIOS images. Each store passes its whole range to need() before
 * it writes, so a bad offset aborts with the buffer unchanged. Values go in low byte first.
 */
#include "imagebuild/image.h"

#include <cstdio>
#include <cstdlib>

namespace imagebuild {

namespace {
void need(const Bytes& b, std::size_t off, std::size_t n) {
    // Comparing n with the room left, instead of adding off and n, keeps a huge offset from
    // wrapping round.
    if (off > b.size() || n > b.size() - off) {
        std::fprintf(stderr, "imagebuild: store of %zu bytes at %zu outside a %zu-byte image\n", n,
                     off, b.size());
        std::abort();
    }
}
}  // namespace

Bytes erased(std::size_t size) { return Bytes(size, 0xFF); }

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

void fix_checksum(Bytes& b, std::size_t length) {
    need(b, 0, length);
    if (length == 0) return;
    unsigned sum = 0;
    for (std::size_t i = 0; i + 1 < length; ++i) sum += b[i];
    // A sum ending in F0h gives 10h; one ending in 00h gives 100h, which the cast makes 0.
    b[length - 1] = static_cast<std::uint8_t>(0x100 - (sum & 0xFF));
}

}  // namespace imagebuild
