// hvburn-sim: hvburn on the simulated PC.
//
//   hvburn-sim [--machine FILE] [--preset NAME] [--trace FILE] [--state-out FILE]
//              [--cut-state-out FILE]
//              [--cut-after-writes N] [--cut-at-us T] [--max-virtual-ms M]
//              [--signal-at-us T[:INT|TERM|HUP]]... [--cut-during erase|program|busy[:N]]
//              [--vcd FILE] [--spi-log FILE] [--] WORD...
//
// The simulator's own options come first; the first word that is not one of them (or every word
// after "--") is hvburn's command line, passed on untouched. Standard output belongs to hvburn:
// everything the simulator itself says goes to standard error.
//
// --max-virtual-ms M bounds the run's virtual time: a program still running after M ms of
// simulated time is stopped there (the flash keeps what it held at that instant), one line on
// standard error says so, and the exit status is 123. A run that polls for ever thus ends, and a
// caller such as a soak tells it from every status hvburn itself gives.
//
// --signal-at-us T[:NAME] sends the process SIGINT (or SIGTERM, SIGHUP) when virtual time
// reaches T us, as an operator's Ctrl-C or a shutdown would at that instant of the run; it may be
// given more than once.
//
// --cut-during KIND[:N] cuts the power in the middle of the N-th (default first) operation of that
// kind that any flash part starts: an erase, a program (a byte, a page, an auto-increment step),
// or, with busy, any operation including a status write. The part itself says what it is doing,
// so no trace is needed to find the erase.
//
// --state-out FILE is written when the run ends by itself; a power cut saves nothing. To see what
// a cut caught in flight (a page the serial-ROM controller was collecting, say), --cut-state-out
// FILE writes the same state at the instant of a power cut or of the time bound.
//
// --vcd FILE writes the serial lines of every board as a value change dump in virtual time, and
// --spi-log FILE the serial parts' own log of the commands they received (wires.cpp).
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "sim/machine.h"
#include "sim/presets.h"

int hvburn_main(int argc, char** argv);
void start_wires(sim::Machine& m, const std::string& vcd, const std::string& log);
void finish_wires();

