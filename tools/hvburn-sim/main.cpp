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
// Every file the simulator writes (the trace, the states, a preset's machine file and images) is
// written under a temporary name beside it and renamed into place when complete, never through a
// link; the trace, written as the run goes, is renamed when the run ends, at a power cut too. An
// output that cannot be written ends the run with one line on standard error and status 124.
//
// --vcd FILE writes the serial lines of every board as a value change dump in virtual time, and
// --spi-log FILE the serial parts' own log of the commands they received (wires.cpp).
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "common/options.h"
#include "guard.h"
#include "options.h"
#include "safefile/safefile.h"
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

const char* const kUsage =
    "usage: hvburn-sim [OPTION]... [--] HVBURN-WORD...\n"
    "Runs hvburn on a simulated PC. Options (--opt value or --opt=value):\n"
    "  --machine FILE           the machine file (default hvburn-machine.toml, made on first use)\n"
    "  --preset NAME            write a ready-made machine to the machine file first (list: all)\n"
    "  --trace FILE             every bus access with its virtual time\n"
    "  --trace-digest FILE      a digest of that trace (FNV-1a 64 and its size), not the trace\n"
    "  --state-out FILE         the volatile state after the run\n"
    "  --cut-state-out FILE     the volatile state at a power cut or the time bound\n"
    "  --cut-after-writes N     a power cut after the N-th bus write (status 125)\n"
    "  --cut-at-us T            a power cut at virtual time T microseconds (status 125)\n"
    "  --cut-during PHASE[:N]   a power cut in the middle of the N-th erase, program or busy\n"
    "                           operation of a flash part (status 125)\n"
    "  --max-virtual-ms M       stop a run still going after M ms of virtual time (status 123)\n"
    "  --signal-at-us T[:SIG]   send SIGINT (or TERM, HUP) at virtual time T microseconds\n"
    "  --vcd FILE               the boards' serial lines as a value change dump\n"
    "  --spi-log FILE           the serial parts' own log of the commands they received\n"
    "  -h, --help               this text\n"
    "  --version                the program version and the board maker's id\n"
    "The first word that is none of these, or every word after --, is hvburn's command line.\n"
    "Exit status: hvburn's; 2 for a wrong command line; 123 time bound; 124 the machine or an\n"
    "output could not be set up; 125 power cut.\n";

// One line on standard error: a control character a name or value carries is shown escaped.
void say(const std::string& msg) {
    std::string line = "hvburn-sim: ";
    for (unsigned char c : msg) {
        if (c < 0x20 || c == 0x7F) {
            char e[8];
            std::snprintf(e, sizeof e, "\\x%02X", c);
            line += e;
        } else {
            line += static_cast<char>(c);
        }
    }
    std::fprintf(stderr, "%s\n", line.c_str());
}

[[noreturn]] void setup_error(const std::string& msg) {
    say(msg);
    std::exit(kStatusSetupError);
}

// The default machine is found, not named: in a directory others can write to it may have been
// planted. It is used only when it is a regular file of the user running, not through a link.
void check_default_machine(const std::string& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return;  // absent: made from the default preset
    std::string why;
    if (S_ISLNK(st.st_mode))
        why = "is a symbolic link";
    else if (!S_ISREG(st.st_mode))
        why = "is not a regular file";
    else if (st.st_uid != geteuid())
        why = "belongs to another user (uid " + std::to_string(st.st_uid) + ")";
    if (!why.empty())
        setup_error("the default machine " + path + " " + why +
                    "; not used (name a machine file with --machine)");
}

// The run's machine and its outputs, reachable from the exit handler.
sim::Machine* g_machine = nullptr;
safefile::Output g_trace;
std::string g_trace_digest;  // where the digest goes
std::FILE* g_digest_stream = nullptr;

// The trace's digest, taken as it is written: a run of millions of accesses is compared with
// another without either trace ever being on disk.
struct TraceDigest {
    std::uint64_t hash = 1469598103934665603ull;
    std::uint64_t bytes = 0;
} g_digest;

ssize_t digest_write(void* cookie, const char* buf, std::size_t n) {
    auto* d = static_cast<TraceDigest*>(cookie);
    for (std::size_t i = 0; i < n; ++i)
        d->hash = (d->hash ^ static_cast<unsigned char>(buf[i])) * 1099511628211ull;
    d->bytes += n;
    return static_cast<ssize_t>(n);
}
std::string g_state_out;
std::string g_cut_state_out;

