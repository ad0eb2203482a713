// Building blocks for video BIOS images: what presets, tests and users need to make a BIOS image
// or a bundle file that the program will accept (or a precisely broken one).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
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

// Sets the last byte of the first `length` bytes so that they sum to 0 modulo 256, as an option
// ROM's checksum requires.
void fix_checksum(Bytes& b, std::size_t length);

}  // namespace imagebuild