namespace {

constexpr int kStatusSetupError = 124;
constexpr int kStatusPowerCut = 125;
constexpr int kStatusTimeBound = 123;
constexpr const char* kDefaultMachine = "hvburn-machine.toml";

struct Options {
    std::string machine;
    std::string preset;
    std::string trace;
    std::string state_out;
    std::string cut_state_out;  // the state at a power cut or the time bound
    std::uint64_t cut_after_writes = 0;
    bool cut_at = false;
    std::uint64_t cut_at_ns = 0;
    std::uint64_t max_virtual_ms = 0;  // 0: no bound
    struct Signal {
        std::uint64_t at_ns;
        int sig;
    };
    std::vector<Signal> signals;
    int cut_during = -1;  // a BusyKind, or 3 for any; -1: none
    std::uint64_t cut_during_n = 1;
    std::string vcd;
    std::string spi_log;
    std::vector<std::string> words;  // hvburn's command line
};

[[noreturn]] void setup_error(const std::string& msg) {
    std::fprintf(stderr, "hvburn-sim: %s\n", msg.c_str());
    std::exit(kStatusSetupError);
}

bool parse_count(const std::string& s, std::uint64_t* out) {
    if (s.empty() || s[0] < '0' || s[0] > '9') return false;
    char* end = nullptr;
    errno = 0;
    unsigned long long v = std::strtoull(s.c_str(), &end, 10);
    if (errno != 0 || *end != '\0') return false;
    *out = v;
    return true;
}

bool parse_us(const std::string& s, std::uint64_t* ns) {
    if (s.empty() || !(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return false;
    char* end = nullptr;
    errno = 0;
    double v = std::strtod(s.c_str(), &end);
    if (errno != 0 || *end != '\0' || v < 0 || v > 1.8e13) return false;
    *ns = static_cast<std::uint64_t>(v * 1000.0 + 0.5);
    return true;
}

Options parse(int argc, char** argv) {
    Options o;
    int i = 1;
    auto value = [&](const std::string& opt) -> std::string {
        if (i + 1 >= argc) setup_error("option " + opt + " needs a value");
        return argv[++i];
    };
    for (; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--") {
            ++i;
            break;
        }
        if (a == "--machine") {
            o.machine = value(a);
        } else if (a == "--preset") {
            o.preset = value(a);
        } else if (a == "--trace") {
            o.trace = value(a);
        } else if (a == "--state-out") {
            o.state_out = value(a);
        } else if (a == "--cut-state-out") {
            o.cut_state_out = value(a);
        } else if (a == "--vcd") {
            o.vcd = value(a);
        } else if (a == "--spi-log") {
            o.spi_log = value(a);
        } else if (a == "--cut-after-writes") {
            std::string v = value(a);
            if (!parse_count(v, &o.cut_after_writes) || o.cut_after_writes == 0)
                setup_error("--cut-after-writes needs a count of 1 or more, not '" + v + "'");
        } else if (a == "--cut-at-us") {
            std::string v = value(a);
            if (!parse_us(v, &o.cut_at_ns))
                setup_error("--cut-at-us needs a time in microseconds, not '" + v + "'");
            o.cut_at = true;
        } else if (a == "--signal-at-us") {
            std::string v = value(a);
            const std::size_t colon = v.find(':');
            const std::string name = colon == std::string::npos ? "INT" : v.substr(colon + 1);
            const int sig = name == "INT"    ? SIGINT
                            : name == "TERM" ? SIGTERM
                            : name == "HUP"  ? SIGHUP
                                             : 0;
            std::uint64_t ns = 0;
            if (sig == 0 || !parse_us(v.substr(0, colon), &ns))
                setup_error("--signal-at-us needs T[:INT|TERM|HUP] with T in microseconds, not '" +
                            v + "'");
            o.signals.push_back({ns, sig});
        } else if (a == "--cut-during") {
            std::string v = value(a);
            const std::size_t colon = v.find(':');
            const std::string kind = v.substr(0, colon);
            o.cut_during = kind == "erase"     ? static_cast<int>(sim::BusyKind::kErase)
                           : kind == "program" ? static_cast<int>(sim::BusyKind::kProgram)
                           : kind == "busy"    ? 3
                                               : -1;
            if (o.cut_during < 0 ||
                (colon != std::string::npos &&
                 (!parse_count(v.substr(colon + 1), &o.cut_during_n) || o.cut_during_n == 0)))
                setup_error(
                    "--cut-during needs erase, program or busy, optionally with :N (N >= 1), "
                    "not '" +
                    v + "'");
        } else if (a == "--max-virtual-ms") {
            std::string v = value(a);
            if (!parse_count(v, &o.max_virtual_ms) || o.max_virtual_ms == 0 ||
                o.max_virtual_ms > 18000000000ull)
                setup_error("--max-virtual-ms needs a count of 1 or more, not '" + v + "'");
        } else {
            break;  // hvburn's first word
        }
    }
    for (; i < argc; ++i) o.words.push_back(argv[i]);
    return o;
}

// The run's machine and its outputs, reachable from the exit handler.
sim::Machine* g_machine = nullptr;
std::FILE* g_trace = nullptr;
std::string g_state_out;
std::string g_cut_state_out;

void write_state(const std::string& path) {
    if (g_machine == nullptr || path.empty()) return;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << g_machine->state_toml();
    if (!out) std::fprintf(stderr, "hvburn-sim: cannot write %s\n", path.c_str());
}

void finish_run() {
    if (g_machine == nullptr) return;
    g_machine->nosound();  // the tone log ends with the run
    g_machine->finish();   // the PC stays on: a page write under way completes
    if (g_trace != nullptr) std::fflush(g_trace);
    finish_wires();
    write_state(g_state_out);
}

}  // namespace

int main(int argc, char** argv) {
    Options o = parse(argc, argv);

    if (o.preset == "list") {
        for (const sim::Preset& p : sim::all_presets())
            std::printf("%-12s %s%s\n", std::string(p.name).c_str(),
                        std::string(p.description).c_str(),
                        p.name == sim::kDefaultPreset ? " (default)" : "");
        return 0;
    }

    std::filesystem::path machine = o.machine.empty() ? kDefaultMachine : o.machine;
    std::string error;
    if (!o.preset.empty()) {
        const sim::Preset* p = sim::find_preset(o.preset);
        if (p == nullptr) setup_error("no preset '" + o.preset + "' (--preset list shows them)");
        if (!sim::write_preset(*p, machine, &error)) setup_error(error);
    } else if (o.machine.empty() && !std::filesystem::exists(machine)) {
        const sim::Preset* p = sim::find_preset(sim::kDefaultPreset);
        if (!sim::write_preset(*p, machine, &error)) setup_error(error);
        std::error_code ec;
        std::filesystem::path where = std::filesystem::absolute(machine, ec);
        std::fprintf(stderr, "hvburn-sim: created the default machine %s (preset %s)\n",
                     (ec ? machine : where).c_str(), std::string(p->name).c_str());
    }

    std::unique_ptr<sim::Machine> m = sim::load_machine_file(machine, &error);
    if (!m) setup_error(error);

    if (!o.trace.empty()) {
        g_trace = std::fopen(o.trace.c_str(), "w");
        if (g_trace == nullptr)
            setup_error("cannot write the trace " + o.trace + ": " + std::strerror(errno));
        std::setvbuf(g_trace, nullptr, _IOFBF, 1 << 16);
        m->set_trace(g_trace);
    }
    start_wires(*m, o.vcd, o.spi_log);
    if (o.cut_after_writes != 0) m->set_cut_after_writes(o.cut_after_writes);
    if (o.cut_during >= 0) {
        // In the middle of the operation's busy time: the part is then neither before nor after it.
        m->set_busy_observer([mp = m.get(), kind = o.cut_during, left = o.cut_during_n](
                                 sim::BusyKind k, std::uint64_t until) mutable {
            if (left == 0 || (kind != 3 && static_cast<int>(k) != kind)) return;
            if (--left != 0) return;
            const std::uint64_t now = mp->now_ns();
            const std::uint64_t at = until > now + 1 ? now + (until - now) / 2 : now + 1;
            if (at < mp->cut_at_ns()) mp->set_cut_at_ns(at);
        });
    }
    for (const Options::Signal& s : o.signals) {
        const int sig = s.sig;
        m->add_event_at_ns(s.at_ns, [sig] { ::raise(sig); });
    }
    if (o.cut_at) m->set_cut_at_ns(o.cut_at_ns);
    // A power cut ends the run at once and saves nothing but the flash; asked for, the state of
    // that instant goes to its own file.
    if (!o.cut_state_out.empty()) {
        m->set_cut_handler([](const std::string& where) {
            write_state(g_cut_state_out);
            std::fflush(stdout);
            std::fprintf(stderr, "hvburn-sim: %s\n", where.c_str());
            std::fflush(stderr);
            _exit(kStatusPowerCut);
        });
    }
    if (o.max_virtual_ms != 0) {
        // The bound and a timed power cut share the machine's one alarm: the earlier one wins.
        const std::uint64_t bound_ns = o.max_virtual_ms * 1000000ull;
        if (!o.cut_at || bound_ns < o.cut_at_ns) {
            m->set_cut_at_ns(bound_ns);
            const std::uint64_t ms = o.max_virtual_ms;
            m->set_cut_handler([ms, bound_ns](const std::string& where) {
                write_state(g_cut_state_out);
                std::fflush(stdout);
                // Told apart by the clock: a cut in the middle of an operation is a timed cut too.
                const bool bound = where.rfind("power cut at ", 0) == 0 && g_machine != nullptr &&
                                   g_machine->now_ns() >= bound_ns;
                if (bound)
                    std::fprintf(stderr, "hvburn-sim: virtual time bound of %llu ms reached\n",
                                 static_cast<unsigned long long>(ms));
                else
                    std::fprintf(stderr, "hvburn-sim: %s\n", where.c_str());
                std::fflush(stderr);
                _exit(bound ? kStatusTimeBound : kStatusPowerCut);
            });
        }
    }

    // The machine outlives every exit path of the program: hvburn may end with exit() anywhere.
    g_machine = m.release();
    g_state_out = o.state_out;
    g_cut_state_out = o.cut_state_out;
    sim::install(g_machine);
    std::atexit(finish_run);

    std::vector<std::string> words = o.words;
    std::vector<char*> args;
    static char name[] = "hvburn";
    args.push_back(name);
    for (std::string& w : words) args.push_back(w.data());
    args.push_back(nullptr);
    return hvburn_main(static_cast<int>(args.size() - 1), args.data());
}
