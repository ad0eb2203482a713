// SHA-256 (FIPS 180-4), for the keys of the wire tests' decode cache: a key names a decoder's
// output by what it was made from, so two inputs must never share one. Small and self-contained:
// the tests link no crypto library for it. Compiled optimised (sha256.cpp is, in every build), it
// hashes a dump of some megabytes in milliseconds; the dump's decoding takes seconds.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace scenario {

class Sha256 {
  public:
    Sha256& add(std::string_view bytes);
    // The digest in lowercase hexadecimal; the object is spent after it.
    std::string hex();

  private:
    void compress();

    std::array<std::uint32_t, 8> h_ = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                       0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    std::array<std::uint8_t, 64> block_{};
    std::size_t fill_ = 0;
    std::uint64_t length_ = 0;
};

}  // namespace scenario
