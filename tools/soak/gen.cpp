// The generator of the soak: machines from the loader's vocabulary, BIOS files from the image
// builder and command lines from the words the program accepts, all from one random stream.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "imagebuild/image.h"
#include "imagebuild/nv.h"
#include "sim/parts.h"
#include "soak/soak.h"

namespace soak {

std::uint64_t Rng::next() {
    std::uint64_t z = (s_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

std::uint32_t Rng::below(std::uint32_t n) {
    return static_cast<std::uint32_t>(next() % n);
}

std::uint64_t run_seed(std::uint64_t seed, std::uint64_t run) {
    Rng r(seed * 0x100000001B3ull ^ (run + 0x51ED270B27A3C5ull));
    r.next();
    return r.next();
}

namespace {

using imagebuild::Bytes;

// Device ids the ATI families of hvburn.cfg match, and a few that no family matches.
const std::vector<std::uint16_t> kAtiIds = {0x5144, 0x5159, 0x5157, 0x4C57, 0x514C, 0x4966,
                                            0x4967, 0x5960, 0x5964, 0x4150, 0x4152, 0x5B60,
                                            0x5B62, 0x3E50, 0x3E54, 0x7000, 0x5961, 0x4C59};
// The families' own ids, for tidy boards.
const std::vector<std::uint16_t> kAtiParallelIds = {0x5144, 0x5159, 0x5157, 0x4C57,
                                                    0x514C, 0x4966, 0x5960, 0x5964};
const std::vector<std::uint16_t> kAtiSerialIds = {0x5960, 0x5964, 0x4150, 0x4152,
                                                  0x5B60, 0x5B62, 0x3E50, 0x3E54};
const std::vector<std::uint16_t> kNvTidyIds = {0x0040, 0x0041, 0x0045, 0x00C1, 0x00F9,
                                               0x0141, 0x0140, 0x0161, 0x0221, 0x0098};
// A spread of the NV device table, the override list among them, and ids outside it.
const std::vector<std::uint16_t> kNvIds = {0x0040, 0x0041, 0x0045, 0x00C1, 0x00F9, 0x0141,
                                           0x0140, 0x0020, 0x0028, 0x002A, 0x0112, 0x0161,
                                           0x0221, 0x0240, 0x0391, 0x0001, 0x7777, 0x0098};
// Part-number texts: the families the program compares, and one of no family.
const std::vector<std::string> kPartTexts = {"113-71591-103", "113-37001-201", "113-75001-110",
                                             "113-85001-104", "113-12345-101", "109-A1234-00",
                                             "113-9X"};

struct Board {
    bool nv;
    std::uint16_t device_id;
    std::uint32_t size;  // flash size
    std::string part_text;
    std::uint8_t card_no;
    bool serial;
    bool tidy;  // a board as shipped: images made for it, straps and wiring as fitted
};

std::string hex(std::uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%X", v);
    return b;
}

Bytes random_bytes(Rng& r, std::size_t n) {
    Bytes b(n);
    for (auto& x : b) x = static_cast<std::uint8_t>(r.next());
    return b;
}

// A valid image for `b` (or, now and then, for a board of the other vendor).
Bytes board_image(Rng& r, const Board& b, std::size_t max_size) {
    // A tidy board's images differ from it only now and then; the others often.
    const unsigned same = b.tidy ? 97 : 75;
    bool nv = r.percent(b.tidy ? 99 : 90) ? b.nv : !b.nv;
    std::uint8_t blocks =
        static_cast<std::uint8_t>(r.pick(std::vector<int>{0x40, 0x40, 0x60, 0x7E, 0x80}));
    if (blocks * 512u > max_size) blocks = static_cast<std::uint8_t>(max_size / 512);
    if (blocks == 0) blocks = 1;
    Bytes img;
    if (nv) {
        imagebuild::NvImageSpec s;
        s.device_id = r.percent(same) ? b.device_id : r.pick(kNvIds);
        s.control = r.pick(std::vector<imagebuild::NvControl>{imagebuild::NvControl::kBmp,
                                                              imagebuild::NvControl::kBit,
                                                              imagebuild::NvControl::kNone});
        s.maker.card_no = r.percent(same) ? b.card_no : static_cast<std::uint8_t>(r.below(8));
        s.maker.version_number = static_cast<std::uint8_t>(r.below(10));
        s.tag = r.percent(b.tidy ? 98 : 90);
        if (blocks >= 4) s.length_blocks = blocks;
        img = imagebuild::nv_image(s);
    } else {
        imagebuild::AtiImageSpec s;
        s.device_id = r.percent(same) ? b.device_id : r.pick(kAtiIds);
        s.length_blocks = blocks;
        s.part_text = r.percent(same) ? b.part_text : r.pick(kPartTexts);
        s.maker.card_no = r.percent(same) ? b.card_no : static_cast<std::uint8_t>(r.below(8));
        s.maker.version_letter = r.percent(80) ? 'F' : 'B';
        s.maker.version_number = static_cast<std::uint8_t>(r.below(10));
        s.maker.revision = static_cast<std::uint8_t>(r.pick(std::vector<int>{12, 18, 22, 22}));
        s.tag = r.percent(b.tidy ? 98 : 90);
        s.checksum = r.percent(b.tidy ? 98 : 92);
        if (r.percent(10)) s.texts.push_back({0x2C0, r.percent(50) ? "4x16" : "HX-7000 DDR 64M"});
        if (blocks >= 4) img = imagebuild::ati_image(s);
    }
    if (img.size() > max_size) img.resize(max_size);
    return img;
}

// Breaks a file the ways files get broken.
Bytes mangle(Rng& r, Bytes b) {
    switch (r.below(4)) {
        case 0:  // truncated
            b.resize(b.empty() ? 0 : r.below(static_cast<std::uint32_t>(b.size())));
            break;
        case 1:  // bytes changed
            for (unsigned n = r.range(1, 24); n > 0 && !b.empty(); --n)
                b[r.below(static_cast<std::uint32_t>(b.size()))] =
                    static_cast<std::uint8_t>(r.next());
            break;
        case 2:  // bytes changed in the header, the pointers the program follows
            for (unsigned n = r.range(1, 6); n > 0 && b.size() > 0x50; --n)
                b[r.pick(std::vector<std::uint32_t>{2, 0x18, 0x19, 0x48, 0x49, 0x36, 0x90, 0x91})] =
                    static_cast<std::uint8_t>(r.next());
            break;
        default:  // grown past any part
            b.resize(b.size() + r.range(1, 200000), static_cast<std::uint8_t>(r.next()));
            break;
    }
    return b;
}

Bytes bios_file(Rng& r, const std::vector<Board>& boards, bool tidy) {
    const Board& b = boards.empty() ? Board{false, 0x5159, 0x20000, "113-71591-103", 1, false, tidy}
                                    : r.pick(boards);
    // A tidy run mostly brings the image made for its board, or a bundle holding it.
    if (tidy && r.percent(80)) {
        if (r.percent(80)) return board_image(r, b, b.size);
        std::vector<Bytes> slots(r.range(1, 8));
        slots[r.below(static_cast<std::uint32_t>(slots.size()))] = board_image(r, b, 0x10000);
        return imagebuild::bundle(slots);
    }
    switch (r.below(12)) {
        case 0:
        case 1:
        case 2:
            return board_image(r, b, 0x20000);
        case 3:
        case 4: {  // a bundle
            std::vector<Bytes> slots(r.range(1, 8));
            for (Bytes& s : slots)
                if (r.percent(70)) s = board_image(r, boards.empty() ? b : r.pick(boards), 0x10000);
            return imagebuild::bundle(slots, r.percent(50) ? 16 : 512);
        }
        case 5: {  // a bundle header whose offsets point anywhere
            std::array<std::uint32_t, 8> off{};
            for (auto& o : off)
                o = r.percent(40)   ? 0
                    : r.percent(50) ? r.below(0x400)
                                    : static_cast<std::uint32_t>(r.next());
            Bytes f = imagebuild::file_header(off, r.percent(85) ? "$HX0" : "$HX1");
            Bytes tail =
                r.percent(50) ? board_image(r, b, 0x10000) : random_bytes(r, r.below(4096));
            f.insert(f.end(), tail.begin(), tail.end());
            return f;
        }
        case 6:
        case 7:
            return mangle(r, board_image(r, b, 0x20000));
        case 8:
            return mangle(
                r, imagebuild::bundle({board_image(r, b, 0x10000), board_image(r, b, 0x10000)}));
        case 9:
            return random_bytes(r, r.percent(30) ? r.below(64) : r.below(150000));
        case 10: {  // garbage that starts like a ROM
            Bytes g = random_bytes(r, r.range(3, 70000));
            g[0] = 0x55;
            g[1] = 0xAA;
            return g;
        }
        default:
            return {};
    }
}

// The straps a board maker fits for a serial part of a maker (and size, 0: any); a part of a
// maker not listed gets one of the ST straps.
struct SerialStraps {
    std::uint8_t mfr;
    std::uint32_t size;
    std::vector<const char*> straps;
};
const std::vector<SerialStraps> kSerialStraps = {
    {0x1F, 0, {"9", "5"}},
    {0xBF, 0, {"7"}},
    {0x9D, 0x10000, {"10"}},
    {0x9D, 0x20000, {"15"}},
};

const char* strap_for(Rng& r, const sim::PartInfo& p) {
    static const std::vector<const char*> kPar = {"4", "8", "14"};
    static const std::vector<const char*> kSt = {"6", "11", "12"};
    const std::vector<const char*>* straps = &kSt;
    if (p.bus == sim::PartBus::kParallel) straps = &kPar;
    for (const SerialStraps& s : kSerialStraps)
        if (p.bus == sim::PartBus::kSerial && s.mfr == p.mfr && (s.size == 0 || s.size == p.size))
            straps = &s.straps;
    return straps->size() == 1 ? straps->front() : r.pick(*straps);
}

// A part from the table, drawn so that a row added later takes only the draws it wins: every
// row scores by a hash of the draw and its name, the highest score wins (a draw by index would
// move every run whose index lies past a new row). `fits` limits the rows.
template <typename Fits>
const sim::PartInfo* draw_part(Rng& r, Fits fits) {
    const std::uint64_t draw = r.next();
    const sim::PartInfo* best = nullptr;
    std::uint64_t best_score = 0;
    for (const sim::PartInfo& p : sim::all_parts()) {
        if (!fits(p)) continue;
        std::uint64_t h = 0xCBF29CE484222325ull;  // FNV-1a of the name
        for (char ch : p.name) h = (h ^ static_cast<unsigned char>(ch)) * 0x100000001B3ull;
        const std::uint64_t score = Rng(draw ^ h).next();
        if (best == nullptr || score > best_score) {
            best = &p;
            best_score = score;
        }
    }
    return best;
}

std::string faults(Rng& r, const Board& b,
                   std::vector<std::pair<std::uint32_t, std::uint8_t>>* stuck) {
    std::vector<std::string> f;
    if (r.percent(4)) f.push_back("never_ready = true");
    if (r.percent(4)) f.push_back("erase_fails = true");
    if (r.percent(4)) f.push_back("takes_plain_stores = true");
    if (r.percent(4)) f.push_back("protection_stuck = true");
    if (r.percent(4)) {
        const std::uint32_t off = r.below(b.size);
        const std::uint8_t mask = static_cast<std::uint8_t>(r.range(1, 255));
        stuck->push_back({off, mask});
        f.push_back("stuck_bits = [{ offset = " + hex(off) + ", mask = " + hex(mask) + " }]");
    }
    if (r.percent(3))
        f.push_back("slow_pages = [{ offset = " + hex(r.below(b.size)) +
                    ", times = " + std::to_string(r.below(40)) + " }]");
    if (f.empty()) return "";
    std::string s = "faults = { ";
    for (std::size_t i = 0; i < f.size(); ++i) s += (i ? ", " : "") + f[i];
    return s + " }\n";
}

// One adapter's [[device]] table; its flash image goes into `c`.
void adapter(Rng& r, bool nv, unsigned bus, unsigned index, bool tidy, Case* c,
             std::vector<Board>* boards) {
    const sim::PartInfo* part = draw_part(r, [](const sim::PartInfo&) { return true; });
    if (!nv && r.percent(30))  // ATI boards of both kinds, whatever the table's proportions
        part =
            draw_part(r, [](const sim::PartInfo& p) { return p.bus == sim::PartBus::kParallel; });
    Board b;
    b.nv = nv;
    b.tidy = tidy;
    if (tidy)
        b.device_id = nv                                   ? r.pick(kNvTidyIds)
                      : part->bus == sim::PartBus::kSerial ? r.pick(kAtiSerialIds)
                                                           : r.pick(kAtiParallelIds);
    else
        b.device_id = nv ? r.pick(kNvIds) : r.pick(kAtiIds);
    b.size = part->size != 0 ? part->size : (r.percent(50) ? 0x10000u : 0x20000u);
    b.part_text = r.pick(kPartTexts);
    b.card_no = static_cast<std::uint8_t>(r.below(4));
    b.serial = part->bus == sim::PartBus::kSerial;

    // How often something about the board is odd: a tenth as often on a tidy one.
    auto odd = [&](unsigned p) { return tidy ? r.below(1000) < p : r.percent(p); };
    bool never_idle = false;
    std::ostringstream m;
    m << "\n[[device]]\ntype = \"" << (nv ? "nv" : "ati") << "\"\nbus = " << bus
      << "\ndevice = " << (!odd(20) ? 0 : r.below(32)) << "\ndevice_id = " << hex(b.device_id)
      << "\n";
    if (odd(8))
        m << "subsystem_vendor_id = " << hex(r.percent(50) ? 0x1002 : r.below(0x10000)) << "\n";
    // A board without an AGP or PCI Express capability does not count as a display adapter.
    m << "link = \"" << (odd(8) ? "pci" : r.percent(50) ? "agp" : "pcie") << "\"\n";
    m << "command = "
      << hex(odd(50)      ? r.pick(std::vector<std::uint32_t>{3, 2, 0, 7})
             : index == 0 ? 3
                          : 2)
      << "\n";
    if (odd(5)) m << "capability_loop = true\n";
    if (odd(6)) {
        std::vector<std::string> ap =
            nv ? std::vector<std::string>{"regs"} : std::vector<std::string>{"regs", "rom", "fb"};
        m << "refuse_map = [\"" << r.pick(ap) << "\"]\n";
    }
    if (nv) {
        if (odd(10)) m << "strap_serial = " << (r.percent(50) ? "true" : "false") << "\n";
        if (odd(10)) m << "host_clock = " << hex(static_cast<std::uint32_t>(r.next())) << "\n";
        if (odd(5)) m << "prom_enable_fails = true\n";
    } else {
        m << "strap = " << (!odd(20) ? strap_for(r, *part) : std::to_string(r.below(16)).c_str())
          << "\n";
        m << "private_id = " << (!odd(20) ? 0 : r.below(16)) << "\n";
        never_idle = odd(4);
        if (never_idle) m << "seprom_never_idle = true\n";
        if (odd(4)) m << "presence_fails = true\n";
        if (odd(4)) m << "write_gate_fails = true\n";
        if (odd(5)) m << "rom_at_power_on = false\n";
    }
    if (odd(3)) {  // an adapter without any part
        c->partless[nv ? 1 : 0] = true;
        c->machine += m.str();
        return;
    }
    std::string image = std::string(nv ? "nv" : "ati") + std::to_string(index) + ".rom";
    m << (nv ? "[device.eeprom]\n" : "[device.flash]\n") << "part = \"" << part->name << "\"\n";
    if (part->size == 0) m << "size = " << hex(b.size) << "\n";
    if ((part->flags & sim::kRepliesFromMachine) != 0) {
        m << "replies = { 0xab = [" << hex(r.below(256)) << ", " << hex(r.below(256))
          << "], 0x9f = [" << hex(r.below(256)) << ", " << hex(r.below(256)) << "] }\n";
    }
    m << "image = \"" << image << "\"\n";
    // R200 boards are wired inverted; the others mostly direct.
    const std::string natural = b.device_id == 0x514C ? "inverted" : "direct";
    std::string wiring = natural;
    if (!nv && !b.serial && odd(35))
        wiring = r.pick(std::vector<std::string>{"direct", "remapped", "inverted"});
    if (!nv && !b.serial && (wiring != "direct" || r.percent(50)))
        m << "wiring = \"" << wiring << "\"\n";
    std::vector<std::pair<std::uint32_t, std::uint8_t>> stuck;
    const std::string f = tidy && r.percent(80) ? "" : faults(r, b, &stuck);
    m << f;
    c->machine += m.str();
    const bool page_part = !b.serial && part->programming == sim::Programming::kPage;
    const bool plain = f.find("takes_plain_stores") != std::string::npos;
    // A fault besides the missing protection (a controller that never idles, a part that never
    // gets ready, stuck bits) can keep the program from putting back what a probe took.
    const bool other_fault = never_idle || (plain ? f.find(", ") != std::string::npos : !f.empty());
    const bool exposed =
        nv ? plain
           : (plain || page_part) && (wiring != "direct" || b.device_id == 0x514C || other_fault);
    const bool slow = nv && b.serial && f.find("never_ready") != std::string::npos;
    c->flashes.push_back({image, b.size, nv, exposed, slow, stuck});

    // What the part holds at power-on.
    Bytes content;
    switch (tidy ? (r.percent(20) ? 0 : 9) : r.below(10)) {
        case 0:
        case 1:
            break;  // no file: erased
        case 2:
            content = random_bytes(r, r.below(b.size + 1));
            break;
        case 3:
            content = board_image(r, b, b.size);
            content.resize(r.below(static_cast<std::uint32_t>(content.size()) + 1));
            break;
        case 4:  // an installed image whose pointers and texts point anywhere
            content = mangle(r, board_image(r, b, b.size));
            if (content.size() > b.size) content.resize(b.size);
            break;
        default:
            content = board_image(r, b, b.size);
            break;
    }
    if (!content.empty() || r.percent(50)) c->files.push_back({image, content});
    boards->push_back(b);
}

void other_display(Rng& r, unsigned bus, Case* c) {
    static const std::vector<std::uint32_t> kVendors = {0x104A, 0x1039, 0x8086,
                                                        0x5333, 0x1002, 0x10DE};
    std::ostringstream m;
    m << "\n[[device]]\ntype = \"pci\"\nbus = " << bus << "\ndevice = " << r.below(32)
      << "\nvendor_id = " << hex(r.pick(kVendors)) << "\ndevice_id = " << hex(r.below(0x10000))
      << "\nclass = " << hex(r.percent(80) ? 0x030000 : 0x038000) << "\nlink = \""
      << r.pick(std::vector<std::string>{"agp", "pcie", "pci"}) << "\"\n";
    c->machine += m.str();
}

std::string cfg_cut(Rng& r, const std::string& cfg) {
    std::string s = cfg.substr(0, r.below(static_cast<std::uint32_t>(cfg.size()) + 1));
    if (r.percent(30)) s += "asic 5159 FFFF X\n";  // a line cut short
    return s;
}

std::string cfg_no_rom(const std::string& cfg) {
    std::istringstream in(cfg);
    std::string out;
    for (std::string line; std::getline(in, line);)
        if (line.rfind("rom ", 0) != 0) out += line + "\n";
    return out;
}

// The command line: the words both engines accept, with file names that exist or not.
void command_line(Rng& r, const std::vector<std::string>& bios, bool tidy, Case* c) {
    auto file = [&]() -> std::string {
        if (!bios.empty() && r.percent(tidy ? 97 : 80)) return tidy ? bios[0] : r.pick(bios);
        return r.percent(50) ? "missing.rom" : "nodir/x.rom";
    };
    std::vector<std::string> w;
    static const std::vector<std::string> kCmds = {
        "-p", "-p", "-p", "-p", "-u",    "-u",     "-pm",    "-pm",    "-pi", "-s",  "-s", "-s",
        "-v", "-v", "-c", "-c", "-i",    "-i",     "-i",     "-nl",    "-?",  "/p",  "-P", "-PM",
        "/S", "-x", "-",  "",   "x.rom", "xp.rom", "xc.rom", "-pFILE", "-PS", "-sv", "/V", "-ivc"};
    // The commands a user types, for tidy runs.
    static const std::vector<std::string> kTidyCmds = {"-p",  "-p",  "-p", "-p", "-p", "-u",
                                                       "-pm", "-pi", "-s", "-v", "-c", "-i"};
    std::string cmd = tidy ? r.pick(kTidyCmds) : r.pick(kCmds);
    if (cmd == "-pFILE") cmd = "-p" + file();
    if (!cmd.empty()) w.push_back(cmd);
    std::string lc = cmd;
    for (char& ch : lc) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (lc == "-p" || lc == "/p" || lc == "-u" || lc == "-pi") {
        if (r.percent(tidy ? 99 : 92)) w.push_back(file());
        if (r.percent(tidy ? 2 : 10)) w.push_back(r.percent(50) ? "rb" : file());
    } else if (lc == "-pm") {
        if (r.percent(tidy ? 99 : 92))
            w.push_back(
                tidy ? "0"
                     : r.pick(std::vector<std::string>{"0", "0", "0", "1", "2", "x", "-1", "00"}));
        if (r.percent(tidy ? 99 : 90)) w.push_back(file());
        if (r.percent(10)) w.push_back("mac");
    } else if (lc == "-s" || lc == "/s") {
        if (r.percent(92))
            w.push_back(r.pick(std::vector<std::string>{"save.rom", "save.rom", "nodir/save.rom",
                                                        bios.empty() ? "save.rom" : bios[0]}));
        if (r.percent(40))
            w.push_back(
                r.pick(std::vector<std::string>{"32", "64", "128", "0", "abc", "1024", "-8"}));
    } else if (r.percent(tidy ? 1 : 10)) {
        w.push_back(file());
    }
    for (const char* sw : {"-ps", "-nw", "-d", "-f"}) {
        const unsigned p = std::strcmp(sw, "-d") == 0            ? (tidy ? 1 : 4)
                           : tidy && std::strcmp(sw, "-ps") != 0 ? 35
                                                                 : 15;
        if (!r.percent(p)) continue;
        w.insert(w.begin() + r.below(static_cast<std::uint32_t>(w.size()) + 1), sw);
    }
    if (!tidy && r.percent(2))
        w.insert(w.begin() + r.below(static_cast<std::uint32_t>(w.size()) + 1), "-nl");
    c->words = w;

    switch (tidy ? (r.percent(80) ? 1 : 3) : r.below(6)) {
        case 0:
            break;  // standard input at its end
        case 1:
        case 2:
            c->keys = "y1111";
            break;
        case 3:
            c->keys = "n";
            break;
        default:
            for (unsigned n = r.range(1, 6); n > 0; --n) c->keys += "yYnN1 x0\n"[r.below(9)];
            break;
    }
}

}  // namespace

Case generate(std::uint64_t seed, std::uint64_t run, const std::string& cfg_text) {
    Rng r(run_seed(seed, run));
    Case c;
    c.machine = "# hvburn-soak seed " + std::to_string(seed) + " run " + std::to_string(run) + "\n";
    if (r.percent(95))
        c.machine +=
            "[[device]]\ntype = \"pci\"\nbus = 0\ndevice = 0\nvendor_id = 0x8086\n"
            "device_id = 0x2560\nclass = 0x060000\nlink = \"pci\"\n";
    // Half the runs are tidy: a board as shipped, the image made for it, a command as a user
    // types it. They get past the checks that refuse almost every random file, down to the
    // programmers, the compares and the lock probes.
    const bool tidy = r.percent(50);
    std::vector<Board> boards;
    unsigned n = tidy ? (r.percent(80) ? 1 : 2) : r.percent(4) ? 0 : r.percent(70) ? 1 : 2;
    unsigned bus = 1;
    bool first_nv = false;
    for (unsigned i = 0; i < n; ++i) {
        // A tidy pair is mostly of one vendor, as in a machine with two boards of one kind.
        bool nv = tidy && i == 1 && r.percent(75) ? first_nv : r.percent(45);
        if (i == 0) first_nv = nv;
        adapter(r, nv, bus++, i, tidy, &c, &boards);
    }
    if (r.percent(tidy ? 1 : 8)) other_display(r, bus++, &c);

    std::vector<std::string> bios;
    for (unsigned i = 0, files = r.range(1, 3); i < files; ++i) {
        // File names are printed by both engines: some carry printf directives, some are
        // longer than a line of the NV engine's output.
        // Built by appending: GCC 12 at -O3 takes a string put in front of another for an
        // overlapping copy (a false -Wrestrict).
        std::string name = "b";
        name.append(std::to_string(i)).append(".rom");
        if (!tidy && r.percent(12)) name = std::string("%s%n%x%d-").append(name);
        if (!tidy && r.percent(8)) name = std::string(150, 'x').append(name);
        c.files.push_back({name, bios_file(r, boards, tidy)});
        bios.push_back(name);
    }

    unsigned k = tidy ? 0 : r.below(100);
    c.cfg = k < 88   ? Cfg::kReal
            : k < 92 ? Cfg::kAbsent
            : k < 95 ? Cfg::kEmpty
            : k < 97 ? Cfg::kNoRom
                     : Cfg::kCut;
    std::string cfg = c.cfg == Cfg::kReal    ? cfg_text
                      : c.cfg == Cfg::kEmpty ? ""
                      : c.cfg == Cfg::kNoRom ? cfg_no_rom(cfg_text)
                                             : cfg_cut(r, cfg_text);
    if (c.cfg != Cfg::kAbsent) c.files.push_back({"hvburn.cfg", Bytes(cfg.begin(), cfg.end())});

    command_line(r, bios, tidy, &c);

    if (tidy) {
    } else if (r.percent(3)) {
        c.cut = true;
        c.sim_opts = {"--cut-after-writes", std::to_string(r.range(1, 20000))};
    } else if (r.percent(2)) {
        c.cut = true;
        c.sim_opts = {"--cut-at-us", std::to_string(r.range(1, 3000000))};
    }
    return c;
}

// ---- the checks ------------------------------------------------------------------------------

namespace {

bool is_switch(const std::string& w) {
    return w == "-ps" || w == "-nw" || w == "-d" || w == "-f";
}

// The command word the ATI dispatch sees, and whether the scan ends the run before it.
struct AtiWords {
    bool nl = false;
    std::vector<std::string> rest;
};

AtiWords ati_words(const std::vector<std::string>& words) {
    AtiWords a;
    for (const std::string& w : words) {
        if (w == "-nl") {
            a.nl = true;
            break;
        }
        if (!is_switch(w)) a.rest.push_back(w);
    }
    return a;
}

// "N of N bytes verified." (all of them): N; else -1.
long verified_count(const std::string& out) {
    static const char kTail[] = " bytes verified.\n";
    std::size_t at = out.find(kTail);
    if (at == std::string::npos) return -1;
    std::size_t line = out.rfind('\n', at);
    line = line == std::string::npos ? 0 : line + 1;
    long a = -1, b = -2;
    if (std::sscanf(out.c_str() + line, "%ld of %ld bytes verified.", &a, &b) != 2 || a != b)
        return -1;
    return a;
}

// The file a program command reports in place: the NV compare names it; on the ATI path the
// program command's own word does, when it verified every byte.
std::string programmed_file(const Case& c, const std::string& out, bool ati) {
    if (!ati) {
        static const char kHead[] = "Compared EEPROM with ";
        static const char kTail[] = " successfully, no miscompares.\n";
        std::size_t at = out.find(kHead);
        if (at == std::string::npos) return "";
        std::size_t end = out.find(kTail, at);
        if (end == std::string::npos) return "";
        return out.substr(at + sizeof kHead - 1, end - at - (sizeof kHead - 1));
    }
    if (verified_count(out) <= 0 || out.find("Flash ROM checksum OK.\n") == std::string::npos)
        return "";
    AtiWords a = ati_words(c.words);
    if (a.rest.size() < 2) return "";
    std::string cmd = a.rest[0];
    if (cmd == "-pm" || cmd == "/pm") return a.rest.size() > 2 ? a.rest[2] : "";
    if (cmd == "-pi" || cmd == "/pi") return "";  // the inverted programmer's image is inverted
    return a.rest[1];
}

// The file a save reports written: the NV engine names it, the ATI save is its command's word
// when the command returned 0.
std::string saved_file(const Case& c, const Outcome& o, bool ati) {
    if (!ati) {
        static const char kHead[] = "Successfully created ";
        std::size_t at = o.out.find(kHead);
        if (at == std::string::npos) return "";
        std::size_t end = o.out.find(".\n", at);
        if (end == std::string::npos) return "";
        return o.out.substr(at + sizeof kHead - 1, end - at - (sizeof kHead - 1));
    }
    if (o.status != 0 || c.cfg != Cfg::kReal) return "";
    AtiWords a = ati_words(c.words);
    if (a.rest.size() < 2 || a.rest[0].size() != 2 ||
        (a.rest[0][0] != '-' && a.rest[0][0] != '/') ||
        std::tolower(static_cast<unsigned char>(a.rest[0][1])) != 's')
        return "";
    return a.rest[1];
}

// What errorid.tmp must hold after an ATI run ("" = no file, "?" = not judged): "0FL01" exactly
// when the error banner is drawn, "PASS" after the checksum and information commands and a
// mode-1 program command that returned 0. The exit status alone does not tell: a refusal of the
// image file ends the program at once with 1, and the banner's wait for '1' ends with 1 when the
// keys run out.
std::string errorid_file(const Case& c, int status, const std::string& out) {
    if (c.cfg == Cfg::kCut) return "?";  // whatever the cut left of hvburn.cfg decides
    if (c.cfg != Cfg::kReal) return "";
    bool ps = false;
    for (const std::string& w : c.words) {
        if (w == "-nl") return "";
        ps |= w == "-ps";
    }
    AtiWords a = ati_words(c.words);
    if (!ps || a.rest.empty()) return "";
    const std::string& cmd = a.rest[0];
    if (cmd.size() < 2 || (cmd[0] != '-' && cmd[0] != '/')) return "";
    if (out.find("\n   ERROR 0FL01") != std::string::npos) return "0FL01\n";
    if (cmd.size() == 3) return cmd.substr(1) == "pm" && status == 0 ? "PASS\n" : "";
    if (cmd.size() != 2) return "";
    const char l = static_cast<char>(std::tolower(static_cast<unsigned char>(cmd[1])));
    return l == 'c' || l == 'v' ? "PASS\n" : "";
}

// What errorid.tmp must hold after an NV run: nothing without -ps, nor when the NV engine ran no
// command (its scan stops at the first word whose second character is a command letter, '?'
// the usage); else 0FL01 after a failed update or a miscompare, and PASS or 0FL01 (the engine's
// own verdict) otherwise: "*" stands for either.
std::string nv_errorid_file(const Case& c, int status, const std::string& out) {
    bool ps = false;
    char letter = 0;
    for (const std::string& w : c.words) {
        if (w == "-ps") {
            ps = true;
            continue;
        }
        const char l =
            w.size() < 2 ? 0 : static_cast<char>(std::tolower(static_cast<unsigned char>(w[1])));
        if (letter == 0 && std::strchr("?cvups", l) != nullptr && l != 0) letter = l;
    }
    if (!ps || letter == 0 || letter == '?') return "";
    if (status != 0) return "?";  // ended from outside (the keys ran out)
    if (out.find("\nFlash Update Failed.\n") != std::string::npos ||
        out.find("Error: Miscompare at offset") != std::string::npos)
        return "0FL01\n";
    return "*";
}

}  // namespace

std::set<int> ati_statuses(const std::vector<std::string>& words, Cfg cfg) {
    if (cfg == Cfg::kAbsent) return {1};
    if (words.empty()) return {0};
    AtiWords a = ati_words(words);
    if (a.nl) return {1};
    if (cfg == Cfg::kEmpty || cfg == Cfg::kNoRom) return {1};
    std::set<int> s;
    if (cfg == Cfg::kCut) s.insert(1);  // the cut may have taken every family or every part
    if (a.rest.empty()) {
        s.insert(0);
        return s;
    }
    const std::string& cmd = a.rest[0];
    if (cmd.empty() || (cmd[0] != '-' && cmd[0] != '/')) return {1};
    std::size_t letters = cmd.size() - 1;
    if (letters >= 3) {
        s.insert(0);
        return s;
    }
    if (letters == 2) {
        if (cmd.substr(1) == "pm" || cmd.substr(1) == "pi") {
            s.insert({0, 1, 2, 3});
            return s;
        }
        s.insert(0);
        return s;
    }
    switch (letters == 1 ? std::tolower(static_cast<unsigned char>(cmd[1])) : 0) {
        case 'c':
        case 'v':
            s.insert(0);
            break;
        case 'i':
            s.insert({0, 1, 9});
            break;
        case 'p':
        case 'u':
            s.insert({0, 1, 2, 3});
            break;
        case 's':
            s.insert({0, 1});
            break;
        default:
            s.insert(1);
            break;
    }
    return s;
}

bool ati_may_write(const std::vector<std::string>& words, Cfg cfg) {
    if (cfg == Cfg::kAbsent || cfg == Cfg::kEmpty || cfg == Cfg::kNoRom) return false;
    AtiWords a = ati_words(words);
    if (a.nl || a.rest.empty()) return false;
    const std::string& cmd = a.rest[0];
    if (cmd.size() == 3) return cmd.substr(1) == "pm" || cmd.substr(1) == "pi";
    if (cmd.size() != 2 || (cmd[0] != '-' && cmd[0] != '/')) return false;
    char l = static_cast<char>(std::tolower(static_cast<unsigned char>(cmd[1])));
    // The listing's lock probe writes to a part too, but must put back what it took.
    return l == 'p' || l == 'u';
}

bool nv_may_write(const std::vector<std::string>& words) {
    // The NV scan takes the second character of each word until it knows a letter.
    for (const std::string& w : words) {
        if (w.size() < 2) continue;
        char l = static_cast<char>(std::tolower(static_cast<unsigned char>(w[1])));
        if (l == 'p' || l == 'u') return true;
        if (l == '?' || l == 'c' || l == 'v' || l == 's') return false;
    }
    return false;
}

// The program's own line about a file it could not write or read: "hvburn: NAME: REASON", the
// reason an errno text or one of the two refusals the file services name themselves; or the
// line that says no result reached errorid.tmp.
bool file_diagnostic(const std::string& line) {
    if (line.rfind("hvburn: no result could be written to errorid.tmp", 0) == 0) return true;
    if (line.rfind("hvburn: ", 0) != 0) return false;
    auto ends_with = [&](const std::string& tail) {
        return line.size() > tail.size() + 8 &&
               line.compare(line.size() - tail.size(), tail.size(), tail) == 0;
    };
    if (ends_with(": a symbolic link, not followed") || ends_with(": not a regular file"))
        return true;
    for (int e = 1; e < 134; ++e)
        if (ends_with(std::string(": ") + std::strerror(e))) return true;
    return false;
}

std::string check(const Case& c, const Outcome& o,
                  const std::vector<std::vector<std::uint8_t>>& before,
                  const std::vector<std::vector<std::uint8_t>>& after, std::string* vendor) {
    *vendor = "?";
    if (o.host_timeout) return "no end within the host-time limit (killed)";
    if (o.signal != 0) return "killed by signal " + std::to_string(o.signal);
    if (o.status == 127 && o.out.empty()) return "hvburn-sim could not be started";
    // Standard error carries only the backends' own lines; anything else (a sanitizer report, an
    // assertion, a library's complaint) is a finding.
    bool stdin_ended = false;
    bool cut_line = false;
    std::string bound_line;
    {
        std::istringstream in(o.err);
        for (std::string line; std::getline(in, line);) {
            if (line == "hvburn: standard input ended while waiting for a key") {
                stdin_ended = true;
            } else if (line.rfind("hvburn-sim: power cut ", 0) == 0 && c.cut) {
                cut_line = true;
            } else if (line.rfind("hvburn-sim: virtual time bound", 0) == 0) {
                bound_line = line;
            } else if (file_diagnostic(line)) {
                // a save to a name that cannot take it: the program's own diagnostic
                continue;
            } else if (line.rfind("hvburn: ", 0) == 0 &&
                       line.find("hvburn-backup") != std::string::npos) {
                // The program names the backup it takes before it writes a part (or says why
                // it has none, or where the content is when a write could not be put right).
            } else {
                return "standard error: " + line.substr(0, 200);
            }
        }
    }
    if (o.status == 124) return "hvburn-sim refused the machine (a generator fault)";
    if (!bound_line.empty() && o.status != 123)
        return "a time-bound line and status " + std::to_string(o.status);
    if (bound_line.empty() && o.status == 123) return "status 123 without the time-bound line";
    if (o.status == 125 && !cut_line) return "status 125 without a power cut";
    if (cut_line && o.status != 125)
        return "a power cut line and status " + std::to_string(o.status);

    // Standard output: the system's messages only. The banner comes first, then the vendor's
    // line; no backend's diagnostic and no sanitizer text may appear in it.
    static const char kBanner[] = "\nHalvorn Flash Utility V1.6\n";
    if (o.out.rfind(kBanner, 0) != 0) return "standard output does not start with the banner";
    std::istringstream in(o.out);
    for (std::string line; std::getline(in, line);)
        if (line.rfind("hvburn-sim:", 0) == 0 || line.rfind("hvburn:", 0) == 0 ||
            line.find("AddressSanitizer") != std::string::npos ||
            line.find("runtime error:") != std::string::npos)
            return "standard output holds a diagnostic: " + line.substr(0, 200);
    const std::string rest = o.out.substr(sizeof kBanner - 1);
    struct V {
        const char* line;
        const char* name;
    };
    static const V kVendors[] = {{"\nThis is ATi VGA card\n", "ati"},
                                 {"\nThis is NVIDIA VGA card\n", "nv"},
                                 {"\nThis is ST VGA card\n\n", "st"},
                                 {"\nThis is SiS VGA card\n\n", "sis"},
                                 {"\nThis VGA card is UNKNOWN\n\n", "unknown"}};
    const V* v = nullptr;
    for (const V& x : kVendors)
        if (rest.rfind(x.line, 0) == 0) v = &x;
    if (v == nullptr) {
        if (cut_line) return "";  // cut before the vendor was known
        return "no vendor line after the banner";
    }
    *vendor = v->name;
    if (cut_line) return "";
    if (!bound_line.empty()) {
        bool slow = false;
        for (const Flash& f : c.flashes) slow |= f.slow;
        if (std::strcmp(v->name, "nv") == 0 && slow && nv_may_write(c.words)) return "";
        return "no end within the virtual-time bound: " + bound_line;
    }

    std::set<int> allowed;
    bool ati = std::strcmp(v->name, "ati") == 0;
    if (ati)
        allowed = ati_statuses(c.words, c.cfg);
    else
        allowed = {0};
    if (!ati && o.out.size() != sizeof kBanner - 1 + std::strlen(v->line) &&
        std::strcmp(v->name, "nv") != 0)
        return "output after the vendor line of a vendor that is left alone";
    if (stdin_ended) allowed.insert(1);
    if (allowed.count(o.status) == 0) {
        std::string s = "exit status " + std::to_string(o.status) + " not in {";
        for (int x : allowed) s += std::to_string(x) + (x == *allowed.rbegin() ? "" : ",");
        return s + "}";
    }

    // errorid.tmp: what -ps leaves for another program to read.
    {
        const std::string want = ati ? errorid_file(c, o.status, o.out)
                                 : std::strcmp(v->name, "nv") == 0
                                     ? nv_errorid_file(c, o.status, o.out)
                                     : "";
        auto it = o.files.find("errorid.tmp");
        const std::string got =
            it == o.files.end() ? "" : std::string(it->second.begin(), it->second.end());
        if (want == "*" ? got != "PASS\n" && got != "0FL01\n" : want != "?" && got != want)
            return "errorid.tmp holds '" + got.substr(0, 40) + "', not '" + want + "'";
    }

    // What each part reads as: its cells, with the stuck bits reading 1.
    std::vector<std::vector<std::uint8_t>> reads = after;
    for (std::size_t i = 0; i < c.flashes.size(); ++i)
        for (const auto& [off, mask] : c.flashes[i].stuck)
            if (off < reads[i].size()) reads[i][off] |= mask;

    // A compare or verify that reports the image in place is believed only when the part holds
    // it: for a plain image file, some part of the engine's vendor starts with the file's bytes
    // (padded with FFh on the ATI path, which writes the image padded to its size).
    const std::string image = programmed_file(c, o.out, ati);
    if (!image.empty()) {
        const File* f = nullptr;
        for (const File& x : c.files)
            if (x.name == image) f = &x;
        long n = ati ? verified_count(o.out) : -1;
        if (f != nullptr && f->bytes.size() >= 2 && f->bytes[0] == 0x55 && f->bytes[1] == 0xAA) {
            std::vector<std::uint8_t> want = f->bytes;
            if (ati && n > 0) {
                // The ATI programmer takes the image's own length (byte 2, in 512-byte blocks)
                // from the file and pads it with FFh to what it writes.
                want.resize(std::min<std::size_t>(want.size(), f->bytes[2] * 512u));
                want.resize(static_cast<std::size_t>(n), 0xFF);
            }
            bool found = false;
            for (std::size_t i = 0; i < c.flashes.size() && !found; ++i)
                found = c.flashes[i].nv == !ati && reads[i].size() >= want.size() &&
                        std::equal(want.begin(), want.end(), reads[i].begin());
            if (!found)
                return std::string(ati ? "verified" : "compared") +
                       " as written, but no part holds " + image;
        }
    }

    // A save that reports success wrote what a part holds.
    const std::string saved = c.partless[ati ? 0 : 1] ? "" : saved_file(c, o, ati);
    if (!saved.empty()) {
        auto it = o.files.find(saved);
        if (it == o.files.end()) return "a save reported success, but there is no " + saved;
        const std::vector<std::uint8_t>& got = it->second;
        // Both engines take the length to save from the image's own length byte, which may
        // reach past the part: what the window shows there is the board's business.
        bool found = false;
        for (std::size_t i = 0; i < c.flashes.size() && !found; ++i) {
            const std::size_t n = std::min(got.size(), reads[i].size());
            found = c.flashes[i].nv == !ati &&
                    std::equal(got.begin(), got.begin() + n, reads[i].begin());
        }
        if (!found) return "saved " + saved + ", which no part holds";
    }

    // Flash is written only by a program command of the engine that runs, and only once it got
    // past its refusals: the ATI command names the part it identified before it erases, the NV
    // command erases right before it says it writes (or that the erase failed).
    const bool ati_past = o.out.find("Flash type = ") != std::string::npos;
    const bool nv_past = o.out.find("Writing Flash with file") != std::string::npos ||
                         o.out.find("EEPROM erase Failed") != std::string::npos;
    for (std::size_t i = 0; i < c.flashes.size(); ++i) {
        bool may = ati ? !c.flashes[i].nv && ati_may_write(c.words, c.cfg) && ati_past
                       : std::strcmp(v->name, "nv") == 0 && c.flashes[i].nv &&
                             nv_may_write(c.words) && nv_past;
        if (!may && !c.flashes[i].exposed && before[i] != after[i]) {
            std::size_t at = 0;
            while (at < before[i].size() && at < after[i].size() && before[i][at] == after[i][at])
                ++at;
            char b[160];
            std::snprintf(b, sizeof b,
                          "flash %s changed at offset 0x%zX by a command that does not write it",
                          c.flashes[i].image.c_str(), at);
            return b;
        }
    }
    return "";
}

}  // namespace soak
