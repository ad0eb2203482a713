// hvburn-capture: writes a machine file and image files for hvburn-sim that copy this machine's
// display adapters, so that an hvburn command line can be rehearsed on the copy first.
//
//   hvburn-capture [--no-identify] [--part NAME] [--out MACHINE]   (the running machine, as root)
//   hvburn-capture --from-lspci DUMP --rom FILE [--part NAME] [--strap N] [--private-id N]
//                  [--out MACHINE]
//
// The dump is what `lspci -xxxx` printed; the ROM file is the adapter's ROM as saved. Both go to
// the first ATI or NV display adapter of the dump.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "capture/capture.h"
#include "front/config.h"
#include "platform/linux/host.h"

namespace {

namespace fs = std::filesystem;

int usage() {
    std::fprintf(stderr,
                 "usage: hvburn-capture [--no-identify] [--part NAME] [--out MACHINE]\n"
                 "       hvburn-capture --from-lspci DUMP --rom FILE [--part NAME] [--strap N]\n"
                 "                      [--private-id N] [--out MACHINE]\n");
    return 2;
}

bool read_all(const fs::path& p, std::string* out) {
    std::ifstream f(p, std::ios::binary);
    if (!f) return false;
    std::stringstream s;
    s << f.rdbuf();
    *out = s.str();
    return true;
}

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
    std::string error;
    // The families of hvburn.cfg, when there is one here, name the registers the program's set-up
    // reads; without it those registers keep the simulator's defaults in the copy.
    if (std::FILE* fp = std::fopen("hvburn.cfg", "r")) {
        asicinfo = static_cast<ASICINFO*>(std::calloc(kMaxAsic, sizeof(ASICINFO)));
        rominfo = static_cast<ROMINFO*>(std::calloc(kMaxRom, sizeof(ROMINFO)));
        if (asicinfo != nullptr && rominfo != nullptr) {
            readconfig(fp);
            c.families = asicinfo;
            c.nfamilies = nasic;
        }
        std::fclose(fp);
    } else {
        std::fprintf(stderr,
                     "hvburn-capture: warning: no hvburn.cfg here; the registers of the "
                     "adapter families' set-up are not captured\n");
    }
    if (!capture::capture_live(&c, &error)) {
        std::fprintf(stderr, "hvburn-capture: %s\n", error.c_str());
        return 1;
    }
    if (!part.empty())
        for (capture::AdapterExtra& x : c.extras) {
            x.part = part;
            x.wiring.clear();
        }
    std::vector<std::string> warnings = c.warnings;
    const bool ok = capture::write_machine(out, c.functions, c.extras, c.images, &warnings, &error);
    for (const std::string& w : warnings)
        std::fprintf(stderr, "hvburn-capture: warning: %s\n", w.c_str());
    if (!ok) {
        std::fprintf(stderr, "hvburn-capture: %s\n", error.c_str());
        return 1;
    }
    std::printf("Machine file %s written.\n", out.c_str());
    if (!c.unrestored.empty()) {
        for (const std::string& u : c.unrestored)
            std::printf("Not as it was before the capture: %s.\n", u.c_str());
        return 1;
    }
    std::printf(
        "Nothing on this machine was changed: no flash cell was written, and every "
        "register and configuration word touched reads back as it was.\n");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string dump, rom, part, out = "machine.toml";
    int strap = -1, private_id = -1;
    bool identify = true;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool has = i + 1 < argc;
        if (a == "--from-lspci" && has) {
            dump = argv[++i];
        } else if (a == "--rom" && has) {
            rom = argv[++i];
        } else if (a == "--no-identify") {
            identify = false;
        } else if (a == "--part" && has) {
            part = argv[++i];
        } else if (a == "--out" && has) {
            out = argv[++i];
        } else if (a == "--strap" && has) {
            if (!number(argv[++i], 0, 15, &strap)) {
                std::fprintf(stderr, "hvburn-capture: --strap takes 0-15\n");
                return 2;
            }
        } else if (a == "--private-id" && has) {
            if (!number(argv[++i], 0, 15, &private_id)) {
                std::fprintf(stderr, "hvburn-capture: --private-id takes 0-15\n");
                return 2;
            }
        } else {
            return usage();
        }
    }
    if (dump.empty()) return live(out, part, identify);
    if (rom.empty()) return usage();

    std::string text, error;
    if (!read_all(dump, &text)) {
        std::fprintf(stderr, "hvburn-capture: cannot read %s\n", dump.c_str());
        return 1;
    }
    std::vector<capture::Function> fns;
    if (!capture::parse_lspci(text, dump, &fns, &error)) {
        std::fprintf(stderr, "hvburn-capture: %s\n", error.c_str());
        return 1;
    }
    std::string rom_bytes;
    if (!read_all(rom, &rom_bytes) || rom_bytes.empty()) {
        std::fprintf(stderr, "hvburn-capture: cannot read the ROM file %s\n", rom.c_str());
        return 1;
    }

    std::vector<capture::AdapterExtra> extras(fns.size());
    std::vector<std::vector<std::uint8_t>> images(fns.size());
    int target = -1;
    for (std::size_t k = 0; k < fns.size() && target < 0; ++k) {
        if (std::string(capture::type_of(fns[k])) == "pci") continue;
        target = static_cast<int>(k);
        capture::AdapterExtra& x = extras[k];
        x.part = part;
        x.strap = strap;
        x.private_id = private_id;
        images[k].assign(rom_bytes.begin(), rom_bytes.end());
    }
    if (target < 0) {
        std::fprintf(stderr, "hvburn-capture: %s: no ATI or NV display adapter in the dump\n",
                     dump.c_str());
        return 1;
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
