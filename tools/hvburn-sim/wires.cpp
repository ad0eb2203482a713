// hvburn-sim --vcd FILE / --spi-log FILE: the boards' serial lines as a value change dump, and
// the serial parts' own log of the commands they received (see sim/vcd.h).
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "sim/machine.h"
#include "sim/vcd.h"

namespace {

std::FILE* g_vcd = nullptr;
std::FILE* g_log = nullptr;
std::unique_ptr<sim::WireRecorder> g_wires;
std::string g_names;  // the files, for the message that a write failed

// Written in place as the run goes; the other outputs' temp-name-and-rename helper is meant to
// take these over too.
std::FILE* open_record(const std::string& path, const char* what) {
    if (path.empty()) return nullptr;
    std::FILE* f = std::fopen(path.c_str(), "w");
    if (f == nullptr) {
        std::fprintf(stderr, "hvburn-sim: cannot write the %s %s: %s\n", what, path.c_str(),
                     std::strerror(errno));
        std::exit(124);
    }
    // Written as the run goes, in large pieces.
    std::setvbuf(f, nullptr, _IOFBF, 1 << 16);
    g_names += (g_names.empty() ? "" : " or ") + path;
    return f;
}

}  // namespace

// The records end with the run, whether it ends by itself or by a power cut.
void finish_wires() {
    if (!g_wires) return;
    bool ok = g_wires->finish();
    if (g_vcd != nullptr) ok = std::fclose(g_vcd) == 0 && ok;
    if (g_log != nullptr) ok = std::fclose(g_log) == 0 && ok;
    g_vcd = g_log = nullptr;
    g_wires.reset();
    if (!ok) std::fprintf(stderr, "hvburn-sim: cannot write %s\n", g_names.c_str());
}

void start_wires(sim::Machine& m, const std::string& vcd, const std::string& log) {
    if (vcd.empty() && log.empty()) return;
    g_vcd = open_record(vcd, "VCD");
    g_log = open_record(log, "SPI log");
    g_wires = std::make_unique<sim::WireRecorder>(m, g_vcd, g_log);
    m.set_cut_listener(finish_wires);
}
