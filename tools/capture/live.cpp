// The live capture: the display adapters of the machine behind the platform seam, read the way a
// save reads them. Every configuration word and register changed on the way (the command
// register's decode bits, the ROM BAR's enable bit, the PROM access of an NV adapter) is put back
// and read back again, so that the capture can say truthfully that it changed nothing.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "capture/capture.h"
#include "platform/platform.h"

namespace capture {

namespace {

constexpr std::uint32_t kAtiStrap = 0xE4;     // ROM-type strap in bits 23-20
constexpr std::uint32_t kAtiChipId = 0xE0;    // private id in bits 19-16
constexpr std::uint32_t kNvStrap = 0x101000;  // bits 29-30 set: a serial EEPROM
constexpr std::uint32_t kNvHostClock = 0xC040;
constexpr std::uint32_t kNvPromAccess = 0x1850;  // 0 opens the PROM window
constexpr std::uint32_t kNvPromWindow = 0x300000;
constexpr std::uint32_t kMaxRom = 128u << 10;
constexpr std::uint32_t kAtiRegWindow = 64u << 10;

std::uint8_t devfn(const Function& f) {
    return static_cast<std::uint8_t>(f.device << 3 | f.function);
}

std::uint32_t cfg32(const Function& f, unsigned reg) {
    std::uint32_t v = 0xFFFFFFFF;
    plat::pcibios_read32(static_cast<std::uint8_t>(f.bus), devfn(f), static_cast<std::uint8_t>(reg),
                         &v);
    return v;
}

void set_cfg32(const Function& f, unsigned reg, std::uint32_t v) {
    plat::pcibios_write32(static_cast<std::uint8_t>(f.bus), devfn(f),
                          static_cast<std::uint8_t>(reg), v);
}

// A part in a window larger than itself answers again in the upper half; the image is what a save
// of the part gives, so the repeats are dropped.
std::vector<std::uint8_t> without_mirrors(std::vector<std::uint8_t> b) {
    while (b.size() > (32u << 10) && (b.size() & 1) == 0 &&
           std::equal(b.begin(), b.begin() + static_cast<long>(b.size() / 2),
                      b.begin() + static_cast<long>(b.size() / 2)))
        b.resize(b.size() / 2);
    return b;
}

std::string bdf(const Function& f) {
    char b[16];
    std::snprintf(b, sizeof b, "%02x:%02x.%x", f.bus, f.device, f.function);
    return b;
}

// The configuration words the capture may change, as they were before it.
struct Saved {
    std::uint32_t command_status;
    std::uint32_t rom_bar;
};

void capture_ati(const Function& f, const std::vector<std::uint32_t>& registers, AdapterExtra* x,
                 std::vector<std::uint8_t>* image, std::vector<std::string>* warnings,
                 std::vector<std::string>* unrestored) {
    const std::uint32_t regs = cfg32(f, 0x18) & ~15u;
    if (regs != 0) {
        plat::Window w = plat::map_physical(regs, kAtiRegWindow);
        if (w.valid()) {
            x->strap = static_cast<int>(plat::read32(w, kAtiStrap) >> 20 & 0xF);
            x->private_id = static_cast<int>(plat::read32(w, kAtiChipId) >> 16 & 0xF);
            for (std::uint32_t r : registers)
                if (r < kAtiRegWindow) x->registers.emplace_back(r, plat::read32(w, r));
            plat::unmap_physical(w);
        } else {
            warnings->push_back(bdf(f) +
                                ": the register aperture cannot be mapped; strap and "
                                "private id not captured");
        }
    }
    const std::uint32_t rom = cfg32(f, 0x30);
    const std::uint32_t fb = cfg32(f, 0x10);
    auto read_rom = [&](std::uint32_t base) {
        plat::Window w = base ? plat::map_physical(base, kMaxRom) : plat::Window{};
        if (!w.valid()) return false;
        image->resize(kMaxRom);
        for (std::uint32_t i = 0; i < kMaxRom; ++i) (*image)[i] = plat::read8(w, i);
        plat::unmap_physical(w);
        return (*image)[0] == 0x55 && (*image)[1] == 0xAA;
    };
    // A ROM BAR without an address is never enabled: it would decode over low memory.
    bool found = false;
    if ((rom & 0xFFFFF800u) != 0) {
        set_cfg32(f, 0x30, (rom & 0xFFFFF800u) | 1);
        found = read_rom(rom & 0xFFFFF800u);
        set_cfg32(f, 0x30, rom);
    }
    if (!found && (fb & ~15u) != 0) {
        // The ROM does not answer at its own address (firmware often leaves it without one):
        // decode it where the frame buffer is, with the frame buffer parked out of the way, the
        // way the program itself reaches it.
        set_cfg32(f, 0x10, 0x80000000u);
        set_cfg32(f, 0x30, (fb & 0xFFFFF800u) | 1);
        read_rom(fb & 0xFFFFF800u);
        set_cfg32(f, 0x30, rom);
        set_cfg32(f, 0x10, fb);
    }
    if (cfg32(f, 0x10) != fb) unrestored->push_back(bdf(f) + " BAR 10h");
    if (image->size() < 2 || (*image)[0] != 0x55 || (*image)[1] != 0xAA)
        warnings->push_back(bdf(f) +
                            ": no ROM signature (55h AAh) in the ROM window; the bytes "
                            "are captured as read");
}

void capture_nv(const Function& f, AdapterExtra* x, std::vector<std::uint8_t>* image,
                std::vector<std::string>* warnings, std::vector<std::string>* unrestored) {
    const std::uint32_t regs = cfg32(f, 0x10) & ~15u;
    plat::Window w = regs ? plat::map_physical(regs, 16u << 20) : plat::Window{};
    if (!w.valid()) {
        warnings->push_back(bdf(f) +
                            ": the register aperture cannot be mapped; nothing of the "
                            "EEPROM captured");
        return;
    }
    x->strap_serial = (plat::read32(w, kNvStrap) & 0x60000000u) != 0 ? 1 : 0;
    x->host_clock = plat::read32(w, kNvHostClock);
    const std::uint32_t access = plat::read32(w, kNvPromAccess);
    plat::write32(w, kNvPromAccess, 0);
    if (plat::read32(w, kNvPromAccess) != 0) {
        warnings->push_back(bdf(f) + ": the PROM access does not open; EEPROM not captured");
    } else {
        image->resize(kMaxRom);
        for (std::uint32_t i = 0; i < kMaxRom; ++i) (*image)[i] = plat::read8(w, kNvPromWindow + i);
    }
    plat::write32(w, kNvPromAccess, access);
    if (plat::read32(w, kNvPromAccess) != access) unrestored->push_back(bdf(f) + " register 1850h");
    plat::unmap_physical(w);
}

}  // namespace

std::vector<std::uint32_t> family_registers(std::uint16_t device_id, const ASICINFO* families,
                                            unsigned n) {
    std::vector<std::uint32_t> out;
    auto add = [&](std::uint32_t r) {
        r &= ~3u;
        if (r == kAtiStrap || r == kAtiChipId) return;
        if (std::find(out.begin(), out.end(), r) == out.end()) out.push_back(r);
    };
    for (unsigned i = 0; families != nullptr && i < n; ++i) {
        const ASICINFO& a = families[i];
        if ((device_id & a.idmask) != a.id) continue;
        if (a.flreg != 0xFFFF) add(a.flreg);
        // The counts come from a file: bound them by the arrays they index.
        for (unsigned k = 0; k < a.ninit && k < std::size(a.initreg); ++k) add(a.initreg[k]);
        for (unsigned k = 0; k < a.nend && k < std::size(a.endreg); ++k) add(a.endreg[k]);
        for (unsigned k = 0; k < a.nenable && k < std::size(a.enreg); ++k) add(a.enreg[k]);
        for (unsigned k = 0; k < a.ndisable && k < std::size(a.disreg); ++k) add(a.disreg[k]);
    }
    return out;
}

bool capture_live(LiveCapture* out, std::string* error) {
    out->functions.clear();
    for (unsigned bus = 0; bus < 256; ++bus)
        for (unsigned dev = 0; dev < 32; ++dev)
            for (unsigned fn = 0; fn < 8; ++fn) {
                Function f;
                f.bus = bus;
                f.device = dev;
                f.function = fn;
                const std::uint32_t id = cfg32(f, 0);
                if ((id & 0xFFFF) == 0xFFFF || (id & 0xFFFF) == 0) {
                    if (fn == 0) break;
                    continue;
                }
                f.config.resize(256);
                for (unsigned r = 0; r < 256; r += 4) {
                    const std::uint32_t v = cfg32(f, r);
                    for (unsigned i = 0; i < 4; ++i)
                        f.config[r + i] = static_cast<std::uint8_t>(v >> (8 * i));
                }
                const bool multi = (f.config[0x0E] & 0x80) != 0;
                out->functions.push_back(std::move(f));
                if (fn == 0 && !multi) break;
            }
    if (out->functions.empty()) {
        *error = "no PCI function answers";
        return false;
    }
    // Windows are reached through pointers, which the platform hands out only while allowed.
    plat::enable_pointer_access();
    out->extras.assign(out->functions.size(), AdapterExtra{});
    out->images.assign(out->functions.size(), {});
    for (std::size_t k = 0; k < out->functions.size(); ++k) {
        const Function& f = out->functions[k];
        const std::string type = type_of(f);
        if (type == "pci") continue;
        const Saved saved{cfg32(f, 0x04), cfg32(f, 0x30)};
        // Decoding on for the moment: a second adapter that is not the boot display is often
        // left with memory decoding off by the firmware.
        set_cfg32(f, 0x04, (saved.command_status & 0xFFFF) | 0x0002);
        std::vector<std::uint8_t> image;
        if (type == "ati")
            capture_ati(
                f, family_registers(capture::identify(f).device_id, out->families, out->nfamilies),
                &out->extras[k], &image, &out->warnings, &out->unrestored);
        else
            capture_nv(f, &out->extras[k], &image, &out->warnings, &out->unrestored);
        set_cfg32(f, 0x04, saved.command_status & 0xFFFF);
        if ((cfg32(f, 0x04) & 0xFFFF) != (saved.command_status & 0xFFFF))
            out->unrestored.push_back(bdf(f) + " command register");
        if (cfg32(f, 0x30) != saved.rom_bar) out->unrestored.push_back(bdf(f) + " ROM BAR");
        out->images[k] = without_mirrors(std::move(image));
        out->extras[k].image_size = static_cast<std::uint32_t>(out->images[k].size());
    }
    plat::disable_pointer_access();
    return true;
}

}  // namespace capture
