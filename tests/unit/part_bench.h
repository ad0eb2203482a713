// One simulated flash part on the bench, outside any machine: its cells in a scratch image, a
// virtual clock the test moves by hand, and an SPI command driven through the slave's pins.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "sim/spi_flash.h"
#include "sim_fixture.h"

namespace simtest {

struct PartBench {
    Scratch scratch;
    sim::FlashSocket socket;
    std::uint64_t now = 0;
    sim::Clock clock = &now;
    // `size` 0: the part's own size.
    explicit PartBench(const char* part, std::uint32_t size = 0) {
        socket.part = sim::find_part(part);
        socket.size = size != 0 ? size : socket.part->size;
        std::string err;
        EXPECT_TRUE(socket.cells.open(scratch.dir, "p.rom", socket.size, &err)) << err;
    }
};

// One command framed by chip select: MSB first, mode 0, the bytes out, then `replies` bytes in,
// each bit sampled before its rising edge.
inline std::vector<std::uint8_t> spi(sim::SpiSlave& s, const std::vector<std::uint8_t>& out,
                                     std::size_t replies = 0) {
    std::vector<std::uint8_t> in;
    s.set_pins(false, false, false);
    for (std::uint8_t b : out)
        for (int n = 7; n >= 0; --n) {
            bool d = (b >> n & 1) != 0;
            s.set_pins(false, false, d);
            s.set_pins(false, true, d);
            s.set_pins(false, false, d);
        }
    for (std::size_t k = 0; k < replies; ++k) {
        std::uint8_t v = 0;
        for (int n = 7; n >= 0; --n) {
            v = static_cast<std::uint8_t>(v | (s.miso() ? 1 : 0) << n);
            s.set_pins(false, true, false);
            s.set_pins(false, false, false);
        }
        in.push_back(v);
    }
    s.set_pins(true, false, false);
    return in;
}

}  // namespace simtest
