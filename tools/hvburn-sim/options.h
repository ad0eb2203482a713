// hvburn-sim's own options, read apart from running anything, so that a fuzz target can throw any
// command line at the reader.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace simcli {

// What a part is doing when --cut-during cuts the power.
enum class CutPhase { kNone, kErase, kProgram, kAnyBusy };

struct Options {
    std::string machine;
    std::string preset;
    std::string trace;
    std::string trace_digest;  // a digest of the trace instead of the trace
    std::string state_out;
    std::string cut_state_out;  // the state at a power cut or the time bound
    std::string vcd;            // the serial lines as a value change dump
    std::string spi_log;        // the serial parts' command log
    std::uint64_t cut_after_writes = 0;
    bool cut_at = false;
    std::uint64_t cut_at_ns = 0;
    std::uint64_t max_virtual_ms = 0;  // 0: no bound
    struct Signal {
        std::uint64_t at_ns;
        int sig;
    };
    std::vector<Signal> signals;            // --signal-at-us
    CutPhase cut_during = CutPhase::kNone;  // --cut-during, the N-th such operation
    std::uint64_t cut_during_n = 1;
    std::vector<std::string> words;  // hvburn's command line
    bool help = false;               // -h, --help
    bool version = false;            // --version
    bool usage_error = false;        // the error is the command line's: status 2
};

// Reads the simulator's options from `args` (the command line without the program name): they
// come first, and the first word that is not one of them (or every word after "--") starts
// hvburn's command line. --opt=value is --opt value; a word that starts with "--" and is none of
// ours is refused, never passed on. On error: false and *error, one line.
bool parse(const std::vector<std::string>& args, Options* o, std::string* error);

}  // namespace simcli
