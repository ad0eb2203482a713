// The live capture: the display adapters of the machine behind the platform seam, read the way a
// save reads them. Every configuration word and register changed on the way (the command
// register's decode bits, the ROM BAR's enable bit, the PROM access of an NV adapter) is put back
// and read back again, so that the capture can say truthfully that it changed nothing.
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ati/aticmd.h"
#include "ati/aticmd_sf.h"
#include "ati/rom.h"
#include "capture/capture.h"
#include "nv/eeprom.h"
#include "nv/nv_pci.h"
#include "platform/platform.h"
#include "sim/parts.h"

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

// Adapter registers the capture may change (identification goes through the write gate and the
// serial-ROM controller), as they were before it. Each is written back only where it differs, and
// read back, so that what did not come back is named.
class RegisterSave {
  public:
    explicit RegisterSave(plat::Window w) : w_(w) {}
    void keep(std::uint32_t off) {
        off &= ~3u;
        for (const auto& s : saved_)
            if (s.first == off) return;
        saved_.emplace_back(off, plat::read32(w_, off));
    }
    void restore(const std::string& who, std::vector<std::string>* unrestored) const {
        for (const auto& [off, v] : saved_) {
            if (plat::read32(w_, off) != v) plat::write32(w_, off, v);
            if (plat::read32(w_, off) != v) {
                char b[32];
                std::snprintf(b, sizeof b, " register %Xh", static_cast<unsigned>(off));
                unrestored->push_back(who + b);
            }
        }
    }

  private:
    plat::Window w_;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> saved_;
};

constexpr std::uint32_t kSepromCntl1 = 0x1C0;
constexpr std::uint32_t kSepromCntl2 = 0x1C4;
constexpr std::uint32_t kSepromStatusMode = 0x09000010;  // window byte n: byte n of the reply
constexpr std::uint32_t kAtiWriteGate = 0x30;
constexpr std::uint32_t kNvSerialControl = 0x1204;
constexpr unsigned kReplyBytes = 8;

// The simulator's model of a part, found by what the part answers to the identification it is
// known by (the first of its row): `reply(op)` gives the bytes a part shifts out after opcode
// `op` (dummy or address bytes included). First match in the table.
template <typename Reply>
const sim::PartInfo* serial_model(Reply reply) {
    for (const sim::PartInfo& p : sim::all_parts()) {
        const sim::IdCommand& id = p.ids.list[0];
        if (p.bus != sim::PartBus::kSerial || p.size == 0 || id.opcode == 0) continue;
        const std::array<std::uint8_t, kReplyBytes> r = reply(id.opcode);
        if (id.dummies + 1u < kReplyBytes && r[id.dummies] == p.mfr && r[id.dummies + 1] == p.dev)
            return &p;
    }
    return nullptr;
}

const sim::PartInfo* parallel_model(WORD id) {
    for (const sim::PartInfo& p : sim::all_parts())
        if (p.bus == sim::PartBus::kParallel && p.size != 0 && p.mfr == (id & 0xFF) &&
            p.dev == (id >> 8))
            return &p;
    return nullptr;
}

// What an identification that found no model says of the part: the configured name of the
// identification word, else the word itself.
std::string parallel_name(WORD id) {
    char b[48];
    if (const char* name = RomType(id))
        std::snprintf(b, sizeof b, "%.15s (ID %04Xh)", name, static_cast<unsigned>(id));
    else
        std::snprintf(b, sizeof b, "ID %04Xh", static_cast<unsigned>(id));
    return b;
}

// The family whose write-enable sequence opens this adapter's ROM writes; with none in
// hvburn.cfg the empty record, whose enable is the controller's own gate (bit 7 of 30h).
ASICINFO write_family(std::uint16_t device_id, const ASICINFO* families, unsigned n) {
    for (unsigned i = 0; families != nullptr && i < n; ++i) {
        const ASICINFO& a = families[i];
        char ref[sizeof a.ref + 1] = {};
        std::memcpy(ref, a.ref, sizeof a.ref);
        if ((device_id & a.idmask) == a.id && strcasecmp(ref, "asic") == 0) return a;
    }
    return ASICINFO{};
}

