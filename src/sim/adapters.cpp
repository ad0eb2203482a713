/*
 * Backs the simulated functions' registers and memory with plain storage. Register accesses other
 * than aligned dwords are composed here from dwords held in an ordered map, with a small table of
 * remembered lookups in front of it that reads and writes share. Sparse memory works a byte at a
 * time on pages made at the first write. The generic PCI function picks between the two by
 * aperture.
 */
#include "sim/adapters.h"

#include <cstdio>

namespace sim {

// ---- storage -----------------------------------------------------------------------------------

void RegisterFile::append_toml(std::string& out) const {
    out += "registers = {";
    bool first = true;
    char b[48];
    for (auto [off, v] : regs_) {
        std::snprintf(b, sizeof b, "%s \"0x%04X\" = 0x%08X", first ? "" : ",", off, v);
        out += b;
        first = false;
    }
    out += first ? "}\n" : " }\n";
}

// A miss is remembered as a null value, so polling an unwritten register skips the map too. The
// const_cast is there because slot() later writes through the same pointer.
const std::uint32_t* RegisterFile::look_up(std::uint32_t reg) const {
    Seen& s = seen_[slot_of(reg)];
    auto it = regs_.find(reg);
    s.reg = reg;
    s.value = it == regs_.end() ? nullptr : const_cast<std::uint32_t*>(&it->second);
    return s.value;
}

// Creates the register as 0 if absent. Refreshing the slot replaces a remembered miss, which would
// otherwise keep reading as 0.
std::uint32_t& RegisterFile::enter(std::uint32_t reg) {
    Seen& s = seen_[slot_of(reg)];
    s.reg = reg;
    s.value = &regs_[reg];
    return *s.value;
}

std::uint32_t RegisterFile::read_any(std::uint32_t off, unsigned width) const {
    // An access inside one register is one lookup; only a straddling one goes byte by byte.
    if ((off & 3) + width <= 4) {
        std::uint32_t d = get(off) >> (8 * (off & 3));
        return d & ones(width);
    }
    std::uint32_t v = 0;
    // Two bytes at offset 3 take bits 24-31 of register 0, then bits 0-7 of register 4.
    for (unsigned i = 0; i < width; ++i) {
        std::uint32_t a = off + i;
        v |= (get(a) >> (8 * (a & 3)) & 0xFF) << (8 * i);
    }
    return v;
}

void RegisterFile::write_any(std::uint32_t off, unsigned width, std::uint32_t v) {
    if ((off & 3) + width <= 4) {
        unsigned sh = 8 * (off & 3);
        std::uint32_t mask = ones(width) << sh;
        std::uint32_t& d = slot(off & ~3u);
        d = (d & ~mask) | ((v << sh) & mask);
        return;
    }
    for (unsigned i = 0; i < width; ++i) {
        std::uint32_t a = off + i;
        unsigned sh = 8 * (a & 3);
        // Each byte is merged into the register as the previous pass left it, so neighbours
        // written in this loop survive.
        std::uint32_t d = get(a) & ~(0xFFu << sh);
        d |= (v >> (8 * i) & 0xFF) << sh;
        slot(a & ~3u) = d;
    }
}

std::uint32_t SparseMemory::read(std::uint32_t off, unsigned width) const {
    std::uint32_t v = 0;
    for (unsigned i = 0; i < width; ++i) {
        std::uint32_t a = off + i;
        auto it = pages_.find(a / kPage);
        // An absent page reads as 0 and is not created.
        std::uint32_t b = it == pages_.end() ? 0 : it->second[a % kPage];
        v |= b << (8 * i);
    }
    return v;
}

void SparseMemory::write(std::uint32_t off, unsigned width, std::uint32_t v) {
    for (unsigned i = 0; i < width; ++i) {
        std::uint32_t a = off + i;
        auto& page = pages_[a / kPage];
        // A page just made by the lookup is an empty vector and must be sized before it is
        // indexed.
        if (page.empty()) page.assign(kPage, 0);
        page[a % kPage] = static_cast<std::uint8_t>(v >> (8 * i));
    }
}

const char* wiring_name(Wiring w) {
    switch (w) {
        case Wiring::kDirect:
            return "direct";
        case Wiring::kRemapped:
            return "remapped";
        case Wiring::kInverted:
            return "inverted";
    }
    return "?";
}

// ---- other functions ---------------------------------------------------------------------------

std::uint32_t GenericPci::aperture_read(Aperture a, std::uint32_t off, unsigned width) {
    if (a == Aperture::kMem) return mem_.read(off, width);
    if (a == Aperture::kIo) return io_.read(off, width);
    return PciFunction::aperture_read(a, off, width);
}

void GenericPci::aperture_write(Aperture a, std::uint32_t off, unsigned width, std::uint32_t v) {
    // Writes to other apertures are dropped.
    if (a == Aperture::kMem) mem_.write(off, width, v);
    if (a == Aperture::kIo) io_.write(off, width, v);
}

}  // namespace sim
