// The reader of a saved `lspci -xxxx` dump: one header line per function ("01:00.0 VGA compatible
// controller: ..."), then lines of 16 bytes each ("00: 02 10 59 51 ..."). A dump that stops
// before the standard 256 bytes cannot describe the function's capability list or ROM BAR, so it
// is refused rather than completed with guesses.
#include <cctype>
#include <cstdio>
#include <sstream>

#include "capture/capture.h"

namespace capture {

namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Reads `n` hex digits at s[*i]; false when any is missing.
bool hex_field(const std::string& s, std::size_t* i, unsigned n, unsigned* v) {
    unsigned x = 0;
    for (unsigned k = 0; k < n; ++k, ++*i) {
        if (*i >= s.size() || hex_digit(s[*i]) < 0) return false;
        x = x * 16 + static_cast<unsigned>(hex_digit(s[*i]));
    }
    *v = x;
    return true;
}

// "[DDDD:]BB:DD.F " at the start of the line.
bool header(const std::string& s, Function* f) {
    std::size_t i = 0;
    unsigned a = 0, b = 0, d = 0, fn = 0;
    if (s.size() > 4 && s[4] == ':') {
        if (!hex_field(s, &i, 4, &a) || s[i++] != ':') return false;
    }
    if (!hex_field(s, &i, 2, &b) || i >= s.size() || s[i++] != ':') return false;
    if (!hex_field(s, &i, 2, &d) || i >= s.size() || s[i++] != '.') return false;
    if (!hex_field(s, &i, 1, &fn) || fn > 7 || d > 31) return false;
    if (i < s.size() && s[i] != ' ') return false;
    f->bus = b;
    f->device = d;
    f->function = fn;
    return true;
}

std::string hex2(unsigned v) {
    char b[8];
    std::snprintf(b, sizeof b, "%02x", v);
    return b;
}

std::string bdf(const Function& f) {
    char b[16];
    std::snprintf(b, sizeof b, "%02x:%02x.%x", f.bus, f.device, f.function);
    return b;
}

}  // namespace

bool parse_lspci(const std::string& text, const std::string& name, std::vector<Function>* out,
                 std::string* error) {
    std::istringstream in(text);
    std::string s;
    unsigned line = 0, last_data_line = 0;
    std::vector<Function> fns;
    auto fail = [&](unsigned at, const std::string& msg) {
        *error = name + ":" + std::to_string(at) + ": " + msg;
        return false;
    };
    // A function's dump must hold the standard header and device-specific area.
    auto complete = [&]() {
        if (fns.empty()) return true;
        const Function& f = fns.back();
        const std::size_t n = f.config.size();
        if (n == 256 || n == 4096) return true;
        // 64 bytes is all of the space that lspci shows a user other than root.
        if (n == 64)
            return fail(last_data_line, "the dump of " + bdf(f) +
                                            " ends after 64 bytes, as lspci shows it to a user "
                                            "other than root: run `lspci -xxxx` as root");
        return fail(last_data_line ? last_data_line : f.line,
                    "the dump of " + bdf(f) + " ends after " + std::to_string(n) +
                        " bytes; `lspci -xxxx` shows 256 or 4096");
    };
    while (std::getline(in, s)) {
        ++line;
        if (!s.empty() && s.back() == '\r') s.pop_back();
        bool blank = true;
        for (char c : s) blank &= std::isspace(static_cast<unsigned char>(c)) != 0;
        if (blank) continue;
        Function f;
        if (header(s, &f)) {
            if (!complete()) return false;
            for (const Function& g : fns)
                if (g.bus == f.bus && g.device == f.device && g.function == f.function)
                    return fail(line, "function " + bdf(f) + " appears twice");
            f.line = line;
            fns.push_back(f);
            last_data_line = 0;
            continue;
        }
        // A data line: an offset of two or three hex digits, a colon, 16 bytes.
        std::size_t colon = s.find(':');
        unsigned off = 0;
        std::size_t i = 0;
        if (colon == std::string::npos || colon < 2 || colon > 3 ||
            !hex_field(s, &i, colon, &off) || colon + 1 >= s.size() || s[colon + 1] != ' ')
            return fail(line, "not a line of `lspci -xxxx` output");
        if (fns.empty()) return fail(line, "configuration bytes before any function's line");
        Function& cur = fns.back();
        if (off != cur.config.size())
            return fail(line, "offset " + hex2(off) + " where " +
                                  hex2(static_cast<unsigned>(cur.config.size())) + " was due");
        if (cur.config.size() >= 4096)
            return fail(line, "more than 4096 configuration bytes for " + bdf(cur));
        i = colon + 1;
        for (unsigned k = 0; k < 16; ++k) {
            unsigned v = 0;
            if (i >= s.size() || s[i++] != ' ' || !hex_field(s, &i, 2, &v))
                return fail(line, "16 bytes in hex expected after the offset");
            cur.config.push_back(static_cast<std::uint8_t>(v));
        }
        while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
        if (i != s.size()) return fail(line, "16 bytes in hex expected after the offset");
        last_data_line = line;
    }
    if (fns.empty()) return fail(line ? line : 1, "no PCI function in the dump");
    if (!complete()) return false;
    *out = std::move(fns);
    return true;
}

}  // namespace capture