// A parallel part by the program's own JEDEC identification, with the wiring it answered
// through: inverted on the R200 boards the listing takes as inverted, else direct, then remapped.
void identify_parallel(const Function& f, int private_id, plat::Window reg, plat::Window rom,
                       ASICINFO family, AdapterExtra* x) {
    const std::uint16_t did = identify(f).device_id;
    const bool inverted = did == 0x514C && private_id == 0;
    RomWriteEnable(reg, &family);
    RomRemap(0);
    WORD id = inverted ? RomID_invert(rom) : RomID(rom);
    const WORD direct = id;
    const char* wiring = inverted ? "inverted" : "direct";
    if (parallel_model(id) == nullptr && !inverted) {
        RomRemap(1);
        id = RomID(rom);
        wiring = "remapped";
        RomRemap(0);
    }
    RomWriteDisable(reg, &family);
    if (const sim::PartInfo* p = parallel_model(id)) {
        x->part = std::string(p->name);
        x->wiring = wiring;
    } else if (RomType(direct) != nullptr) {
        x->part = parallel_name(direct);
    } else if (RomType(id) != nullptr) {
        x->part = parallel_name(id);
    }
}

// A serial part: the program's identification first (it also waits for a busy part), then the
// replies to each model's identification opcode read the way that identification reads them.
void identify_serial(plat::Window reg, plat::Window rom, AdapterExtra* x,
                     std::vector<std::string>* warnings, const std::string& who) {
    if (SFIdentify(reg, rom) < 0) {
        warnings->push_back(who + ": the serial part stays busy; not identified");
        return;
    }
    const DWORD saved = plat::read32(reg, kSepromCntl2);
    auto reply = [&](std::uint8_t op) {
        std::array<std::uint8_t, kReplyBytes> r{};
        plat::write32(reg, kSepromCntl1, kSepromStatusMode);
        plat::write32(reg, kSepromCntl2, (saved & 0xFFFF) | static_cast<DWORD>(op) << 16);
        for (unsigned i = 0; i < kReplyBytes; ++i) r[i] = plat::read8(rom, i);
        return r;
    };
    const sim::PartInfo* p = serial_model(reply);
    if (p != nullptr) {
        x->part = std::string(p->name);
    } else {
        // No model answers so: the part is named by its replies, where it gives any.
        const std::array<std::uint8_t, kReplyBytes> r15 = reply(0x15), rab = reply(0xAB),
                                                    r90 = reply(0x90);
        if ((r15[0] & r15[1] & rab[3] & rab[4] & r90[3] & r90[4]) != 0xFF) {
            char b[64];
            std::snprintf(b, sizeof b, "answering 15h: %02X %02X, ABh: %02X %02X, 90h: %02X %02X",
                          r15[0], r15[1], rab[3], rab[4], r90[3], r90[4]);
            x->part = b;
        }
    }
    plat::write32(reg, kSepromCntl2, saved);
}