// What ended a run before hvburn did. The machine has one alarm for the time bound and the
// timed cuts (--cut-at-us, --cut-during) and one write counter; the run stops inside the bus
// access that reached either.
enum class Stop { kPowerCut, kTimeBound };

// The write counter stops the run on the very write it counts to, so a count at the limit is
// that cut. Otherwise the alarm rang: the bound when the clock has reached it, since a timed cut
// is only armed (or kept) when it comes before the bound.
Stop stop_of(const sim::Machine& m, std::uint64_t cut_writes, std::uint64_t bound_ms) {
    if (cut_writes != 0 && m.write_count() == cut_writes) return Stop::kPowerCut;
    if (bound_ms != 0 && m.now_ns() >= bound_ms * 1000000ull) return Stop::kTimeBound;
    return Stop::kPowerCut;
}

// Writes the state to `state` (when named) and puts the trace in place. false when either
// failed, after saying so.
bool end_outputs(const std::string& state) {
    bool ok = true;
    std::string error;
    if (g_trace.is_open()) {
        g_machine->set_trace(nullptr);
        if (!g_trace.commit(&error)) {
            say(error);
            ok = false;
        }
    }
    if (g_digest_stream != nullptr) {
        g_machine->set_trace(nullptr);
        std::fclose(g_digest_stream);
        g_digest_stream = nullptr;
        char line[64];
        std::snprintf(line, sizeof line, "%016llx %llu\n",
                      static_cast<unsigned long long>(g_digest.hash),
                      static_cast<unsigned long long>(g_digest.bytes));
        if (!safefile::write(g_trace_digest, line, &error)) {
            say(error);
            ok = false;
        }
    }
    if (!state.empty() && !safefile::write(state, g_machine->state_toml(), &error)) {
        say(error);
        ok = false;
    }
    return ok;
}

void finish_run() {
    if (g_machine == nullptr) return;
    g_machine->nosound();  // the tone log ends with the run
    g_machine->finish();   // the PC stays on: a page write under way completes
    finish_wires();
    if (!end_outputs(g_state_out)) {
        // A run whose outputs are missing did not succeed, whatever hvburn said.
        std::fflush(stdout);
        _exit(kStatusSetupError);
    }
}

}  // namespace

