// hvburn-capture: a copy of a machine's display adapters as a machine file for hvburn-sim, so that
// a flash can be rehearsed on the copy before it is run on the board.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "hvtypes.h"

namespace capture {

// One PCI function as the dump or the live machine shows it.
struct Function {
    unsigned bus = 0, device = 0, function = 0;
    std::vector<std::uint8_t> config;  // 256 bytes at least (4096 for an extended space)
    unsigned line = 0;                 // the dump line that names the function, 0 for live
};

// Reads the text `lspci -xxxx` prints. On error: false, and *error says which line of `name` and
// why, in one line ("dump.txt:7: ...").
bool parse_lspci(const std::string& text, const std::string& name, std::vector<Function>* out,
                 std::string* error);

// What the simulator needs of a function, taken from its configuration space.
struct Identity {
    std::uint16_t vendor_id, device_id, subsystem_vendor_id, subsystem_id, command;
    std::uint8_t revision;
    std::uint32_t class_code;
    const char* link;  // "agp", "pcie" or "pci", from the capability list
    std::uint32_t bar[6];
    std::uint32_t rom_bar;
};
Identity identify(const Function& f);
bool is_display(const Function& f);

// What is known of an adapter beyond its configuration space.
struct AdapterExtra {
    std::string image;             // image file name, relative to the machine file
    std::uint32_t image_size = 0;  // bytes of ROM captured
    std::string part;              // model name; empty when not identified
    std::string wiring;            // ATI parallel part: "direct", "remapped" or "inverted"
    int strap = -1;                // ATI ROM-type strap, -1 unknown
    int private_id = -1;           // ATI private id, -1 unknown
    // ATI: 0 when the ROM showed no signature at the address its BAR held but did through the
    // frame-buffer window (the host bridge does not route that address), 1 when it answered there,
    // -1 unknown.
    int rom_at_bar = -1;
    std::int64_t host_clock = -1;  // NV host-clock register, -1 unknown
    int strap_serial = -1;         // NV strap says serial: 1, parallel: 0, -1 unknown
    std::vector<std::pair<std::uint32_t, std::uint32_t>> registers;  // ATI/NV register values
    std::map<unsigned, std::uint32_t> bar_sizes;  // BAR register -> bytes, where known
};

// The register offsets (dword-aligned, in order, each once) that the families matching
// `device_id` read, excluding the latched strap and chip-id registers.
std::vector<std::uint32_t> family_registers(std::uint16_t device_id, const ASICINFO* families,
                                            unsigned n);

// The machine file text for `fns` (display functions and the host bridge; others are left out).
// `extras` is indexed like `fns`. Warnings (an unknown part captured as a generic one) are
// appended, one line each.
std::string machine_text(const std::vector<Function>& fns, const std::vector<AdapterExtra>& extras,
                         std::vector<std::string>* warnings);

// The machine behind the platform seam: every function's configuration space, and of each ATI
// and NV display adapter what the simulator needs beyond it, with its ROM as read through the
// adapter's window (empty when it could not be read). The image names are left to the caller.
struct LiveCapture {
    // In: the adapter families of hvburn.cfg. The registers their presence tests, init, end,
    // enable and disable sequences read are captured for the ATI adapters they match.
    const ASICINFO* families = nullptr;
    unsigned nfamilies = 0;
    // Identify each part by the program's own identification cycles (the only writes the capture
    // makes to a part); without it every part is captured as a generic one.
    bool identify = true;
    // The size of the BAR at configuration register `reg` (10h-24h) as the machine reports it, 0
    // when unknown; the machine file gets the sizes, which are otherwise inferred from the bases'
    // alignment. The ROM BAR is sized by probing it, and the ROM read no further than it reaches.
    std::function<std::uint32_t(const Function&, unsigned reg)> bar_size;
    // Out:
    std::vector<Function> functions;
    std::vector<AdapterExtra> extras;               // indexed like `functions`
    std::vector<std::vector<std::uint8_t>> images;  // indexed like `functions`
    std::vector<std::string> warnings;
    std::vector<std::string> unrestored;  // what did not read back as it was; empty: nothing
};
bool capture_live(LiveCapture* out, std::string* error);

// The live capture as hvburn-capture runs it: capture_live, `part` (when not empty) for every
// adapter, write_machine at `out`; warnings and errors to `se`, what was written and whether the
// machine is as it was to `so`. Gives the exit status: 1 when anything failed or did not read
// back as it was, else 0.
int run_live(LiveCapture* c, const std::string& out, const std::string& part, std::FILE* so,
             std::FILE* se);

// Writes the machine file at `path` and an image file beside it for each non-empty image (named
// after the machine file: "m-ati0.rom", "m-nv0.rom" ...), then loads the machine file back: a
// copy the simulator refuses rehearses nothing. On error: false and *error.
bool write_machine(const std::string& path, const std::vector<Function>& fns,
                   std::vector<AdapterExtra> extras,
                   const std::vector<std::vector<std::uint8_t>>& images,
                   std::vector<std::string>* warnings, std::string* error);

// "ati", "nv" or "pci": how the simulator models a function of that vendor.
const char* type_of(const Function& f);

}  // namespace capture