void capture_ati(const Function& f, const LiveCapture& in, AdapterExtra* x,
                 std::vector<std::uint8_t>* image, std::vector<std::string>* warnings,
                 std::vector<std::string>* unrestored) {
    const std::string who = bdf(f);
    const std::uint16_t did = identify(f).device_id;
    const std::vector<std::uint32_t> registers = family_registers(did, in.families, in.nfamilies);
    const ASICINFO family = write_family(did, in.families, in.nfamilies);
    const std::uint32_t regs = cfg32(f, 0x18) & ~15u;
    plat::Window reg;
    if (regs != 0) {
        reg = plat::map_physical(regs, kAtiRegWindow);
        if (reg.valid()) {
            x->strap = static_cast<int>(plat::read32(reg, kAtiStrap) >> 20 & 0xF);
            x->private_id = static_cast<int>(plat::read32(reg, kAtiChipId) >> 16 & 0xF);
            for (std::uint32_t r : registers)
                if (r < kAtiRegWindow) x->registers.emplace_back(r, plat::read32(reg, r));
        } else {
            warnings->push_back(who +
                                ": the register aperture cannot be mapped; strap and "
                                "private id not captured");
        }
    }
    RegisterSave save(reg);
    if (reg.valid()) {
        for (std::uint32_t r : {kAtiWriteGate, kSepromCntl1, kSepromCntl2}) save.keep(r);
        for (std::uint32_t r : registers)
            if (r < kAtiRegWindow) save.keep(r);
    }
    // Identification needs the strap to say which kind of part is there, and the register window
    // to reach the write gate or the serial-ROM controller.
    const bool ident = in.identify && reg.valid() && x->strap >= 0;
    bool tried = false;
    const std::uint32_t rom = cfg32(f, 0x30);
    const std::uint32_t fb = cfg32(f, 0x10);
    // The ROM BAR's size by the usual probe, with its decoding off meanwhile; a size the machine
    // reported (which for the boot display may be the firmware's shadow copy) is not taken.
    set_cfg32(f, 0x30, 0xFFFFF800u);
    const std::uint32_t mask = cfg32(f, 0x30) & 0xFFFFF800u;
    set_cfg32(f, 0x30, rom);
    if (mask != 0) x->bar_sizes[0x30] = ~mask + 1;
    // Past the ROM BAR's size the window reaches whatever decodes next (often the adapter's own
    // registers): the ROM is read no further than its BAR reaches, where that is known.
    const auto rom_size = x->bar_sizes.find(0x30);
    const std::uint32_t rom_len =
        rom_size != x->bar_sizes.end() && rom_size->second != 0 && rom_size->second < kMaxRom
            ? rom_size->second
            : kMaxRom;
    auto read_rom = [&](std::uint32_t base, bool last) {
        plat::Window w = base ? plat::map_physical(base, kMaxRom) : plat::Window{};
        if (!w.valid()) return false;
        image->resize(rom_len);
        for (std::uint32_t i = 0; i < rom_len; ++i) (*image)[i] = plat::read8(w, i);
        const bool signature = (*image)[0] == 0x55 && (*image)[1] == 0xAA;
        // The part is identified where the ROM was found, after its bytes are read; a blank
        // part shows no signature anywhere and is identified in the last window tried.
        if (ident && !tried && (signature || last)) {
            tried = true;
            if (StrapIsParallel(x->strap))
                identify_parallel(f, x->private_id, reg, w, family, x);
            else
                identify_serial(reg, w, x, warnings, who);
        }
        plat::unmap_physical(w);
        return signature;
    };
    // A ROM BAR without an address is never enabled: it would decode over low memory.
    bool found = false;
    std::vector<std::uint8_t> image_at_bar;  // what the BAR's own address showed, if it mapped
    if ((rom & 0xFFFFF800u) != 0) {
        set_cfg32(f, 0x30, (rom & 0xFFFFF800u) | 1);
        found = read_rom(rom & 0xFFFFF800u, (fb & ~15u) == 0);
        set_cfg32(f, 0x30, rom);
        if (found) x->rom_at_bar = 1;
        image_at_bar = *image;
    }
    if (!found && (fb & ~15u) != 0) {
        // The ROM does not answer at its own address (firmware often leaves it without one):
        // decode it where the frame buffer is, with the frame buffer parked out of the way, the
        // way the program itself reaches it.
        set_cfg32(f, 0x10, 0x80000000u);
        set_cfg32(f, 0x30, (fb & 0xFFFFF800u) | 1);
        const bool moved = read_rom(fb & 0xFFFFF800u, true);
        // A ROM that answers here but not at its own address (and is not blank) is one the host
        // bridge does not reach there: the copy must not answer there either, or the program
        // would not move it on the copy as it does on the board.
        if (moved && (rom & 0xFFFFF800u) != 0 && !image_at_bar.empty()) x->rom_at_bar = 0;
        set_cfg32(f, 0x30, rom);
        set_cfg32(f, 0x10, fb);
    }
    if (reg.valid()) {
        save.restore(who, unrestored);
        plat::unmap_physical(reg);
    }
    if (cfg32(f, 0x10) != fb) unrestored->push_back(who + " BAR 10h");
    if (image->size() < 2 || (*image)[0] != 0x55 || (*image)[1] != 0xAA)
        warnings->push_back(who +
                            ": no ROM signature (55h AAh) in the ROM window; the bytes "
                            "are captured as read");
}

