// From configuration spaces to a machine file. Only what the simulator models is written: the
// display functions with their identity, link, command register and BARs, and the host bridge,
// which the program must find where it is on the real machine (it is what "adapter 0" names when
// no adapter was found).
#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "ati/aticmd.h"
#include "capture/capture.h"
#include "safefile/safefile.h"
#include "sim/machine.h"
#include "sim/parts.h"

namespace capture {

namespace {

std::uint32_t dword(const Function& f, unsigned reg) {
    std::uint32_t v = 0;
    for (unsigned i = 0; i < 4; ++i)
        if (reg + i < f.config.size())
            v |= static_cast<std::uint32_t>(f.config[reg + i]) << (8 * i);
    return v;
}

std::uint16_t word(const Function& f, unsigned reg) {
    return static_cast<std::uint16_t>(dword(f, reg) & 0xFFFF);
}

// The link the adapter sits on, from its capability list. The walk is bounded: a list that
// loops or points outside the header ends there, as it does for the program's own walk.
// The other capabilities are kept in their order, as the simulator places them before the link's.
const char* link_of(const Function& f, std::vector<std::uint8_t>* others = nullptr) {
    const char* link = "pci";
    if ((word(f, 0x06) & 0x10) == 0) return link;
    unsigned at = f.config[0x34] & 0xFC;
    bool seen[64] = {};
    while (at >= 0x40 && at < 0x100 && !seen[at / 4]) {
        seen[at / 4] = true;
        const std::uint8_t id = f.config[at];
        if (id == 0x02 && link == std::string("pci"))
            link = "agp";
        else if (id == 0x10 && link == std::string("pci"))
            link = "pcie";
        else if (others != nullptr && id != 0 && others->size() < 8)
            others->push_back(id);
        at = f.config[at + 1] & 0xFC;
    }
    return link;
}

__attribute__((format(printf, 2, 3))) void add(std::string& out, const char* fmt, ...) {
    char b[96];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(b, sizeof b, fmt, ap);
    va_end(ap);
    out += b;
}

// The largest natural alignment of a fixed base, so that the loader's alignment check holds for
// an aperture whose real size the dump does not tell.
std::uint32_t alignment_of(std::uint32_t base, std::uint32_t cap) {
    std::uint32_t a = base & (~base + 1);
    return a == 0 || a > cap ? cap : a;
}

std::string bdf(const Function& f) {
    char b[16];
    std::snprintf(b, sizeof b, "%02x:%02x.%x", f.bus, f.device, f.function);
    return b;
}

// The BARs of `f` as the apertures the simulator gives its type.
void write_bars(std::string& out, const Function& f, const std::string& type, const AdapterExtra& x,
                std::vector<std::string>* warnings) {
    std::string bars, sizes;
    for (const sim::ApertureDef& d : sim::machine_apertures(type)) {
        const std::uint32_t raw = dword(f, d.reg);
        // A BAR of the other space than the aperture expects is not this aperture.
        if (d.reg != 0x30 && ((raw & 1) != 0) != d.io) continue;
        const std::uint32_t base = d.reg == 0x30 ? raw & 0xFFFFF800u
                                   : d.io        ? raw & ~3u
                                                 : raw & ~15u;
        // An I/O base past FFFFh is no port of a PC (the bits above decode nothing there): the copy
        // leaves that aperture to the simulated firmware, as it does an unassigned one.
        if (base == 0 || (d.io && base > 0xFFFF)) continue;
        // The size the machine reported, else the largest the base's alignment allows.
        const auto known = x.bar_sizes.find(d.reg);
        const std::uint32_t a = known != x.bar_sizes.end() && known->second != 0
                                    ? known->second
                                    : alignment_of(base, d.default_size);
        // An aperture the simulated adapter cannot have (a register block smaller than its
        // registers, an I/O range past 256 ports) is left to the simulated firmware too.
        if (a < d.min_size || (d.io && a > sim::kMaxIoAperture)) {
            char w[160];
            std::snprintf(w, sizeof w,
                          ": BAR %02Xh (%s at 0x%X) spans 0x%X bytes, which the copy's %s "
                          "aperture cannot; the copy leaves it unassigned",
                          d.reg, d.io ? "ports" : "memory", base, a, d.name);
            warnings->push_back(bdf(f) + w);
            continue;
        }
        char b[64];
        std::snprintf(b, sizeof b, "%s%s = 0x%X", bars.empty() ? "" : ", ", d.name, base);
        bars += b;
        if (a != d.default_size) {
            std::snprintf(b, sizeof b, "%s%s = 0x%X", sizes.empty() ? "" : ", ", d.name, a);
            sizes += b;
        }
    }
    if (!bars.empty()) out += "bars = { " + bars + " }\n";
    if (!sizes.empty()) out += "bar_sizes = { " + sizes + " }\n";
}

}  // namespace

Identity identify(const Function& f) {
    Identity id{};
    id.vendor_id = word(f, 0x00);
    id.device_id = word(f, 0x02);
    id.command = word(f, 0x04);
    id.revision = f.config[0x08];
    id.class_code = dword(f, 0x08) >> 8;
    id.subsystem_vendor_id = word(f, 0x2C);
    id.subsystem_id = word(f, 0x2E);
    id.link = link_of(f);
    for (unsigned i = 0; i < 6; ++i) id.bar[i] = dword(f, 0x10 + 4 * i);
    id.rom_bar = dword(f, 0x30);
    return id;
}

bool is_display(const Function& f) {
    return f.config.size() >= 0x40 && f.config[0x0B] == 0x03;
}

const char* type_of(const Function& f) {
    const std::uint16_t v = word(f, 0x00);
    if (is_display(f) && v == 0x1002) return "ati";
    if (is_display(f) && v == 0x10DE) return "nv";
    return "pci";
}

std::string machine_text(const std::vector<Function>& fns, const std::vector<AdapterExtra>& extras,
                         std::vector<std::string>* warnings) {
    std::string out = "# hvburn-sim machine captured by hvburn-capture\n";
    for (std::size_t k = 0; k < fns.size(); ++k) {
        const Function& f = fns[k];
        const bool host_bridge = f.bus == 0 && f.device == 0 && f.function == 0;
        if (!is_display(f) && !host_bridge) continue;
        const Identity id = identify(f);
        const std::string type = type_of(f);
        const AdapterExtra none;
        const AdapterExtra& x = k < extras.size() ? extras[k] : none;
        out += "\n[[device]]\n";
        out += "type = \"" + type + "\"\n";
        add(out, "bus = %u\n", static_cast<unsigned>(f.bus));
        add(out, "device = %u\n", static_cast<unsigned>(f.device));
        if (f.function) add(out, "function = %u\n", static_cast<unsigned>(f.function));
        if (type == "pci") add(out, "vendor_id = 0x%04X\n", static_cast<unsigned>(id.vendor_id));
        add(out, "device_id = 0x%04X\n", static_cast<unsigned>(id.device_id));
        add(out, "subsystem_vendor_id = 0x%04X\n", static_cast<unsigned>(id.subsystem_vendor_id));
        add(out, "subsystem_id = 0x%04X\n", static_cast<unsigned>(id.subsystem_id));
        add(out, "revision = 0x%02X\n", static_cast<unsigned>(id.revision));
        add(out, "class = 0x%06X\n", static_cast<unsigned>(id.class_code));
        out += std::string("link = \"") + id.link + "\"\n";
        add(out, "command = 0x%04X\n", static_cast<unsigned>(id.command));
        std::vector<std::uint8_t> others;
        link_of(f, &others);
        if (!others.empty()) {
            out += "capabilities = [";
            for (std::size_t i = 0; i < others.size(); ++i)
                add(out, "%s0x%02X", i ? ", " : " ", static_cast<unsigned>(others[i]));
            out += " ]\n";
        }
        write_bars(out, f, type, x, warnings);
        if (type == "ati") {
            if (x.rom_at_bar == 0) out += "rom_at_power_on = false\n";
            if (x.strap >= 0)
                add(out, "strap = %u\n", static_cast<unsigned>(x.strap));
            else if (!x.image.empty())
                // Strap 0 says "No ROM": the copy would not be the same board.
                warnings->push_back(bdf(f) +
                                    ": the ROM-type strap is not known; the copy takes 0 (No "
                                    "ROM); give it with --strap");
            if (x.private_id >= 0)
                add(out, "private_id = %u\n", static_cast<unsigned>(x.private_id));
        } else if (type == "nv") {
            if (x.strap_serial >= 0)
                out += x.strap_serial ? "strap_serial = true\n" : "strap_serial = false\n";
            if (x.host_clock >= 0)
                add(out, "host_clock = 0x%08X\n", static_cast<unsigned>(x.host_clock));
        }
        if (type == "pci" || x.image.empty()) continue;
        if (!x.registers.empty()) {
            std::string r;
            for (const auto& [off, v] : x.registers) {
                char b[48];
                std::snprintf(b, sizeof b, "%s0x%04X = 0x%08X", r.empty() ? "" : ", ", off, v);
                r += b;
            }
            out += "registers = { " + r + " }\n";
        }
        out += type == "ati" ? "[device.flash]\n" : "[device.eeprom]\n";
        const sim::PartInfo* p = x.part.empty() ? nullptr : sim::find_part(x.part);
        if (p != nullptr && p->size != 0) {
            out += "part = \"" + std::string(p->name) + "\"\n";
            if (!x.wiring.empty() && type == "ati" && p->bus == sim::PartBus::kParallel)
                out += "wiring = \"" + x.wiring + "\"\n";
        } else {
            // A part the simulator has no model of is taken as a generic part holding the ROM
            // as read, so the rehearsal still reads, checks and saves the same bytes. It is a
            // parallel one where the strap says the board has a parallel part: the program then
            // takes the parallel path on the copy as on the board, and finds no type it knows.
            std::uint32_t size = 64u << 10;
            while (size < x.image_size && size < (16u << 20)) size <<= 1;
            const bool parallel =
                type == "ati" ? x.strap >= 0 && StrapIsParallel(x.strap) != 0 : x.strap_serial == 0;
            out += parallel ? "part = \"parallel-custom\"\n" : "part = \"spi-custom\"\n";
            add(out, "size = 0x%X\n", static_cast<unsigned>(size));
            const std::string what =
                x.part.empty() ? "is not identified" : "'" + x.part + "' has no model here";
            warnings->push_back(bdf(f) + ": the flash part " + what + "; captured as a generic " +
                                (parallel ? "parallel" : "serial") + " part of " +
                                std::to_string(size >> 10) + " KiB");
        }
        out += "image = \"" + x.image + "\"\n";
    }
    return out;
}

bool write_machine(const std::string& path, const std::vector<Function>& fns,
                   std::vector<AdapterExtra> extras,
                   const std::vector<std::vector<std::uint8_t>>& images,
                   std::vector<std::string>* warnings, std::string* error) {
    namespace fs = std::filesystem;
    const fs::path out(path);
    const fs::path dir = out.has_parent_path() ? out.parent_path() : fs::path(".");
    extras.resize(fns.size());
    unsigned n_ati = 0, n_nv = 0;
    for (std::size_t k = 0; k < fns.size(); ++k) {
        const std::string type = type_of(fns[k]);
        if (type == "pci" || k >= images.size() || images[k].empty()) continue;
        const unsigned n = type == "ati" ? n_ati++ : n_nv++;
        extras[k].image = out.stem().string() + "-" + type + std::to_string(n) + ".rom";
        extras[k].image_size = static_cast<std::uint32_t>(images[k].size());
        if (!safefile::write((dir / extras[k].image).string(),
                             {reinterpret_cast<const char*>(images[k].data()), images[k].size()},
                             error))
            return false;
    }
    const std::string text = machine_text(fns, extras, warnings);
    if (!safefile::write(path, text, error)) return false;
    std::string e;
    if (!sim::load_machine_file(out, &e)) {
        *error = "the machine file does not load: " + e;
        return false;
    }
    return true;
}

}  // namespace capture
