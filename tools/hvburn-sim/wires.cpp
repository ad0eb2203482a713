// hvburn-sim --vcd FILE / --spi-log FILE: the boards' serial lines as a value change dump, and
// the serial parts' own log of the commands they received (see sim/vcd.h).
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "safefile/safefile.h"
#include "sim/machine.h"
#include "sim/vcd.h"

namespace {

// Written as the run goes under a temporary name beside each file, renamed into place when the
// run ends (by itself or by a power cut), like every other output of the simulator.
safefile::Output g_vcd;
safefile::Output g_log;
std::unique_ptr<sim::WireRecorder> g_wires;

std::FILE* open_record(safefile::Output* out, const std::string& path) {
    if (path.empty()) return nullptr;
    std::string error;
    if (!out->open(path, &error)) {
        std::fprintf(stderr, "hvburn-sim: %s\n", error.c_str());
        std::exit(124);
    }
    // Written as the run goes, in large pieces.
    std::setvbuf(out->stream(), nullptr, _IOFBF, 1 << 16);
    return out->stream();
}

}  // namespace

// The records end with the run, whether it ends by itself or by a power cut.
void finish_wires() {
    if (!g_wires) return;
    bool ok = g_wires->finish();
    g_wires.reset();
    for (safefile::Output* out : {&g_vcd, &g_log}) {
        if (!out->is_open()) continue;
        std::string error;
        if (!ok) {
            out->discard();
            std::fprintf(stderr, "hvburn-sim: cannot write %s\n", out->path().c_str());
        } else if (!out->commit(&error)) {
            std::fprintf(stderr, "hvburn-sim: %s\n", error.c_str());
        }
    }
}

void start_wires(sim::Machine& m, const std::string& vcd, const std::string& log) {
    if (vcd.empty() && log.empty()) return;
    std::FILE* v = open_record(&g_vcd, vcd);
    std::FILE* l = open_record(&g_log, log);
    g_wires = std::make_unique<sim::WireRecorder>(m, v, l);
    m.set_cut_listener(finish_wires);
}