// The NV engine's model name of each part it identifies.
struct NvModel {
    TX_EEPROM_ID id;
    const char* model;
};
constexpr NvModel kNvModels[] = {
    {EEPROM_ID_SST_29EE512, "sst29ee512"},
    {EEPROM_ID_SST_29LE_VE512, "sst29le512"},
    {EEPROM_ID_SST_29EE010, "sst29ee010"},
    {EEPROM_ID_SST_29LE_VE010, "sst29le010"},
    {EEPROM_ID_SST_39VF512, "sst39vf512"},
    {EEPROM_ID_SST_39VF010, "sst39vf010"},
    {EEPROM_ID_SST_25VF512, "sst25vf512"},
    {EEPROM_ID_SST_45LF010, "sst45lf010"},
    {EEPROM_ID_SST_39SF010, "sst39sf010"},
    {EEPROM_ID_WINBOND_W29C011A_W29EE011, "w29c011a"},
    {EEPROM_ID_WINBOND_W39L010P, "w39l010"},
    {EEPROM_ID_PMC_PM39LV010R, "pm39lv010"},
    {EEPROM_ID_PMC_PM25LV512, "pm25lv512"},
    {EEPROM_ID_PMC_PM25LV010, "pm25lv010"},
    {EEPROM_ID_TENX_ICE25P05, "ice25p05"},
    {EEPROM_ID_ST_M25P05, "m25p05"},
    {EEPROM_ID_ST_M25P10, "m25p10"},
    {EEPROM_ID_AMIC_A290011, "a290011"},
    {EEPROM_ID_ATMEL_29C512, "at29c512"},
    {EEPROM_ID_ATMEL_29LV512, "at29lv512"},
    {EEPROM_ID_ATMEL_49F512, "at49f512"},
    {EEPROM_ID_ATMEL_49F001, "at49f001"},
    {EEPROM_ID_ATMEL_49F001T, "at49f001t"},
    {EEPROM_ID_ATMEL_49F010, "at49f010"},
    {EEPROM_ID_ATMEL_AT25F512, "at25f512"},
    {EEPROM_ID_ATMEL_AT25F1024, "at25f1024"},
    {EEPROM_ID_AMD_29LV010, "am29lv010"},
    // The identifiers follow the codes (EDh top boot, 6Dh bottom boot), whatever the texts the
    // engine prints for the two say.
    {EEPROM_ID_AMD_29LV001T, "am29lv001bt"},
    {EEPROM_ID_AMD_29LV001B, "am29lv001bb"},
};

// The NV engine's identification, by the method the strap names. Its report of the codes goes to
// standard error with the capture's other diagnostics.
void identify_nv(plat::Window w, bool serial, AdapterExtra* x) {
    const plat::Window base = nv_base, base_char = nv_base_char;
    const BYTE flag = chip_flag;
    nv_base = w;
    nv_base_char = w;
    chip_flag = serial ? 1 : 0;
    TX_EEPROM_ID id = EEPROM_ID_unknown;
    std::fflush(stdout);
    const int out = dup(1);
    if (out >= 0) dup2(2, 1);
    const TX_NVBOOL r = checkFOR_EEPROM(0, &id);
    std::fflush(stdout);
    if (out >= 0) {
        dup2(out, 1);
        close(out);
    }
    nv_base = base;
    nv_base_char = base_char;
    chip_flag = flag;
    if (r != NVBOOL_True) return;
    for (const NvModel& m : kNvModels) {
        const sim::PartInfo* p = sim::find_part(m.model);
        if (m.id == id && p != nullptr && (p->bus == sim::PartBus::kSerial) == serial)
            x->part = m.model;
    }
}

void capture_nv(const Function& f, const LiveCapture& in, AdapterExtra* x,
                std::vector<std::uint8_t>* image, std::vector<std::string>* warnings,
                std::vector<std::string>* unrestored) {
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
    RegisterSave save(w);
    save.keep(kNvSerialControl);
    plat::write32(w, kNvPromAccess, 0);
    if (plat::read32(w, kNvPromAccess) != 0) {
        warnings->push_back(bdf(f) + ": the PROM access does not open; EEPROM not captured");
    } else {
        image->resize(kMaxRom);
        for (std::uint32_t i = 0; i < kMaxRom; ++i) (*image)[i] = plat::read8(w, kNvPromWindow + i);
        if (in.identify) identify_nv(w, x->strap_serial == 1, x);
    }
    save.restore(bdf(f), unrestored);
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
        if (out->bar_size)
            for (unsigned reg : {0x10u, 0x14u, 0x18u})
                if (const std::uint32_t n = out->bar_size(f, reg))
                    out->extras[k].bar_sizes[reg] = n;
        const Saved saved{cfg32(f, 0x04), cfg32(f, 0x30)};
        // Decoding on for the moment: a second adapter that is not the boot display is often
        // left with memory decoding off by the firmware.
        set_cfg32(f, 0x04, (saved.command_status & 0xFFFF) | 0x0002);
        std::vector<std::uint8_t> image;
        if (type == "ati")
            capture_ati(f, *out, &out->extras[k], &image, &out->warnings, &out->unrestored);
        else
            capture_nv(f, *out, &out->extras[k], &image, &out->warnings, &out->unrestored);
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
