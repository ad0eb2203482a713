#include "sim/pci.h"

#include <cstdio>

namespace sim {

const char* aperture_name(Aperture a) {
    switch (a) {
        case Aperture::kFb:
            return "fb";
        case Aperture::kIo:
            return "io";
        case Aperture::kRegs:
            return "regs";
        case Aperture::kRom:
            return "rom";
        case Aperture::kMem:
            return "mem";
    }
    // Only a value outside the enumerators gets here; without a default case a compiler can warn
    // when a new enumerator is not handled.
    return "?";
}

std::string PciAddress::text() const {
    char b[16];
    std::snprintf(b, sizeof b, "%02x:%02x.%u", bus, device, function);
    return b;
}

PciFunction::PciFunction(std::string type_name, PciAddress addr, const PciIdentity& id)
    : type_(std::move(type_name)), addr_(addr) {
    poke(cfg::kVendorId, 2, id.vendor_id);
    poke(cfg::kDeviceId, 2, id.device_id);
    poke(cfg::kRevision, 1, id.revision);
    // Lowest byte first: class code 0x030000 gives 00h at 09h and 0Ah, and 03h at 0Bh.
    poke(cfg::kClass, 1, id.class_code & 0xFF);
    poke(cfg::kClass + 1, 1, id.class_code >> 8 & 0xFF);
    poke(cfg::kClass + 2, 1, id.class_code >> 16 & 0xFF);
    poke(cfg::kSubsysVendor, 2, id.subsystem_vendor_id);
    poke(cfg::kSubsysId, 2, id.subsystem_id);
    poke(cfg::kStatus, 2, 0x0200);     // medium DEVSEL timing
    poke(cfg::kIntLine + 1, 1, 0x01);  // interrupt pin INTA#
    // Command: I/O and memory space enables. Cache line size, latency timer and interrupt line
    // are plain storage that firmware writes.
    poke_mask(cfg::kCommand, 2, cfg::kCmdIo | cfg::kCmdMem);
    poke_mask(0x0C, 2, 0xFFFF);
    poke_mask(cfg::kIntLine, 1, 0xFF);
}

std::uint32_t PciFunction::config_read(unsigned reg, unsigned width) const {
    std::uint32_t v = 0;
    for (unsigned i = 0; i < width; ++i) {
        unsigned r = reg + i;
        // Needs no alignment: a two-byte read at FFh takes the last byte as its low half and FFh
        // as its high half.
        std::uint32_t b = r < cfg_.size() ? cfg_[r] : 0xFF;
        v |= b << (8 * i);
    }
    return v;
}

void PciFunction::config_write(unsigned reg, unsigned width, std::uint32_t v) {
    for (unsigned i = 0; i < width; ++i) {
        unsigned r = reg + i;
        if (r >= cfg_.size()) break;
        auto b = static_cast<std::uint8_t>(v >> (8 * i));
        cfg_[r] = static_cast<std::uint8_t>((cfg_[r] & ~wmask_[r]) | (b & wmask_[r]));
    }
    changed();
    config_written(reg, width);
}

void PciFunction::poke(unsigned reg, unsigned width, std::uint32_t v) {
    for (unsigned i = 0; i < width && reg + i < cfg_.size(); ++i)
        cfg_[reg + i] = static_cast<std::uint8_t>(v >> (8 * i));
    changed();
}

// Bytes never given a mask keep 0 and are read-only to config_write. The generation stays put, as
// a mask changes no decoded range.
void PciFunction::poke_mask(unsigned reg, unsigned width, std::uint32_t mask) {
    for (unsigned i = 0; i < width && reg + i < wmask_.size(); ++i)
        wmask_[reg + i] = static_cast<std::uint8_t>(mask >> (8 * i));
}

void PciFunction::add_bar(Aperture kind, unsigned reg, bool io, std::uint32_t size,
                          std::uint32_t base) {
    bars_.push_back({kind, reg, io, size});
    // Holds for a power of two alone: 10000h gives FFFF0000h, and base bits below the size are
    // dropped.
    std::uint32_t addr_mask = ~(size - 1);
    if (reg == cfg::kRomBar) {
        // Address bits from the size up, and the enable bit; bits 10-1 are reserved, read 0.
        poke_mask(reg, 4, (addr_mask & 0xFFFFF800u) | cfg::kRomEnable);
        // The enable bit starts clear, so decode_memory passes the ROM over until a write sets it.
        poke(reg, 4, base & addr_mask & 0xFFFFF800u);
    } else if (io) {
        // Bit 0 says I/O space; bit 1 is reserved.
        poke_mask(reg, 4, addr_mask & 0xFFFFFFFCu);
        poke(reg, 4, (base & addr_mask & 0xFFFFFFFCu) | 0x1);
    } else {
        // 32-bit, non-prefetchable memory: type bits 3-0 read 0.
        poke_mask(reg, 4, addr_mask & 0xFFFFFFF0u);
        poke(reg, 4, base & addr_mask & 0xFFFFFFF0u);
    }
}

void PciFunction::build_capabilities(const std::vector<std::uint8_t>& extra, Link link, bool loop) {
    std::vector<std::pair<std::uint8_t, unsigned>> caps;  // id, length
    for (std::uint8_t id : extra) caps.push_back({id, 0x10});
    if (link == Link::kAgp) caps.push_back({cfg::kCapAgp, 0x10});
    if (link == Link::kPcie) caps.push_back({cfg::kCapPcie, 0x3C});
    // With no entry the pointer and the status bit stay 0, which tells a walker there is no list.
    if (caps.empty()) return;
    const unsigned first = 0x40;
    // With extra ID 01h on an AGP link, 01h sits at 40h and points to 50h, where 02h ends the list
    // with 0.
    unsigned at = first;
    for (std::size_t i = 0; i < caps.size(); ++i) {
        auto [id, len] = caps[i];
        unsigned next = at + len;
        bool last = i + 1 == caps.size();
        poke(at, 1, id);
        // A looped list holds no 0 link; a lone entry then points at itself.
        poke(at + 1, 1, last ? (loop ? first : 0) : next);
        if (id == cfg::kCapAgp) {
            poke(at + 2, 1, 0x30);         // AGP 3.0
            poke(at + 4, 4, 0x1F000A1Bu);  // status: 4x/8x, fast writes, side band
        } else if (id == cfg::kCapPcie) {
            poke(at + 2, 2, 0x0001);          // version 1, endpoint
            poke(at + 0x0C, 4, 0x00003F01u);  // link: 2.5 GT/s, up to 16 lanes
            poke(at + 0x12, 2, 0x1011);       // link status: x16 at 2.5 GT/s
        }
        at = next;
    }
    poke(cfg::kCapPtr, 1, first);
    // Or-ed in so the DEVSEL bits survive: 0200h becomes 0210h.
    poke(cfg::kStatus, 2, config_read(cfg::kStatus, 2) | cfg::kStatusCapList);
}

void PciFunction::set_command(std::uint16_t v) {
    poke(cfg::kCommand, 2, v & (cfg::kCmdIo | cfg::kCmdMem));
}

void PciFunction::set_multifunction() {
    poke(cfg::kHeaderType, 1, config_read(cfg::kHeaderType, 1) | 0x80);
}

const PciFunction::Bar* PciFunction::bar_for(Aperture a) const {
    // The first BAR of a kind answers for that kind, so a kind should be added once at most.
    for (const Bar& b : bars_)
        if (b.kind == a) return &b;
    return nullptr;
}

bool PciFunction::has_aperture(Aperture a) const {
    return bar_for(a) != nullptr;
}

bool PciFunction::aperture_range(Aperture a, std::uint32_t* base, std::uint32_t* size) const {
    Range& r = ranges_[static_cast<std::size_t>(a)];
    const std::uint64_t g = generation_.load(std::memory_order_relaxed);
    // A fresh Range holds generation UINT64_MAX, so its first lookup decodes. A missing or
    // unassigned aperture is remembered too.
    if (r.generation != g) {
        r.present = decode_range(a, &r.base, &r.size);
        r.generation = g;
    }
    if (!r.present) return false;
    *base = r.base;
    *size = r.size;
    return true;
}

bool PciFunction::decode_range(Aperture a, std::uint32_t* base, std::uint32_t* size) const {
    const Bar* b = bar_for(a);
    if (b == nullptr) return false;
    std::uint32_t v = dword(b->reg);
    // Strips the flag bits: an I/O BAR holding C001h gives C000h. The ROM enable bit is left to
    // the callers.
    std::uint32_t addr = b->reg == cfg::kRomBar ? v & 0xFFFFF800u
                         : b->io                ? v & 0xFFFCu
                                                : v & 0xFFFFFFF0u;
    // An unassigned BAR claims nothing: low memory belongs to the host's RAM, low ports to the
    // chipset.
    if (addr == 0) return false;
    *base = addr;
    *size = b->size;
    return true;
}

bool PciFunction::decode_memory(std::uint32_t phys, Decode* d) const {
    std::uint16_t cmd = command();
    if ((cmd & cfg::kCmdMem) == 0) return false;
    for (const Bar& b : bars_) {
        if (b.io) continue;
        if (b.reg == cfg::kRomBar && (dword(b.reg) & cfg::kRomEnable) == 0) continue;
        std::uint32_t base = 0;
        std::uint32_t size = 0;
        if (!aperture_range(b.kind, &base, &size)) continue;
        // Unsigned subtraction makes one test enough: against base D0000000h, address CFFFFFFFh
        // wraps to FFFFFFFFh and fails, and no base + size sum can overflow.
        if (phys - base < size) {
            d->kind = b.kind;
            d->offset = phys - base;
            return true;
        }
    }
    return false;
}

bool PciFunction::decode_io(std::uint16_t port, Decode* d) const {
    if ((command() & cfg::kCmdIo) == 0) return false;
    for (const Bar& b : bars_) {
        if (!b.io) continue;
        std::uint32_t base = 0;
        std::uint32_t size = 0;
        if (!aperture_range(b.kind, &base, &size)) continue;
        if (static_cast<std::uint32_t>(port) - base < size) {
            d->kind = b.kind;
            d->offset = port - base;
            return true;
        }
    }
    return false;
}

// These tests have to mirror those of decode_memory and decode_io, or the table and the direct
// answer would differ. A route points at this function and must not outlive it.
void PciFunction::append_routes(bool io, std::vector<Route>* out) {
    if ((command() & (io ? cfg::kCmdIo : cfg::kCmdMem)) == 0) return;
    for (const Bar& b : bars_) {
        if (b.io != io) continue;
        if (!io && b.reg == cfg::kRomBar && (dword(b.reg) & cfg::kRomEnable) == 0) continue;
        std::uint32_t base = 0;
        std::uint32_t size = 0;
        if (!aperture_range(b.kind, &base, &size)) continue;
        out->push_back({this, b.kind, base, size});
    }
}

std::uint32_t PciFunction::aperture_read(Aperture, std::uint32_t, unsigned width) {
    return ones(width);
}

void PciFunction::aperture_write(Aperture, std::uint32_t, unsigned, std::uint32_t) {}

}  // namespace sim
