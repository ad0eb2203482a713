// Small helpers for the simulator's own tests: a machine from a text, in a scratch directory.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "platform/platform.h"
#include "sim/machine.h"

namespace simtest {

// What a test's cut handler throws: the machine lost power at the point it names.
struct PowerCut : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct Scratch {
    std::filesystem::path dir;
    Scratch() {
        char t[] = "/tmp/hvsim-XXXXXX";
        dir = mkdtemp(t);
    }
    ~Scratch() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
};

inline std::unique_ptr<sim::Machine> load(const std::string& text, const Scratch& s,
                                          std::string* err = nullptr) {
    std::string e;
    auto m = sim::load_machine_text(text, s.dir, "m.toml", &e);
    if (err != nullptr) *err = e;
    return m;
}

// When a signal was last handed to the program (0: none since the machine was watched), and how
// long its handler then takes.
inline std::uint64_t handed_at = 0;
inline std::uint32_t handler_ms = 0;
inline void note_signal(int, bool) {
    handed_at = sim::installed()->now_ns();
    if (handler_ms != 0) plat::delay_ms(handler_ms);
}

// The machine of `text`, installed, its power cuts thrown as PowerCut and its signals noted by
// note_signal (whose handler then takes `handler` ms); null after a failure of the test.
inline std::unique_ptr<sim::Machine> watched_machine(const std::string& text, const Scratch& s,
                                                     std::uint32_t handler = 0) {
    std::string err;
    auto m = load(text, s, &err);
    EXPECT_NE(m, nullptr) << err;
    if (m == nullptr) return nullptr;
    m->set_cut_handler([](const std::string& where) { throw PowerCut(where); });
    sim::install(m.get());
    plat::on_signal(note_signal);
    handed_at = 0;
    handler_ms = handler;
    return m;
}

// The end of a run on the installed machine: the text of its trace file (closed here), with
// the signal handler and the machine taken away for the next run.
inline std::string end_run(std::FILE* trace) {
    std::string text;
    std::rewind(trace);
    for (int ch; (ch = std::fgetc(trace)) != EOF;) text += static_cast<char>(ch);
    std::fclose(trace);
    plat::on_signal(nullptr);
    sim::install(nullptr);
    return text;
}

// A scratch file for a run's trace; null when there is none (the run fails, its machine taken
// away).
inline std::FILE* scratch_trace() {
    std::FILE* f = std::tmpfile();
    if (f == nullptr) {
        ADD_FAILURE() << "no scratch file for the trace";
        sim::install(nullptr);
    }
    return f;
}

// How a poll on the installed machine ended, as the program and the machine see it: the power
// cut that ended it (if one did), the instant, the bus writes so far, the machine's state, the
// instant a signal was last handed over, and the trace.
struct PollEnd {
    std::string cut;
    std::uint64_t end_ns = 0;
    std::uint64_t writes = 0;
    std::string state;
    std::uint64_t signal_ns = 0;
    std::string trace;
};

// Runs `poll` on the installed machine `m` from now, traced when asked, with a power cut at
// `cut_at_ns` and an event raising SIGINT at `signal_at_ns` (0: none); a cut ends it with a
// PowerCut. The machine is taken away after.
template <class Poll>
PollEnd watched_poll(sim::Machine& m, bool traced, std::uint64_t cut_at_ns,
                     std::uint64_t signal_at_ns, Poll poll) {
    PollEnd e;
    if (cut_at_ns != 0) m.set_cut_at_ns(cut_at_ns);
    if (signal_at_ns != 0) m.add_event_at_ns(signal_at_ns, [] { raise(SIGINT); });
    std::FILE* f = scratch_trace();
    if (f == nullptr) return e;
    if (traced) m.set_trace(f);
    try {
        poll();
    } catch (const PowerCut& x) {
        e.cut = x.what();
    }
    e.end_ns = m.now_ns();
    e.writes = m.write_count();
    e.state = m.state_toml();
    m.set_trace(nullptr);
    (void)plat::clock_ticks();  // a signal still caught is handed over here
    e.signal_ns = handed_at;
    e.trace = end_run(f);
    return e;
}

// A poll made in one call ended as the same poll made access by access.
inline void expect_same_end(const PollEnd& one, const PollEnd& loop) {
    EXPECT_EQ(one.cut, loop.cut);
    EXPECT_EQ(one.end_ns, loop.end_ns);
    EXPECT_EQ(one.writes, loop.writes);
    EXPECT_EQ(one.signal_ns, loop.signal_ns);
    EXPECT_EQ(one.state, loop.state);
    EXPECT_TRUE(one.trace == loop.trace) << "the traces differ";
}

// One ATI AGP board on bus 1 and one NV PCIe board on bus 2, fixed apertures.
inline const char* kTwoBoards = R"(
[[device]]
type = "ati"
bus = 1
device = 0
device_id = 0x5159
link = "agp"
bars = { fb = 0xd0000000, io = 0xc000, regs = 0xfe000000, rom = 0xfd000000 }
registers = { 0x40 = 0x11223344 }
[device.flash]
part = "sst39sf010"
image = "ati.rom"

[[device]]
type = "nv"
bus = 2
device = 0
device_id = 0x0141
link = "pcie"
bars = { regs = 0xf0000000 }
)";

}  // namespace simtest