int main(int argc, char** argv) {
    simcli::Options o;
    std::string error;
    if (!simcli::parse(std::vector<std::string>(argv + 1, argv + argc), &o, &error)) {
        if (!o.usage_error) setup_error(error);
        // A command line that is wrong as such: the convention of every Linux tool.
        std::fprintf(stderr, "hvburn-sim: %s\n", error.c_str());
        return 2;
    }
    if (o.help) {
        std::fputs(kUsage, stdout);
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
    if (o.version) {
        std::printf("%s\n", opts::Parser("hvburn-sim", kUsage, {}).version_text().c_str());
        return std::fflush(stdout) == 0 ? 0 : 1;
    }

    if (o.preset == "list") {
        for (const sim::Preset& p : sim::all_presets())
            std::printf("%-12s %s%s\n", std::string(p.name).c_str(),
                        std::string(p.description).c_str(),
                        p.name == sim::kDefaultPreset ? " (default)" : "");
        return 0;
    }

    std::filesystem::path machine = o.machine.empty() ? kDefaultMachine : o.machine;
    if (o.machine.empty()) check_default_machine(machine);
    if (!o.preset.empty()) {
        const sim::Preset* p = sim::find_preset(o.preset);
        if (p == nullptr) setup_error("no preset '" + o.preset + "' (--preset list shows them)");
        if (!sim::write_preset(*p, machine, &error)) setup_error(error);
    } else if (struct stat st{}; o.machine.empty() && lstat(machine.c_str(), &st) != 0) {
        const sim::Preset* p = sim::find_preset(sim::kDefaultPreset);
        if (!sim::write_preset(*p, machine, &error)) setup_error(error);
        std::error_code ec;
        std::filesystem::path where = std::filesystem::absolute(machine, ec);
        std::fprintf(stderr, "hvburn-sim: created the default machine %s (preset %s)\n",
                     (ec ? machine : where).c_str(), std::string(p->name).c_str());
    }

    std::unique_ptr<sim::Machine> m = sim::load_machine_file(machine, &error);
    if (!m) setup_error(error);

    // No output may land on the flash it records, and a name that cannot be written stops the
    // run before it starts, not after.
    simguard::protect(*m);
    for (const std::string* out :
         {&o.trace, &o.trace_digest, &o.state_out, &o.cut_state_out, &o.vcd, &o.spi_log}) {
        std::string image;
        if (out->empty()) continue;
        if (simguard::is_image(out->c_str(), false, &image))
            setup_error("cannot write " + *out + ": it is the flash image " + image +
                        " of the simulated machine");
        if (!safefile::can_write(*out, &error)) setup_error(error);
    }

    if (!o.trace.empty()) {
        if (!g_trace.open(o.trace, &error)) setup_error(error);
        std::setvbuf(g_trace.stream(), nullptr, _IOFBF, 1 << 16);
        m->set_trace(g_trace.stream());
    }
    if (!o.trace_digest.empty()) {
        if (!o.trace.empty()) setup_error("--trace and --trace-digest cannot both be given");
        g_trace_digest = o.trace_digest;
        g_digest_stream = fopencookie(&g_digest, "w", {nullptr, digest_write, nullptr, nullptr});
        if (g_digest_stream == nullptr) setup_error("cannot take the trace's digest");
        std::setvbuf(g_digest_stream, nullptr, _IOFBF, 1 << 16);
        m->set_trace(g_digest_stream);
    }
    start_wires(*m, o.vcd, o.spi_log);
    if (o.cut_after_writes != 0) m->set_cut_after_writes(o.cut_after_writes);
    if (o.cut_at) m->set_cut_at_ns(o.cut_at_ns);
    for (const simcli::Options::Signal& s : o.signals) {
        const int sig = s.sig;
        m->add_event_at_ns(s.at_ns, [sig] { ::raise(sig); });
    }
    // The bound and a timed power cut share the machine's one alarm: the earlier one wins.
    std::uint64_t bound_ms = 0;
    if (o.max_virtual_ms != 0 && (!o.cut_at || o.max_virtual_ms * 1000000ull < o.cut_at_ns)) {
        bound_ms = o.max_virtual_ms;
        m->set_cut_at_ns(bound_ms * 1000000ull);
    }
    if (o.cut_during != simcli::CutPhase::kNone) {
        // In the middle of the operation's busy time: the part is then neither before nor after
        // it. An earlier cut or bound still wins.
        m->set_busy_observer([mp = m.get(), kind = o.cut_during, left = o.cut_during_n](
                                 sim::BusyKind k, std::uint64_t until) mutable {
            const bool wanted =
                kind == simcli::CutPhase::kAnyBusy ||
                (kind == simcli::CutPhase::kErase && k == sim::BusyKind::kErase) ||
                (kind == simcli::CutPhase::kProgram && k == sim::BusyKind::kProgram);
            if (left == 0 || !wanted) return;
            if (--left != 0) return;
            const std::uint64_t now = mp->now_ns();
            const std::uint64_t at = until > now + 1 ? now + (until - now) / 2 : now + 1;
            if (at < mp->cut_at_ns()) mp->set_cut_at_ns(at);
        });
    }
    // A power cut ends the run at once and saves nothing but the flash (pushed to its files
    // before this is called); asked for, the state of that instant goes to its own file, and
    // the trace up to it is put in place.
    m->set_cut_handler([bound_ms, cut_writes = o.cut_after_writes](const std::string& where) {
        const Stop stop = stop_of(*g_machine, cut_writes, bound_ms);
        const bool ok = end_outputs(g_cut_state_out);
        std::fflush(stdout);
        if (stop == Stop::kTimeBound)
            std::fprintf(stderr, "hvburn-sim: virtual time bound of %llu ms reached\n",
                         static_cast<unsigned long long>(bound_ms));
        else
            std::fprintf(stderr, "hvburn-sim: %s\n", where.c_str());
        std::fflush(stderr);
        _exit(!ok                        ? kStatusSetupError
              : stop == Stop::kTimeBound ? kStatusTimeBound
                                         : kStatusPowerCut);
    });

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
