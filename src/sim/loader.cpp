// Machine files: TOML, one [[device]] table per PCI function and an optional [host] table for the
// PC itself.
//
// The loader is strict on purpose: a misspelt key would otherwise give a machine quietly different
// from the one the author meant, and a test on it would prove nothing. Every problem is reported
// with the file and line it comes from.
#include <toml++/toml.h>

#include <algorithm>
#include <cstdio>
#include <optional>

#include "safefile/safefile.h"
#include "sim/machine.h"

namespace sim {
namespace {

constexpr std::uint32_t kMiB = 1024 * 1024;
constexpr std::uint32_t kKiB = 1024;

enum class Type { kAti, kNv, kPci };

// The apertures of each type, with their BAR and default size.
constexpr ApertureDef kAtiApertures[] = {
    {"fb", Aperture::kFb, 0x10, false, 128 * kMiB, 16},
    {"io", Aperture::kIo, 0x14, true, 256, 256},
    {"regs", Aperture::kRegs, 0x18, false, 64 * kKiB, 16},
    {"rom", Aperture::kRom, 0x30, false, 128 * kKiB, 2 * kKiB},
};
// The last number of an entry is the smallest size bar_sizes may give; device() refuses anything
// below it. The default sizes are powers of two, which the alignment test there relies on.
constexpr ApertureDef kNvApertures[] = {
    {"regs", Aperture::kRegs, 0x10, false, 16 * kMiB, 16},
};
constexpr ApertureDef kPciApertures[] = {
    {"mem", Aperture::kMem, 0x10, false, 1 * kMiB, 16},
    {"io", Aperture::kIo, 0x14, true, 256, 4},
};

// The span points into the tables above, which live as long as the program, so a BarSpec can keep
// a pointer to an entry.
std::span<const ApertureDef> apertures_of(Type t) {
    switch (t) {
        case Type::kAti:
            return kAtiApertures;
        case Type::kNv:
            return kNvApertures;
        case Type::kPci:
            return kPciApertures;
    }
    return {};
}

const char* type_name(Type t) {
    switch (t) {
        case Type::kAti:
            return "ati";
        case Type::kNv:
            return "nv";
        case Type::kPci:
            return "pci";
    }
    return "?";
}

// One BAR on its way from the machine file to add_bar(). A base of 0 is a value of its own, a BAR
// left unassigned, and assign_bars() does not touch it; only an empty base gets an address.
struct BarSpec {
    const ApertureDef* def;
    std::uint32_t size;
    std::optional<std::uint32_t> base;  // none: the firmware assigns one
};

// Everything one [[device]] table says, gathered before any adapter exists: device() fills it,
// assign_bars() completes the bases, and load() builds the function from it once the whole file
// has passed.
struct DeviceSpec {
    Type type = Type::kPci;
    unsigned line = 0;
    PciAddress addr;
    PciIdentity id;
    Link link = Link::kPci;
    // Bits 0 and 1 of the PCI command register enable I/O and memory decoding, so both are on
    // unless the file gives its own value.
    std::uint16_t command = 0x0003;
    std::vector<std::uint8_t> capabilities;
    bool capability_loop = false;
    std::vector<BarSpec> bars;
    std::vector<Aperture> refuse_map;
    std::vector<unsigned> config_read_fails;
    AtiAdapter::Config ati;
    NvAdapter::Config nv;
    // Tells an explicit strap_serial = false from a key that is absent. In the second case
    // device() takes the value from the bus of the part in the eeprom table, if there is one.
    bool strap_serial_given = false;
    bool rom_at_power_on = true;  // false: the ROM BAR's power-on address is not routed
    std::unique_ptr<FlashSocket> flash;
};

// The line of the first byte of non-ASCII text that the TOML reader would test as possible
// whitespace, 0 when there is none. TOML allows such text only in strings and comments, and the
// reader's test of a character for whitespace has no answer for many of them (U+00A1-U+0499,
// most of U+2C8E-U+3087 and U+FB26-U+FEFE): it would go on with an undefined result. A quote
// counts as a string's start only where one can stand: first on a line, or after '=', '[', '{' or
// ','; elsewhere (inside a bare value the reader scans, or after the dot of a dotted key) the text
// after it is held to ASCII too. Inside a multi-line basic string the reader also tests the first
// character after a line-ending backslash, and the first one of each line such a backslash
// continues. A byte-order mark may start the file.
unsigned untestable_text_line(std::string_view t) {
    std::size_t i = t.substr(0, 3) == "\xEF\xBB\xBF" ? 3 : 0;
    unsigned line = 1;
    enum class In { kNone, kComment, kBasic, kLiteral, kMultiBasic, kMultiLiteral };
    In in = In::kNone;
    // In a multi-line basic string: a line-ending backslash was met, and the reader skips
    // whitespace and line ends up to the next character.
    bool skipping = false;
    // Outside strings and comments: the last character other than a space or tab.
    char prev = '\n';
    const auto run_of = [&](char q) {
        std::size_t n = 0;
        while (i + n < t.size() && t[i + n] == q) ++n;
        return n;
    };
    // Three or more quotes q end a multi-line string (up to two of them its own), and i passes
    // them.
    const auto closes_multi = [&](char q) {
        // Five quotes at the end are two of the string's own and the three that close it, and all
        // five are passed at once. One or two are ordinary text and leave i to the loop's own
        // step.
        const std::size_t n = run_of(q);
        if (n < 3) return false;
        i += n;
        in = In::kNone;
        prev = q;
        return true;
    };
    while (i < t.size()) {
        const char c = t[i];
        // Every byte of a multi-byte UTF-8 character has its top bit set, so looking at single
        // bytes finds the character at its first one.
        const bool ascii = (static_cast<unsigned char>(c) & 0x80) == 0;
        // Counted before the state is looked at, so line ends inside comments and multi-line
        // strings count too.
        if (c == '\n') ++line;
        switch (in) {
            case In::kNone:
                if (!ascii) return line;
                if (c == '#') {
                    in = In::kComment;
                    break;
                }
                // In a = "x" the blank leaves prev at '=', so the quote opens a string; in a =
                // b"x" prev is b and it does not.
                if ((c == '"' || c == '\'') &&
                    (prev == '\n' || prev == '=' || prev == '[' || prev == '{' || prev == ',')) {
                    const std::size_t n = run_of(c);
                    const bool multi = n >= 3;
                    in = c == '"' ? (multi ? In::kMultiBasic : In::kBasic)
                                  : (multi ? In::kMultiLiteral : In::kLiteral);
                    // '' and "" are empty strings; the next quote starts anything but a string.
                    if (n == 2) in = In::kNone;
                    // Six quotes are an empty multi-line string: the opening passes three and
                    // leaves the other three for closes_multi(). A run of one or two is passed
                    // whole.
                    i += multi ? 3 : n;
                    prev = c;
                    continue;
                }
                if (c != ' ' && c != '\t' && c != '\r') prev = c;
                break;
            case In::kComment:
                if (c == '\n') {
                    in = In::kNone;
                    prev = '\n';
                }
                break;
            case In::kBasic:
            case In::kLiteral:
                // A line end also closes the string: these two kinds cannot span lines, and a
                // missing end quote then affects its own line and not the rest of the text.
                if (c == '\n' || c == (in == In::kBasic ? '"' : '\'')) {
                    in = In::kNone;
                    prev = c;
                } else if (in == In::kBasic && c == '\\') {
                    // Non-ASCII text is let through in a string except straight after a backslash.
                    // The backslash is not a line end, so that next character is still on the
                    // current line.
                    if (i + 1 < t.size() && (static_cast<unsigned char>(t[i + 1]) & 0x80) != 0)
                        return line;
                    // Passing the escaped character keeps \" from being taken for the end quote.
                    ++i;  // the escaped character, whatever it is
                }
                break;
            case In::kMultiBasic:
                if (skipping) {
                    // Blanks and line ends keep the skip going, however many lines they span. The
                    // first other character ends it and is then handled below as usual, since it
                    // may be a backslash or a quote itself.
                    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') break;
                    skipping = false;
                    if (!ascii) return line;
                }
                if (c == '\\') {
                    if (i + 1 < t.size() && (static_cast<unsigned char>(t[i + 1]) & 0x80) != 0)
                        return line;
                    const char e = i + 1 < t.size() ? t[i + 1] : '\0';
                    // The blank or line end is left for the next turn instead of being passed
                    // here, so that a line end is still counted in line.
                    if (e == ' ' || e == '\t' || e == '\r' || e == '\n') {
                        skipping = true;
                    } else {
                        ++i;  // the escaped character
                    }
                } else if (c == '"' && closes_multi('"')) {
                    continue;
                }
                break;
            case In::kMultiLiteral:
                if (c == '\'' && closes_multi('\'')) continue;
                break;
        }
        ++i;
    }
    return 0;
}

// Turns the text of one machine file into a Machine. The reading methods return false once fail()
// has recorded a problem, so callers just pass the false on, and load() hands the message out.
// images_ grows across all devices of the file, which is how flash() notices two parts on one
// image. One Loader serves one load(): error_ and images_ are not cleared between calls.
class Loader {
  public:
    Loader(std::string file, std::filesystem::path base_dir)
        : file_(std::move(file)), base_(std::move(base_dir)) {}

