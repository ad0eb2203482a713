/*
 * Turns the words before hvburn's own into an Options record, checking the form of numbers and
 * names but opening no file. One index walks the words: the loop in parse moves it from option to
 * option, and the value helper moves it over a value given as a separate word. A failure stops the
 * reading at once with one message. usage_error splits failures in two: main ends with status 2
 * when it is set and 124 when it is not.
 */
#include "options.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>

namespace simcli {
namespace {

// Decimal digits only, and *out is written only on success. The first-character test is needed
// because strtoull skips blanks and accepts a sign: "-1" would come back as a huge count. Overflow
// shows in errno, trailing text such as "5x" in *end.
bool parse_count(const std::string& s, std::uint64_t* out) {
    if (s.empty() || s[0] < '0' || s[0] > '9') return false;
    char* end = nullptr;
    errno = 0;
    unsigned long long v = std::strtoull(s.c_str(), &end, 10);
    if (errno != 0 || *end != '\0') return false;
    *out = v;
    return true;
}

// Microseconds, fractions allowed, to the nearest nanosecond: "1.5" gives 1500, "0.0004" gives 0.
// The first-character test keeps out signs, blanks, "inf" and "nan", which strtod would take.
bool parse_us(const std::string& s, std::uint64_t* ns) {
    if (s.empty() || !(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return false;
    char* end = nullptr;
    errno = 0;
    double v = std::strtod(s.c_str(), &end);
    // The upper limit is 1.8e16 ns, well inside 64 bits, so the conversion below cannot overflow.
    if (errno != 0 || *end != '\0' || v < 0 || v > 1.8e13) return false;
    *ns = static_cast<std::uint64_t>(v * 1000.0 + 0.5);
    return true;
}

}  // namespace

bool parse(const std::vector<std::string>& args, Options* o, std::string* error) {
    *o = Options{};
    std::size_t i = 0;
    std::string v;
    // --opt=value: the value given with the option's own word.
    bool has_inline = false;
    std::string inline_value;
    // Leaves the option's value in v. A separate word is taken whatever it looks like, so "--trace
    // --vcd" names a trace file "--vcd"; stepping i here keeps the loop from reading that word as
    // an option.
    auto value = [&](const std::string& opt) {
        if (has_inline) {
            v = inline_value;
            return true;
        }
        if (i + 1 >= args.size()) {
            *error = "option " + opt + " needs a value";
            o->usage_error = true;
            return false;
        }
        v = args[++i];
        return true;
    };
    // A file name is the rest of its word: an empty one names nothing.
    auto file = [&](const std::string& opt, std::string* out) {
        if (!value(opt)) return false;
        if (v.empty()) {
            *error = "option " + opt + " needs a file name";
            return false;
        }
        *out = v;
        return true;
    };
    for (; i < args.size(); ++i) {
        std::string a = args[i];
        if (a == "--") {
            ++i;
            break;
        }
        has_inline = false;
        // Split at the first '=' only: "--trace=a=b" names the file "a=b".
        if (const std::size_t eq = a.find('='); a.rfind("--", 0) == 0 && eq != std::string::npos) {
            inline_value = a.substr(eq + 1);
            a = a.substr(0, eq);
            has_inline = true;
        }
        if (a == "-h" || a == "--help") {
            o->help = true;
            return true;
        }
        if (a == "--version") {
            o->version = true;
            return true;
        }
        if (a == "--machine") {
            if (!file(a, &o->machine)) return false;
        } else if (a == "--preset") {
            if (!value(a)) return false;
            o->preset = v;
        } else if (a == "--trace") {
            if (!file(a, &o->trace)) return false;
        } else if (a == "--trace-digest") {
            if (!file(a, &o->trace_digest)) return false;
        } else if (a == "--state-out") {
            if (!file(a, &o->state_out)) return false;
        } else if (a == "--cut-state-out") {
            if (!file(a, &o->cut_state_out)) return false;
        } else if (a == "--vcd") {
            if (!file(a, &o->vcd)) return false;
        } else if (a == "--spi-log") {
            if (!file(a, &o->spi_log)) return false;
        } else if (a == "--cut-after-writes") {
            if (!value(a)) return false;
            // Zero is refused because main reads it as no cut at all.
            if (!parse_count(v, &o->cut_after_writes) || o->cut_after_writes == 0) {
                *error = "--cut-after-writes needs a count of 1 or more, not '" + v + "'";
                return false;
            }
        } else if (a == "--cut-at-us") {
            if (!value(a)) return false;
            if (!parse_us(v, &o->cut_at_ns)) {
                *error = "--cut-at-us needs a time in microseconds, not '" + v + "'";
                return false;
            }
            // Time 0 is a valid cut, so a flag, not the time, records that one was asked for.
            o->cut_at = true;
        } else if (a == "--signal-at-us") {
            if (!value(a)) return false;
            const std::size_t colon = v.find(':');
            const std::string name = colon == std::string::npos ? "INT" : v.substr(colon + 1);
            const int sig = name == "INT"    ? SIGINT
                            : name == "TERM" ? SIGTERM
                            : name == "HUP"  ? SIGHUP
                                             : 0;
            std::uint64_t ns = 0;
            // "5:TERM" gives 5000 ns and SIGTERM; without a colon substr takes the whole word and
            // the signal is SIGINT. A name left empty, as in "5:", is refused.
            if (sig == 0 || !parse_us(v.substr(0, colon), &ns)) {
                *error =
                    "--signal-at-us needs T[:INT|TERM|HUP] with T in microseconds, not '" + v + "'";
                return false;
            }
            o->signals.push_back({ns, sig});
        } else if (a == "--cut-during") {
            if (!value(a)) return false;
            const std::size_t colon = v.find(':');
            const std::string kind = v.substr(0, colon);
            o->cut_during = kind == "erase"     ? CutPhase::kErase
                            : kind == "program" ? CutPhase::kProgram
                            : kind == "busy"    ? CutPhase::kAnyBusy
                                                : CutPhase::kNone;
            if (o->cut_during == CutPhase::kNone ||
                (colon != std::string::npos &&
                 (!parse_count(v.substr(colon + 1), &o->cut_during_n) || o->cut_during_n == 0))) {
                *error =
                    "--cut-during needs erase, program or busy, optionally with :N (N >= 1), "
                    "not '" +
                    v + "'";
                return false;
            }
        } else if (a == "--max-virtual-ms") {
            if (!value(a)) return false;
            // The limit equals the one in parse_us, 1.8e16 ns, so main's multiplication by 1000000
            // cannot wrap.
            if (!parse_count(v, &o->max_virtual_ms) || o->max_virtual_ms == 0 ||
                o->max_virtual_ms > 18000000000ull) {
                *error = "--max-virtual-ms needs a count of 1 or more, not '" + v + "'";
                return false;
            }
        } else if (a.rfind("--", 0) == 0) {
            // A mistyped option must never become hvburn's first word: the run would rehearse
            // nothing while looking like it did.
            *error = "unknown option " + a + " (hvburn's words go after --; --help lists ours)";
            o->usage_error = true;
            return false;
        } else {
            break;  // hvburn's first word
        }
    }
    // i now stands on hvburn's first word, past any "--". From here words are copied unread, even
    // those spelled like the simulator's options.
    for (; i < args.size(); ++i) o->words.push_back(args[i]);
    return true;
}

}  // namespace simcli
