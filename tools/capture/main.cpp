// hvburn-capture: writes a machine file and image files for hvburn-sim that copy this machine's
// display adapters, so that an hvburn command line can be rehearsed on the copy first.
//
//   hvburn-capture [--no-identify] [--part NAME] [--out MACHINE]   (the running machine, as root)
//   hvburn-capture --from-lspci DUMP --rom [BDF=]FILE... [--part [BDF=]NAME]...
//                  [--strap [BDF=]N]... [--private-id [BDF=]N]... [--out MACHINE]
//
// The dump is what `lspci -xxxx` printed; a ROM file is an adapter's ROM as saved. Each value goes
// to the adapter its BDF names ("01:00.0=bios.rom"), a plain one to the first ATI or NV display
// adapter of the dump.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "ati/asicinfo.h"
#include "capture/capture.h"
#include "common/options.h"
#include "front/config.h"
#include "platform/linux/host.h"
#include "safefile/safefile.h"

namespace {

const char* kUsage =
    "usage: hvburn-capture [--no-identify] [--part NAME] [--out MACHINE]\n"
    "       hvburn-capture --from-lspci DUMP --rom [BDF=]FILE... [--part [BDF=]NAME]...\n"
    "                      [--strap [BDF=]N]... [--private-id [BDF=]N]... [--out MACHINE]\n"
    "  --out MACHINE        the machine file to write (default machine.toml); the image files\n"
    "                       go beside it\n"
    "  --no-identify        send no identification cycles: each part captured as a generic one\n"
    "  --part [BDF=]NAME    the simulator's model of the flash part, not the identified one\n"
    "  --from-lspci DUMP    the machine as `lspci -xxxx` (run as root) printed it, not this one\n"
    "  --rom [BDF=]FILE     an adapter's ROM as saved (the dump holds none); once per adapter\n"
    "  --strap [BDF=]N      an ATI adapter's ROM-type strap, 0-15\n"
    "  --private-id [BDF=]N an ATI adapter's private id, 0-15\n"
    "  -h, --help           this text\n"
    "  --version            the tool's version and the board maker's id it was built for\n"
    "A value without BDF= (\"01:00.0=\", with or without the domain) is for the first ATI or NV\n"
    "display adapter of the dump.\n";

bool number(const char* s, int lo, int hi, int* out) {
    char* end = nullptr;
    const long v = std::strtol(s, &end, 0);
    if (*s == '\0' || *end != '\0' || v < lo || v > hi) return false;
    *out = static_cast<int>(v);
    return true;
}

// The size of a BAR (10h-24h) as the kernel found it: the function's sysfs resource file has one
// line per BAR, each "start end flags" in hex. A line that does not start at the BAR's base is not
// this BAR's window and gives 0, unknown.
std::uint32_t sysfs_bar_size(const capture::Function& f, unsigned reg) {
    if (reg < 0x10 || reg > 0x24 || f.config.size() < reg + 4) return 0;
    std::uint32_t raw = 0;
    for (unsigned i = 0; i < 4; ++i)
        raw |= static_cast<std::uint32_t>(f.config[reg + i]) << (8 * i);
    const std::uint32_t base = raw & 1 ? raw & ~3u : raw & ~15u;
    char path[96];
    std::snprintf(path, sizeof path, "/sys/bus/pci/devices/0000:%02x:%02x.%x/resource", f.bus,
                  f.device, f.function);
    std::FILE* fp = std::fopen(path, "r");
    if (fp == nullptr) return 0;
    unsigned long long start = 0, end = 0, flags = 0;
    std::uint32_t size = 0;
    for (unsigned i = 0; std::fscanf(fp, "%llx %llx %llx", &start, &end, &flags) == 3; ++i)
        if (i == (reg - 0x10) / 4) {
            if (base != 0 && start == base && end > start && end - start < 0xFFFFFFFFull)
                size = static_cast<std::uint32_t>(end - start + 1);
            break;
        }
    std::fclose(fp);
    return size;
}

// The running machine, through the Linux backend (root). Each part is identified unless
// --no-identify says not to; the part named with --part is taken for every adapter instead.
int live(const std::string& out, const std::string& part, bool identify) {
    plat::host::start();
    capture::LiveCapture c;
    c.identify = identify;
    c.bar_size = sysfs_bar_size;
    // The families of hvburn.cfg, when there is one here, name the registers the program's set-up
    // reads; without it those registers keep the simulator's defaults in the copy.
    // Read like any other input (a regular file, bounded), then handed to the program's reader.
    std::string cfg, error;
    if (safefile::read("hvburn.cfg", safefile::kMachineLimit, &cfg, &error)) {
        std::FILE* fp = fmemopen(cfg.data(), cfg.size(), "r");
        asicinfo = static_cast<ASICINFO*>(std::calloc(kMaxAsic, sizeof(ASICINFO)));
        rominfo = static_cast<ROMINFO*>(std::calloc(kMaxRom, sizeof(ROMINFO)));
        if (fp != nullptr && asicinfo != nullptr && rominfo != nullptr) {
            readconfig(fp);
            c.families = asicinfo;
            c.nfamilies = nasic;
        }
        if (fp != nullptr) std::fclose(fp);
    } else if (access("hvburn.cfg", F_OK) == 0) {
        std::fprintf(stderr, "hvburn-capture: cannot read %s\n", error.c_str());
        return 1;
    } else {
        std::fprintf(stderr,
                     "hvburn-capture: warning: no hvburn.cfg here; the registers of the "
                     "adapter families' set-up are not captured\n");
    }
    return capture::run_live(&c, out, part, stdout, stderr);
}

// An option's value for one adapter: "BDF=VALUE" ("01:00.0=bios.rom", with or without the
// domain) names the function; a plain VALUE is for the first ATI or NV adapter of the dump.
struct ForAdapter {
    bool named = false;
    unsigned bus = 0, device = 0, function = 0;
    std::string value;
};

bool for_adapter(const std::string& arg, ForAdapter* out) {
    *out = ForAdapter{};
    const std::size_t eq = arg.find('=');
    if (eq == std::string::npos) {
        out->value = arg;
        return !arg.empty();
    }
    std::string bdf = arg.substr(0, eq);
    if (bdf.size() == 12 && bdf[4] == ':') bdf = bdf.substr(5);  // the domain
    unsigned b = 0, d = 0, f = 0;
    char tail = 0;
    if (bdf.size() != 7 || std::sscanf(bdf.c_str(), "%2x:%2x.%1x%c", &b, &d, &f, &tail) != 3 ||
        d > 31 || f > 7)
        return false;
    out->named = true;
    out->bus = b;
    out->device = d;
    out->function = f;
    out->value = arg.substr(eq + 1);
    return !out->value.empty();
}

// The function an option's value is for: the one named, else the first ATI or NV adapter; -1 with
// the reason when there is none.
int adapter_of(const ForAdapter& a, const std::vector<capture::Function>& fns,
               const std::string& dump, std::string* error) {
    char bdf[16];
    std::snprintf(bdf, sizeof bdf, "%02x:%02x.%x", a.bus, a.device, a.function);
    for (std::size_t k = 0; k < fns.size(); ++k) {
        const capture::Function& f = fns[k];
        const bool adapter = std::string(capture::type_of(f)) != "pci";
        if (!a.named && adapter) return static_cast<int>(k);
        if (a.named && f.bus == a.bus && f.device == a.device && f.function == a.function) {
            if (adapter) return static_cast<int>(k);
            *error = dump + ": " + bdf + " is not an ATI or NV display adapter";
            return -1;
        }
    }
    *error = a.named ? dump + ": no function " + bdf + " in the dump"
                     : dump + ": no ATI or NV display adapter in the dump";
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    std::string dump, live_part, out = "machine.toml";
    // Per adapter of a dump: ROM files, parts, straps and private ids, in the order given.
    std::vector<ForAdapter> roms, parts, straps, private_ids;
    bool identify = true;
    opts::Parser p("hvburn-capture", kUsage,
                   {{"--from-lspci", true},
                    {"--rom", true},
                    {"--no-identify", false},
                    {"--part", true},
                    {"--out", true},
                    {"--strap", true},
                    {"--private-id", true}});
    // Called once for each occurrence: a per-adapter option given twice adds a second value.
    p.parse(argc, argv, [&](const std::string& opt, const std::string& value) {
        auto per_adapter = [&](std::vector<ForAdapter>* list, bool numeric) {
            ForAdapter v;
            int n = 0;
            if (!for_adapter(value, &v) || (numeric && !number(v.value.c_str(), 0, 15, &n)))
                p.fail(opt + " takes " + (numeric ? "0-15" : "a value") +
                       " or BB:DD.F=" + (numeric ? "0-15" : "value"));
            list->push_back(v);
        };
        if (opt == "--from-lspci") {
            dump = value;
        } else if (opt == "--rom") {
            per_adapter(&roms, false);
        } else if (opt == "--no-identify") {
            identify = false;
        } else if (opt == "--part") {
            live_part = value;
            per_adapter(&parts, false);
        } else if (opt == "--out") {
            out = value;
        } else if (opt == "--strap") {
            per_adapter(&straps, true);
        } else if (opt == "--private-id") {
            per_adapter(&private_ids, true);
        }
    });
    if (!p.operands().empty()) p.fail("unknown argument '" + p.operands().front() + "'");
    if (dump.empty()) return live(out, live_part, identify);
    if (roms.empty()) p.fail("--from-lspci needs the adapters' ROM files (--rom FILE)");

    std::string text, error;
    if (!safefile::read(dump, safefile::kDumpLimit, &text, &error)) {
        std::fprintf(stderr, "hvburn-capture: cannot read the dump %s\n", error.c_str());
        return 1;
    }
    std::vector<capture::Function> fns;
    if (!capture::parse_lspci(text, dump, &fns, &error)) {
        std::fprintf(stderr, "hvburn-capture: %s\n", error.c_str());
        return 1;
    }
    std::vector<capture::AdapterExtra> extras(fns.size());
    std::vector<std::vector<std::uint8_t>> images(fns.size());
    // The files first: a file that cannot be read is what a user gets wrong most often.
    std::vector<std::string> rom_bytes(roms.size());
    for (std::size_t r = 0; r < roms.size(); ++r) {
        if (!safefile::read(roms[r].value, safefile::kRomLimit, &rom_bytes[r], &error)) {
            std::fprintf(stderr, "hvburn-capture: cannot read the ROM file %s\n", error.c_str());
            return 1;
        }
        if (rom_bytes[r].empty()) {
            std::fprintf(stderr, "hvburn-capture: cannot read the ROM file %s: it is empty\n",
                         roms[r].value.c_str());
            return 1;
        }
    }
    for (std::size_t r = 0; r < roms.size(); ++r) {
        const int k = adapter_of(roms[r], fns, dump, &error);
        if (k < 0) {
            std::fprintf(stderr, "hvburn-capture: %s\n", error.c_str());
            return 1;
        }
        // Two ROM files for one adapter: the second would silently win.
        if (!images[k].empty()) {
            std::fprintf(stderr, "hvburn-capture: two ROM files for %02x:%02x.%x\n", fns[k].bus,
                         fns[k].device, fns[k].function);
            return 1;
        }
        images[k].assign(rom_bytes[r].begin(), rom_bytes[r].end());
    }
    for (auto* list : {&parts, &straps, &private_ids})
        for (const ForAdapter& v : *list) {
            const int k = adapter_of(v, fns, dump, &error);
            if (k < 0) {
                std::fprintf(stderr, "hvburn-capture: %s\n", error.c_str());
                return 1;
            }
            capture::AdapterExtra& x = extras[k];
            if (list == &parts) x.part = v.value;
            if (list == &straps)
                x.strap = static_cast<int>(std::strtol(v.value.c_str(), nullptr, 0));
            if (list == &private_ids)
                x.private_id = static_cast<int>(std::strtol(v.value.c_str(), nullptr, 0));
        }
    std::vector<std::string> warnings;
    const bool ok = capture::write_machine(out, fns, extras, images, &warnings, &error);
    for (const std::string& w : warnings)
        std::fprintf(stderr, "hvburn-capture: warning: %s\n", w.c_str());
    if (!ok) {
        std::fprintf(stderr, "hvburn-capture: %s\n", error.c_str());
        return 1;
    }
    std::printf("Machine file %s written.\n", out.c_str());
    return 0;
}