    // Null with *error set on failure; on success *error is left as it was. The pointer must not
    // be null. Image files are opened, and created where absent, while the devices are still being
    // read.
    std::unique_ptr<Machine> load(const std::string& text, std::string* error);

  private:
    // Records the first problem; always returns false so callers can `return fail(...)`. The
    // message is one line: a control character it quotes from the file (a line end after which
    // the parser gave up, a quoted key holding one) is written as an escape.
    bool fail(unsigned line, const std::string& msg) {
        // Reading may go on for a while after a failure, so a later message must not replace the
        // first.
        if (!error_.empty()) return false;
        error_ = file_ + ":" + std::to_string(line) + ": ";
        // Read as unsigned so that UTF-8 bytes, 80h and up, are not negative and do not pass for
        // control characters; they go into the message as they are.
        for (unsigned char c : msg) {
            if (c == '\n') {
                error_ += "\\n";
            } else if (c < 0x20 || c == 0x7F) {
                char e[8];
                std::snprintf(e, sizeof e, "\\x%02X", c);
                error_ += e;
            } else {
                error_ += static_cast<char>(c);
            }
        }
        return false;
    }
    static unsigned line_of(const toml::node& n) { return n.source().begin.line; }
    static unsigned line_of(const toml::key& k) { return k.source().begin.line; }

    bool integer(const toml::node& n, const std::string& what, std::int64_t lo, std::int64_t hi,
                 std::int64_t* out);
    bool boolean(const toml::node& n, const std::string& what, bool* out);
    bool string(const toml::node& n, const std::string& what, std::string* out);
    bool device(const toml::table& t, DeviceSpec* d);
    // sizes tells which key is being read, bar_sizes or bars. lines remembers where each value
    // stands, for the checks that device() makes later.
    bool bars(const toml::node& n, DeviceSpec* d, bool sizes,
              std::map<std::string, std::uint32_t>* out, std::map<std::string, unsigned>* lines);
    bool registers(const toml::node& n, std::uint32_t limit,
                   std::map<std::uint32_t, std::uint32_t>* out);
    bool flash(const toml::table& t, const std::string& table_name, DeviceSpec* d);
    bool faults(const toml::node& n, FlashSocket* s);
    bool seprom_stall(const toml::node& n, AtiAdapter::Config* c);
    bool assign_bars(std::vector<DeviceSpec>& devs);

    // The name used in messages; its stem also starts the default image names.
    std::string file_;
    std::filesystem::path base_;
    std::string error_;
    std::vector<std::pair<Machine::ImageFile, unsigned>> images_;  // with the line naming each
};

// Bounds are inclusive, and *out is written only when the value passes. The callers' lo is 0 or 1,
// so the hexadecimal range in the message does not show a negative bound.
bool Loader::integer(const toml::node& n, const std::string& what, std::int64_t lo, std::int64_t hi,
                     std::int64_t* out) {
    if (!n.is_integer()) return fail(line_of(n), "'" + what + "' must be an integer");
    std::int64_t v = n.as_integer()->get();
    if (v < lo || v > hi) {
        char b[160];
        // The name can be long, as registers() passes the key as written; snprintf cuts the
        // message to the buffer.
        std::snprintf(b, sizeof b, "'%s' = %lld is out of range (0x%llX-0x%llX)", what.c_str(),
                      static_cast<long long>(v), static_cast<long long>(lo),
                      static_cast<long long>(hi));
        return fail(line_of(n), b);
    }
    *out = v;
    return true;
}

bool Loader::boolean(const toml::node& n, const std::string& what, bool* out) {
    if (!n.is_boolean()) return fail(line_of(n), "'" + what + "' must be true or false");
    *out = n.as_boolean()->get();
    return true;
}

bool Loader::string(const toml::node& n, const std::string& what, std::string* out) {
    if (!n.is_string()) return fail(line_of(n), "'" + what + "' must be a string");
    *out = n.as_string()->get();
    return true;
}

// Base and size are checked against each other in device(), when both tables have been read. Here
// only the name, the 32-bit range and the form of a size count.
bool Loader::bars(const toml::node& n, DeviceSpec* d, bool sizes,
                  std::map<std::string, std::uint32_t>* out,
                  std::map<std::string, unsigned>* lines) {
    const char* key = sizes ? "bar_sizes" : "bars";
    const toml::table* t = n.as_table();
    if (t == nullptr) return fail(line_of(n), std::string("'") + key + "' must be a table");
    for (auto&& [k, v] : *t) {
        std::string name(k.str());
        bool known = false;
        for (const ApertureDef& a : apertures_of(d->type)) known |= name == a.name;
        if (!known)
            return fail(line_of(k), "type '" + std::string(type_name(d->type)) +
                                        "' has no aperture '" + name + "' in '" + key + "'");
        std::int64_t x = 0;
        if (!integer(v, std::string(key) + "." + name, 0, 0xFFFFFFFFll, &x)) return false;
        // A size has a single bit set: 0x100 & 0xFF is 0 and passes, 0x180 & 0x17F is 0x100 and is
        // refused. Zero is tested separately because it would pass the bit test. device() relies
        // on this when it uses size - 1 as an address mask.
        if (sizes && (x == 0 || (x & (x - 1)) != 0))
            return fail(line_of(v), "'bar_sizes." + name + "' must be a power of two");
        (*out)[name] = static_cast<std::uint32_t>(x);
        (*lines)[name] = line_of(v);
    }
    return true;
}

bool Loader::registers(const toml::node& n, std::uint32_t limit,
                       std::map<std::uint32_t, std::uint32_t>* out) {
    const toml::table* t = n.as_table();
    if (t == nullptr) return fail(line_of(n), "'registers' must be a table");
    for (auto&& [k, v] : *t) {
        std::string s(k.str());
        char* end = nullptr;
        // Base 0 reads the prefix: "0x10" and "16" are both sixteen, "010" is eight. "-4" wraps to
        // a huge number and a number too large saturates, so both fail the limit test below.
        unsigned long long off = std::strtoull(s.c_str(), &end, 0);
        // end stops at the first character not taken, so "10h" is refused and not read as ten. An
        // empty key would leave end at its own terminator and needs a test of its own.
        if (s.empty() || *end != '\0')
            return fail(line_of(k), "register offset '" + s + "' is not a number");
        // With a 64 KiB aperture 0xFFFC is the last offset accepted. The limit also makes the cast
        // to 32 bits below lossless.
        if (off >= limit || off % 4 != 0)
            return fail(line_of(k),
                        "register offset '" + s + "' is not a dword inside the register aperture");
        std::int64_t x = 0;
        if (!integer(v, "registers." + s, 0, 0xFFFFFFFFll, &x)) return false;
        (*out)[static_cast<std::uint32_t>(off)] = static_cast<std::uint32_t>(x);
    }
    return true;
}

// s->part and s->size must be set already: the serial-only faults ask for the part's bus, and cell
// offsets are checked against the size. flash() therefore settles both before its key loop.
bool Loader::faults(const toml::node& n, FlashSocket* s) {
    const toml::table* t = n.as_table();
    if (t == nullptr) return fail(line_of(n), "'faults' must be a table");
    for (auto&& [k, v] : *t) {
        std::string name(k.str());
        FlashFaults& f = s->faults;
        if (name == "never_ready") {
            if (!boolean(v, name, &f.never_ready)) return false;
        } else if (name == "erase_fails") {
            if (!boolean(v, name, &f.erase_fails)) return false;
        } else if (name == "takes_plain_stores") {
            if (!boolean(v, name, &f.takes_plain_stores)) return false;
        } else if (name == "protection_stuck") {
            if (!boolean(v, name, &f.protection_stuck)) return false;
        } else if (name == "wel_stuck") {
            if (s->part->bus != PartBus::kSerial)
                return fail(line_of(k), "'wel_stuck' needs a serial part");
            std::string how;
            if (!string(v, name, &how)) return false;
            if (how != "set" && how != "clear")
                return fail(line_of(v), "'wel_stuck' is \"set\" or \"clear\", not '" + how + "'");
            f.wel_stuck = how == "set" ? 1 : -1;
        } else if (name == "never_ready_after") {
            if (s->part->bus != PartBus::kSerial)
                return fail(line_of(k), "'never_ready_after' needs a serial part");
            const toml::array* a = v.as_array();
            if (a == nullptr)
                return fail(line_of(v), "'never_ready_after' must be an array of opcodes");
            for (const toml::node& e : *a) {
                std::int64_t op = 0;
                if (!integer(e, "never_ready_after", 0, 0xFF, &op)) return false;
                f.never_ready_after.push_back(static_cast<std::uint8_t>(op));
            }
        } else if (name == "stuck_bits") {
            const toml::array* a = v.as_array();
            if (a == nullptr)
                return fail(line_of(v), "'stuck_bits' must be an array of { offset, mask }");
            for (const toml::node& e : *a) {
                const toml::table* et = e.as_table();
                if (et == nullptr)
                    return fail(line_of(e), "'stuck_bits' must be an array of { offset, mask }");
                // -1 cannot come from the file, as the ranges below start at 0 and 1, so it marks
                // a key not given.
                std::int64_t off = -1;
                std::int64_t mask = -1;
                // An entry without times stays stuck for good: 0 is the permanent value, and a
                // file cannot write it, as the range starts at 1.
                std::int64_t times = 0;
                for (auto&& [ek, ev] : *et) {
                    if (ek.str() == "offset") {
                        // The size is at least 1 here, so size - 1 does not wrap; a part of
                        // 0x20000 bytes takes offsets up to 0x1FFFF.
                        if (!integer(ev, "offset", 0, s->size - 1, &off)) return false;
                    } else if (ek.str() == "mask") {
                        if (!integer(ev, "mask", 1, 0xFF, &mask)) return false;
                    } else if (ek.str() == "times") {
                        if (!integer(ev, "times", 1, 0xFFFFFF, &times)) return false;
                    } else {
                        return fail(line_of(ek),
                                    "unknown key '" + std::string(ek.str()) + "' in stuck_bits");
                    }
                }
                if (off < 0 || mask < 0)
                    return fail(line_of(e), "a stuck_bits entry needs both 'offset' and 'mask'");
                f.stuck_bits.push_back({static_cast<std::uint32_t>(off),
                                        static_cast<std::uint8_t>(mask),
                                        static_cast<std::uint32_t>(times)});
            }
        } else if (name == "slow_pages") {
            const toml::array* a = v.as_array();
            if (a == nullptr)
                return fail(line_of(v), "'slow_pages' must be an array of { offset, times }");
            for (const toml::node& e : *a) {
                const toml::table* et = e.as_table();
                if (et == nullptr)
                    return fail(line_of(e), "'slow_pages' must be an array of { offset, times }");
                std::int64_t off = -1;
                // Unlike in stuck_bits, the default is a single occurrence, and a written 0 is
                // accepted.
                std::int64_t times = 1;
                for (auto&& [ek, ev] : *et) {
                    if (ek.str() == "offset") {
                        if (!integer(ev, "offset", 0, s->size - 1, &off)) return false;
                    } else if (ek.str() == "times") {
                        if (!integer(ev, "times", 0, 0xFFFFFF, &times)) return false;
                    } else {
                        return fail(line_of(ek),
                                    "unknown key '" + std::string(ek.str()) + "' in slow_pages");
                    }
                }
                if (off < 0) return fail(line_of(e), "a slow_pages entry needs 'offset'");
                f.slow_pages.push_back(
                    {static_cast<std::uint32_t>(off), static_cast<std::uint32_t>(times)});
            }
        } else {
            return fail(line_of(k), "unknown fault '" + name + "'");
        }
    }
    return true;
}

// opcode is required and after defaults to 0. The fields of *c are set at the end, so a table that
// fails leaves them alone.
bool Loader::seprom_stall(const toml::node& n, AtiAdapter::Config* c) {
    const toml::table* t = n.as_table();
    if (t == nullptr) return fail(line_of(n), "'seprom_stall' must be a table { opcode, after }");
    std::int64_t op = -1;
    std::int64_t after = 0;
    for (auto&& [k, v] : *t) {
        if (k.str() == "opcode") {
            if (!integer(v, "opcode", 0, 0xFF, &op)) return false;
        } else if (k.str() == "after") {
            if (!integer(v, "after", 0, 0xFFFFFF, &after)) return false;
        } else {
            return fail(line_of(k), "unknown key '" + std::string(k.str()) + "' in seprom_stall");
        }
    }
    if (op < 0) return fail(line_of(n), "'seprom_stall' needs 'opcode'");
    c->seprom_stall_opcode = static_cast<int>(op);
    c->seprom_stall_after = static_cast<std::uint32_t>(after);
    return true;
}

// Settles part and size first, then reads the remaining keys, and opens the image last, when its
// size and name are known. The socket stays local until all of it has worked; a return before that
// destroys it, and its cells unmap and close the file.
bool Loader::flash(const toml::table& t, const std::string& table_name, DeviceSpec* d) {
    auto s = std::make_unique<FlashSocket>();
    const toml::node* part = t.get("part");
    if (part == nullptr) return fail(line_of(t), "[" + table_name + "] needs 'part'");
    std::string part_name;
    if (!string(*part, "part", &part_name)) return false;
    s->part = find_part(part_name);
    if (s->part == nullptr) return fail(line_of(*part), "unknown part '" + part_name + "'");
    // 0 here means a part whose size the table has to give.
    s->size = s->part->size;

    // The size first: the checks of the other keys depend on it.
    if (const toml::node* sz = t.get("size")) {
        if (s->part->size != 0)
            return fail(line_of(*sz), "part '" + part_name + "' has a fixed size");
        std::int64_t x = 0;
        if (!integer(*sz, "size", 1, 16 * kMiB, &x)) return false;
        s->size = static_cast<std::uint32_t>(x);
    } else if (s->size == 0) {
        return fail(line_of(*part), "part '" + part_name + "' needs 'size'");
    }

    std::string image;
    unsigned image_line = line_of(t);
    for (auto&& [k, v] : t) {
        std::string name(k.str());
        if (name == "part" || name == "size") continue;
        if (name == "image") {
            if (!string(v, name, &image)) return false;
            if (image.empty()) return fail(line_of(v), "'image' must name a file");
            image_line = line_of(v);
        } else if (name == "wiring" && d->type == Type::kAti) {
            // Reached for ati only; on an nv card the key falls through to the unknown-key error
            // at the end of the chain.
            std::string w;
            if (!string(v, name, &w)) return false;
            if (w == "direct")
                s->wiring = Wiring::kDirect;
            else if (w == "remapped")
                s->wiring = Wiring::kRemapped;
            else if (w == "inverted")
                s->wiring = Wiring::kInverted;
            else
                return fail(line_of(v), "wiring '" + w + "' is not direct, remapped or inverted");
            if (s->wiring != Wiring::kDirect && s->part->bus != PartBus::kParallel)
                return fail(line_of(v), "wiring '" + w + "' needs a parallel part");
        } else if (name == "timing" && v.is_table()) {
            // { program_us = ..., sector_erase_us = ..., chip_erase_us = ... }: the part's own
            // times; those not given stay the datasheet's typical ones.
            PartTimes pt = times_of(*s->part, Timing::kTypical);
            for (auto&& [tk, tv] : *v.as_table()) {
                const std::string key(tk.str());
                // Points at the field the key sets, so one range check and one conversion serve
                // all three.
                std::uint64_t* at = key == "program_us"        ? &pt.program_ns
                                    : key == "sector_erase_us" ? &pt.sector_erase_ns
                                    : key == "chip_erase_us"   ? &pt.chip_erase_ns
                                                               : nullptr;
                if (at == nullptr)
                    return fail(line_of(tk),
                                "timing has program_us, sector_erase_us and "
                                "chip_erase_us, not '" +
                                    key + "'");
                std::int64_t x = 0;
                // Microseconds become nanoseconds: program_us = 20 is stored as 20000. The upper
                // limit, 100 s, comes to 100000000000 ns, which needs the 64-bit field.
                if (!integer(tv, "timing." + key, 0, 100000000, &x)) return false;
                *at = static_cast<std::uint64_t>(x) * 1000;
            }
            s->given_times = pt;
        } else if (name == "timing") {
            std::string how;
            if (!string(v, name, &how)) return false;
            if (how == "typical")
                s->timing = Timing::kTypical;
            else if (how == "max")
                s->timing = Timing::kMax;
            else
                return fail(line_of(v), "timing '" + how + "' is not typical or max");
        } else if (name == "faults") {
            if (!faults(v, s.get())) return false;
        } else if (name == "replies" && (s->part->flags & kRepliesFromMachine) != 0) {
            const toml::table* rt = v.as_table();
            if (rt == nullptr) return fail(line_of(v), "'replies' must be a table");
            for (auto&& [rk, rv] : *rt) {
                std::string op(rk.str());
                char* end = nullptr;
                // The key may be written in any base strtoul takes: 0x9f, 0x9F and 159 name the
                // same opcode. The test that follows lets four codes through, so the cast to a
                // byte loses nothing.
                unsigned long code = std::strtoul(op.c_str(), &end, 0);
                if (op.empty() || *end != '\0' ||
                    (code != 0x15 && code != 0xAB && code != 0x90 && code != 0x9F))
                    return fail(
                        line_of(rk),
                        "replies are given for 0x15, 0xab, 0x90 and 0x9f, not '" + op + "'");
                const toml::array* a = rv.as_array();
                if (a == nullptr || a->empty())
                    return fail(line_of(rv), "reply to '" + op + "' must be an array of bytes");
                std::vector<std::uint8_t> bytes;
                for (const toml::node& e : *a) {
                    std::int64_t x = 0;
                    if (!integer(e, "replies." + op, 0, 0xFF, &x)) return false;
                    bytes.push_back(static_cast<std::uint8_t>(x));
                }
                s->id_replies[static_cast<std::uint8_t>(code)] = bytes;
            }
        } else {
            return fail(line_of(k), "unknown key '" + name + "' in [" + table_name + "]");
        }
    }
    if (image.empty()) {
        char b[64];
        // Bus and device are written in hexadecimal: card.toml with a part at bus 1, device 0,
        // function 0 gives card-01-00-0.rom.
        std::snprintf(b, sizeof b, "-%02x-%02x-%u.rom", d->addr.bus, d->addr.device,
                      d->addr.function);
        image = std::filesystem::path(file_).stem().string() + b;
    }
    std::string err;
    if (!s->cells.open(base_, image, s->size, &err)) return fail(image_line, err);
    // Two parts on one file would each overwrite the other's cells.
    Machine::ImageFile id{s->cells.path(), 0, 0};
    // Device and inode decide, not the name, so "a.rom", "./a.rom" and a hard link to it are seen
    // as one file.
    if (!s->cells.identity(&id.dev, &id.ino))
        return fail(image_line, "cannot read image '" + image + "'");
    for (const auto& [other, line] : images_)
        if (other.dev == id.dev && other.ino == id.ino)
            return fail(image_line, "image '" + image +
                                        "' is already the image of the part at line " +
                                        std::to_string(line));
    images_.emplace_back(id, image_line);
    // With a list that is not empty the cells leave their fast path from here on. The list in
    // faults stays as the file gave it, since the cells wear down a copy.
    s->cells.set_stuck_bits(s->faults.stuck_bits);
    d->flash = std::move(s);
    return true;
}

// Reads the table in three steps: the type and its defaults, then the keys in whatever order the
// table yields them, then the checks that need several keys together. A key whose meaning depends
// on another is only noted in the loop and resolved after it.
bool Loader::device(const toml::table& t, DeviceSpec* d) {
    d->line = line_of(t);
    // The type decides which keys apply, so it is read first.
    const toml::node* type = t.get("type");
    if (type == nullptr)
        return fail(d->line, "[[device]] needs 'type' (\"ati\", \"nv\" or \"pci\")");
    std::string ts;
    if (!string(*type, "type", &ts)) return false;
    if (ts == "ati")
        d->type = Type::kAti;
    else if (ts == "nv")
        d->type = Type::kNv;
    else if (ts == "pci")
        d->type = Type::kPci;
    else
        return fail(line_of(*type), "type '" + ts + "' is not \"ati\", \"nv\" or \"pci\"");
    const bool ati = d->type == Type::kAti;
    const bool nv = d->type == Type::kNv;

    // 0xFFFF stands for a vendor not given: the vendor_id key stops at 0xFFFE, so the test after
    // the loop can only mean that a "pci" table left it out.
    d->id.vendor_id = ati ? 0x1002 : nv ? 0x10DE : 0xFFFF;
    d->id.class_code = ati || nv ? 0x030000 : 0x000000;
    d->link = ati || nv ? Link::kPcie : Link::kPci;
    bool subsys_given = false;
    bool have_bus = false;
    bool have_device = false;
    bool have_device_id = false;
    std::map<std::string, std::uint32_t> bar_values, bar_sizes;
    std::map<std::string, unsigned> bar_lines, size_lines;
    std::int64_t x = 0;
    const toml::node* registers_node = nullptr;

    for (auto&& [k, v] : t) {
        std::string name(k.str());
        const toml::key& key = k;  // a lambda cannot capture a structured binding
        // Used as !only(...) || !integer(...): when the type is wrong the right side is not run,
        // and the error about the type is the one recorded.
        auto only = [&](bool applies) {
            if (!applies)
                fail(line_of(key), "key '" + name + "' does not apply to type '" + ts + "'");
            return applies;
        };
        if (name == "type") continue;
        if (name == "bus") {
            if (!integer(v, name, 0, 255, &x)) return false;
            d->addr.bus = static_cast<std::uint8_t>(x);
            have_bus = true;
        } else if (name == "device") {
            if (!integer(v, name, 0, 31, &x)) return false;
            d->addr.device = static_cast<std::uint8_t>(x);
            have_device = true;
        } else if (name == "function") {
            if (!integer(v, name, 0, 7, &x)) return false;
            d->addr.function = static_cast<std::uint8_t>(x);
        } else if (name == "vendor_id") {
            if (!integer(v, name, 0, 0xFFFE, &x)) return false;
            d->id.vendor_id = static_cast<std::uint16_t>(x);
        } else if (name == "device_id") {
            if (!integer(v, name, 0, 0xFFFF, &x)) return false;
            d->id.device_id = static_cast<std::uint16_t>(x);
            have_device_id = true;
        } else if (name == "subsystem_vendor_id") {
            if (!integer(v, name, 0, 0xFFFF, &x)) return false;
            d->id.subsystem_vendor_id = static_cast<std::uint16_t>(x);
            subsys_given = true;
        } else if (name == "subsystem_id") {
            if (!integer(v, name, 0, 0xFFFF, &x)) return false;
            d->id.subsystem_id = static_cast<std::uint16_t>(x);
        } else if (name == "revision") {
            if (!integer(v, name, 0, 0xFF, &x)) return false;
            d->id.revision = static_cast<std::uint8_t>(x);
        } else if (name == "class") {
            if (!integer(v, name, 0, 0xFFFFFF, &x)) return false;
            d->id.class_code = static_cast<std::uint32_t>(x);
        } else if (name == "command") {
            if (!integer(v, name, 0, 0xFFFF, &x)) return false;
            d->command = static_cast<std::uint16_t>(x);
        } else if (name == "link") {
            std::string l;
            if (!string(v, name, &l)) return false;
            if (l == "agp")
                d->link = Link::kAgp;
            else if (l == "pcie")
                d->link = Link::kPcie;
            else if (l == "pci")
                d->link = Link::kPci;
            else
                return fail(line_of(v), "link '" + l + "' is not \"agp\", \"pcie\" or \"pci\"");
        } else if (name == "capabilities") {
            const toml::array* a = v.as_array();
            if (a == nullptr) return fail(line_of(v), "'capabilities' must be an array of IDs");
            if (a->size() > 8) return fail(line_of(v), "at most 8 extra capabilities fit");
            for (const toml::node& e : *a) {
                if (!integer(e, "capabilities", 1, 0xFF, &x)) return false;
                d->capabilities.push_back(static_cast<std::uint8_t>(x));
            }
        } else if (name == "capability_loop") {
            if (!boolean(v, name, &d->capability_loop)) return false;
        } else if (name == "bars") {
            if (!bars(v, d, false, &bar_values, &bar_lines)) return false;
        } else if (name == "bar_sizes") {
            if (!bars(v, d, true, &bar_sizes, &size_lines)) return false;
        } else if (name == "refuse_map") {
            const toml::array* a = v.as_array();
            if (a == nullptr)
                return fail(line_of(v), "'refuse_map' must be an array of aperture names");
            for (const toml::node& e : *a) {
                std::string an;
                if (!string(e, "refuse_map", &an)) return false;
                const ApertureDef* def = nullptr;
                // An I/O aperture's name is answered like an unknown one, since only memory
                // apertures can be refused.
                for (const ApertureDef& ad : apertures_of(d->type))
                    if (an == ad.name && !ad.io) def = &ad;
                if (def == nullptr)
                    return fail(line_of(e),
                                "type '" + ts + "' has no memory aperture '" + an + "'");
                d->refuse_map.push_back(def->kind);
            }
        } else if (name == "config_read_fails") {
            const toml::array* a = v.as_array();
            if (a == nullptr)
                return fail(line_of(v), "'config_read_fails' must be an array of register offsets");
            for (const toml::node& e : *a) {
                if (!integer(e, name, 0, 0xFF, &x)) return false;
                d->config_read_fails.push_back(static_cast<unsigned>(x));
            }
        } else if (name == "registers") {
            if (!only(ati || nv)) return false;
            registers_node = &v;  // checked against the register aperture's size below
        } else if (name == "strap") {
            if (!only(ati) || !integer(v, name, 0, 15, &x)) return false;
            d->ati.strap = static_cast<std::uint8_t>(x);
        } else if (name == "private_id") {
            if (!only(ati) || !integer(v, name, 0, 15, &x)) return false;
            d->ati.private_id = static_cast<std::uint8_t>(x);
        } else if (name == "seprom_never_idle") {
            if (!only(ati) || !boolean(v, name, &d->ati.seprom_never_idle)) return false;
        } else if (name == "seprom_stall") {
            if (!only(ati) || !seprom_stall(v, &d->ati)) return false;
        } else if (name == "write_gate_reg" || name == "presence_reg") {
            // Both offsets share a range; 0xFFFFC is the last dword below 1 MiB.
            if (!only(ati) || !integer(v, name, 0, 0xFFFFC, &x)) return false;
            if (x % 4 != 0) return fail(line_of(v), "'" + name + "' must be a dword offset");
            if (name == "write_gate_reg")
                d->ati.write_gate_reg = static_cast<std::uint32_t>(x);
            else
                d->ati.presence_reg = static_cast<std::uint32_t>(x);
        } else if (name == "write_gate_mask") {
            if (!only(ati) || !integer(v, name, 1, 0xFFFFFFFFll, &x)) return false;
            d->ati.write_gate_mask = static_cast<std::uint32_t>(x);
        } else if (name == "presence_value") {
            if (!only(ati) || !integer(v, name, 0, 0xFFFFFFFFll, &x)) return false;
            d->ati.presence_value = static_cast<std::uint32_t>(x);
        } else if (name == "presence_fails") {
            if (!only(ati) || !boolean(v, name, &d->ati.presence_fails)) return false;
        } else if (name == "write_gate_fails") {
            if (!only(ati) || !boolean(v, name, &d->ati.write_gate_fails)) return false;
        } else if (name == "rom_at_power_on") {
            if (!only(ati) || !boolean(v, name, &d->rom_at_power_on)) return false;
        } else if (name == "strap_serial") {
            if (!only(nv) || !boolean(v, name, &d->nv.strap_serial)) return false;
            d->strap_serial_given = true;
        } else if (name == "host_clock") {
            if (!only(nv) || !integer(v, name, 0, 0xFFFFFFFFll, &x)) return false;
            d->nv.host_clock = static_cast<std::uint32_t>(x);
        } else if (name == "prom_enable_fails") {
            if (!only(nv) || !boolean(v, name, &d->nv.prom_enable_fails)) return false;
        } else if (name == "flash" || name == "eeprom") {
            if (!only(name == "flash" ? ati : nv)) return false;
            // Read after the address keys, which name the default image.
        } else {
            return fail(line_of(k), "unknown key '" + name + "' in [[device]]");
        }
    }
    if (!have_bus) return fail(d->line, "[[device]] needs 'bus'");
    if (!have_device) return fail(d->line, "[[device]] needs 'device'");
    if (!have_device_id) return fail(d->line, "[[device]] needs 'device_id'");
    if (d->id.vendor_id == 0xFFFF) return fail(d->line, "a \"pci\" device needs 'vendor_id'");
    // Done after the loop because a "pci" function falls back to its vendor_id, which comes from a
    // key.
    if (!subsys_given) d->id.subsystem_vendor_id = ati || nv ? board_vendor_id() : d->id.vendor_id;

    // Goes through the type's aperture table and not through the keys, so BARs come out in the
    // table's order, and those of a card that the file leaves out get their default size.
    for (const ApertureDef& a : apertures_of(d->type)) {
        // A generic function has only the apertures its machine file gives it.
        if (d->type == Type::kPci && !bar_values.count(a.name) && !bar_sizes.count(a.name))
            continue;
        BarSpec b{&a, a.default_size, std::nullopt};
        if (auto it = bar_sizes.find(a.name); it != bar_sizes.end()) {
            // An ati rom, for example, may not go below 2 KiB. The upper limit concerns I/O
            // apertures only, and the power of two was already tested in bars().
            if (it->second < a.min_size || (a.io && it->second > kMaxIoAperture))
                return fail(size_lines[a.name],
                            "'bar_sizes." + std::string(a.name) + "' is out of range");
            b.size = it->second;
        }
        if (auto it = bar_values.find(a.name); it != bar_values.end()) {
            std::uint32_t v = it->second;
            if (a.io && v > 0xFFFF)
                return fail(bar_lines[a.name],
                            "'bars." + std::string(a.name) + "' is not a 16-bit port");
            // Works because sizes are powers of two: size 0x100 makes the mask 0xFF, so 0xE100 is
            // aligned and 0xE180 leaves 0x80. A base of 0 passes for any size.
            if ((v & (b.size - 1)) != 0) {
                char m[160];
                std::snprintf(m, sizeof m, "'bars.%s' = 0x%X is not aligned to its size 0x%X",
                              a.name, v, b.size);
                return fail(bar_lines[a.name], m);
            }
            b.base = v;
        } else if (a.kind == Aperture::kRom) {
            // Unlike an empty base, 0 keeps assign_bars() from giving the ROM an address.
            b.base = 0;  // firmware leaves an add-in board's ROM BAR unassigned
        }
        d->bars.push_back(b);
    }

    if (registers_node != nullptr) {
        // Taken from the BARs as configured, so a bar_sizes entry for regs moves the limit for
        // register offsets with it.
        std::uint32_t limit = 0;
        for (const BarSpec& b : d->bars)
            if (b.def->kind == Aperture::kRegs) limit = b.size;
        if (!registers(*registers_node, limit, ati ? &d->ati.registers : &d->nv.registers))
            return false;
    }

    if (const toml::node* f = t.get(ati ? "flash" : "eeprom"); f != nullptr && (ati || nv)) {
        const toml::table* ft = f->as_table();
        std::string tn = ati ? "device.flash" : "device.eeprom";
        if (ft == nullptr) return fail(line_of(*f), "'" + tn.substr(7) + "' must be a table");
        if (!flash(*ft, tn, d)) return false;
        // A card whose strap is not given is strapped for the part it carries.
        if (nv && !d->strap_serial_given)
            d->nv.strap_serial = d->flash->part->bus == PartBus::kSerial;
    }
    return true;
}

// Places the BARs the machine file leaves open the way firmware would: naturally aligned, clear
// of every BAR the file fixes and of each other.
bool Loader::assign_bars(std::vector<DeviceSpec>& devs) {
    // 64 bits wide, because the end of a BAR at the top of the address space does not fit 32:
    // 0xFFFF0000 + 0x10000 is 0x100000000.
    struct Range {
        std::uint64_t base, size;
    };
    std::vector<Range> mem, io;
    // All fixed BARs go in before anything is placed, including those of devices further down the
    // file. Base 0 is left out, as it stands for a BAR without an address.
    for (const DeviceSpec& d : devs)
        for (const BarSpec& b : d.bars)
            if (b.base && *b.base != 0) (b.def->io ? io : mem).push_back({*b.base, b.size});
    auto place = [](std::vector<Range>& used, std::uint64_t from, std::uint64_t limit,
                    std::uint64_t size, std::uint32_t* out) {
        // Rounds from up to the size and then tries each multiple of it until one fits. Two
        // default ati cards get fb at 0xC0000000 and 0xD0000000 and regs at 0xC8000000 and
        // 0xC8010000: the second fb cannot take 0xC8000000, where the first card's regs already
        // sit.
        for (std::uint64_t at = (from + size - 1) / size * size; at + size <= limit; at += size) {
            bool clash = false;
            // Two ranges clash when each begins before the other ends, so ranges that merely touch
            // do not.
            for (const Range& r : used)
                if (at < r.base + r.size && r.base < at + size) clash = true;
            if (!clash) {
                // Recorded at once, so the next BAR keeps clear of this one too.
                used.push_back({at, size});
                *out = static_cast<std::uint32_t>(at);
                return true;
            }
        }
        return false;
    };
    for (DeviceSpec& d : devs)
        for (BarSpec& b : d.bars) {
            if (b.base) continue;
            std::uint32_t at = 0;
            // I/O goes from port 0xC000 to the end of the 16-bit port space, memory from 3 GiB up
            // to 0xFEC00000. A BAR may end exactly at the limit but not pass it.
            bool ok = b.def->io ? place(io, 0xC000, 0x10000, b.size, &at)
                                : place(mem, 0xC0000000ull, 0xFEC00000ull, b.size, &at);
            if (!ok)
                return fail(d.line, "no room for the '" + std::string(b.def->name) + "' aperture");
            b.base = at;
        }
    return true;
}

// Screens and parses the text, reads the tables into DeviceSpecs, places the open BARs, then
// builds the machine. Whatever the file can get wrong is found before the building starts; after
// the last test of error_ there is no return of null.
std::unique_ptr<Machine> Loader::load(const std::string& text, std::string* error) {
    // Must come before toml::parse(), which has no defined result for the text this finds.
    if (const unsigned at = untestable_text_line(text); at != 0) {
        fail(at, "non-ASCII text outside a string or comment (or where a backslash ends a line)");
        *error = error_;
        return nullptr;
    }
    toml::table root;
    try {
        root = toml::parse(text, file_);
    } catch (const toml::parse_error& e) {
        fail(e.source().begin.line, std::string(e.description()));
        *error = error_;
        return nullptr;
    }
    std::vector<DeviceSpec> devs;
    // -1 means that no clock_read_us was given; the machine then keeps its own tick cost.
    std::int64_t clock_read_ns = -1;
    for (auto&& [k, v] : root) {
        if (k.str() == "host") {
            // The PC itself: what one read of the tick count costs.
            const toml::table* h = v.as_table();
            if (h == nullptr) {
                fail(line_of(v), "'host' must be a table ([host])");
                break;
            }
            for (auto&& [hk, hv] : *h) {
                if (hk.str() != "clock_read_us") {
                    fail(line_of(hk), "unknown key '" + std::string(hk.str()) + "' in [host]");
                    break;
                }
                std::int64_t us = 0;
                if (!integer(hv, "clock_read_us", 1, 1000000, &us)) break;
                clock_read_ns = us * 1000;
            }
            // The breaks above leave only the inner loop; a recorded error has to end the outer
            // one too.
            if (!error_.empty()) break;
            continue;
        }
        if (k.str() != "device") {
            fail(line_of(k), "unknown key '" + std::string(k.str()) + "'");
            break;
        }
        const toml::array* a = v.as_array();
        if (a == nullptr || !a->is_array_of_tables()) {
            fail(line_of(v), "'device' must be an array of tables ([[device]])");
            break;
        }
        for (const toml::node& e : *a) {
            DeviceSpec d;
            // The outer loop may still look at other keys after this break, without effect on the
            // message, as fail() keeps the first.
            if (!device(*e.as_table(), &d)) break;
            // devs holds the functions accepted so far, so each new one is compared with all
            // before it, and the message can name the line of the other.
            for (const DeviceSpec& o : devs)
                if (o.addr == d.addr)
                    fail(d.line, "two functions at " + d.addr.text() + " (the other is at line " +
                                     std::to_string(o.line) + ")");
            if (!error_.empty()) break;
            // Moved because the spec owns its flash socket. The pointers in its BarSpecs go to the
            // static aperture tables and stay good.
            devs.push_back(std::move(d));
        }
    }
    if (error_.empty()) assign_bars(devs);
    if (!error_.empty()) {
        *error = error_;
        return nullptr;
    }

    // From here every BarSpec has a base, from the file, as 0 for a ROM, or from assign_bars(), so
    // the uses of *b.base below find a value.
    auto m = std::make_unique<Machine>();
    m->set_name(file_);
    for (const auto& [id, line] : images_) m->add_image_file(id);
    if (clock_read_ns > 0) m->set_tick_read_ns(static_cast<std::uint64_t>(clock_read_ns));
    for (DeviceSpec& d : devs) {
        if (d.flash) {
            // Without a capture the lambda converts to a plain function pointer, and the machine
            // comes back to it through busy_context. That pointer stays good when the unique_ptr
            // is handed on, since the Machine itself does not move. Both are set before the socket
            // goes into the adapter.
            d.flash->busy_started = [](void* ctx, BusyKind k, std::uint64_t until) {
                static_cast<Machine*>(ctx)->part_busy(k, until);
            };
            d.flash->busy_context = m.get();
        }
        std::unique_ptr<PciFunction> f;
        switch (d.type) {
            case Type::kAti:
                // The ROM's base goes into the adapter's config, so it has to be found before the
                // adapter is made, while add_bar() can only be called afterwards. An unassigned
                // ROM BAR gives 0.
                for (const BarSpec& b : d.bars)
                    if (b.def->kind == Aperture::kRom && !d.rom_at_power_on)
                        d.ati.rom_unrouted_base = *b.base;
                d.ati.clock = m->clock();
                // A card without a flash table hands over a null socket.
                f = std::make_unique<AtiAdapter>(d.addr, d.id, d.ati, std::move(d.flash));
                break;
            case Type::kNv:
                d.nv.clock = m->clock();
                f = std::make_unique<NvAdapter>(d.addr, d.id, d.nv, std::move(d.flash));
                break;
            case Type::kPci:
                f = std::make_unique<GenericPci>("pci", d.addr, d.id);
                break;
        }
        for (const BarSpec& b : d.bars)
            f->add_bar(b.def->kind, b.def->reg, b.def->io, b.size, *b.base);
        f->build_capabilities(d.capabilities, d.link, d.capability_loop);
        f->set_command(d.command);
        for (Aperture a : d.refuse_map) f->refuse_map(a);
        for (unsigned r : d.config_read_fails) f->fail_bios_read(r);
        m->add_function(std::move(f));
    }
    // Function 0 of a device that carries several says so in its header type.
    for (const auto& f : m->functions()) {
        // A second pass, since function 0 can stand behind the others in the file. A function 2 at
        // bus 1, device 0 marks function 0 there; if the file has no function 0, nothing is
        // marked.
        PciAddress a = f->address();
        if (a.function != 0) {
            if (PciFunction* f0 = m->function_at(a.bus, a.device, 0)) f0->set_multifunction();
        }
    }
    return m;
}

}  // namespace

// A null error is allowed here: the Loader writes through its pointer without a test, so it gets a
// local string instead. base_dir is where images are looked for; the name serves messages and
// default image names and is not opened.
std::unique_ptr<Machine> load_machine_text(const std::string& toml,
                                           const std::filesystem::path& base_dir,
                                           const std::string& name_for_messages,
                                           std::string* error) {
    std::string ignored;
    Loader l(name_for_messages, base_dir);
    return l.load(toml, error ? error : &ignored);
}

// Gives the same tables by the type's name as a machine file writes it; an unknown name gives an
// empty span.
std::span<const ApertureDef> machine_apertures(std::string_view type) {
    if (type == "ati") return kAtiApertures;
    if (type == "nv") return kNvApertures;
    if (type == "pci") return kPciApertures;
    return {};
}

// Reads the file under a size limit and leaves the rest to load_machine_text(). A failed read is
// reported without a line number, and error may be null.
std::unique_ptr<Machine> load_machine_file(const std::filesystem::path& path, std::string* error) {
    std::string text, why;
    // The prefix is cut from the reason so that the path is not named twice: the path's length
    // plus 2 for the colon and the blank. min() keeps substr() from throwing when why is shorter
    // than that.
    if (!safefile::read(path.string(), safefile::kMachineLimit, &text, &why)) {
        // why is "PATH: REASON"
        if (error)
            *error = path.string() + ": cannot read the machine file: " +
                     why.substr(std::min(why.size(), path.string().size() + 2));
        return nullptr;
    }
    std::filesystem::path dir = path.parent_path();
    // A bare name like card.toml has no parent path, and opening an empty directory name would
    // fail.
    if (dir.empty()) dir = ".";
    return load_machine_text(text, dir, path.string(), error);
}

}  // namespace sim
