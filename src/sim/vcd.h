// The serial links of a machine's boards as a logic analyser would record them.
//
// A probe is clipped to every board that carries a serial part: on an NV board to the four lines
// of the bit-banged link as the part sees them, on an ATI board to the lines between the
// serial-ROM controller and its part. The record is a value change dump (VCD, 1 ns timescale,
// virtual time) with one scope per board, holding chip select (active low), clock, data to the
// part, data from the part and the part's busy state; and, beside it, the part's own log of the
// commands it received, one line per command. Both are written as the run goes: only the changes
// still to come of the byte the ATI controller is shifting are held, never the run.
//
// The recorder only listens. It knows the lines and the parts, not what the program on the
// machine is doing.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace sim {

class Machine;

class WireRecorder {
  public:
    // Clips probes to the serial links of `m`. `vcd` and `log` are open files to write to
    // (nullptr: that record is not kept); the recorder does not close them.
    WireRecorder(Machine& m, std::FILE* vcd, std::FILE* log);
    ~WireRecorder();
    WireRecorder(const WireRecorder&) = delete;
    WireRecorder& operator=(const WireRecorder&) = delete;

    // The run has ended (by itself or by a power cut): the record is completed (the
    // instruction the controller was shifting drawn to its end, a part's end of busy) and
    // pushed to the files. false when a write failed.
    bool finish();

    // The scope names of the boards recorded, in bus order ("nv_02_00_0").
    std::vector<std::string> boards() const;

    class Probe;

  private:
    friend class Probe;
    void change(std::uint64_t at, unsigned signal, bool level);
    void flush_until(std::uint64_t t);
    void write_change(std::uint64_t at, unsigned signal, bool level);
    void write_header();

    Machine& machine_;
    std::FILE* vcd_;
    std::FILE* log_;
    std::vector<std::unique_ptr<Probe>> probes_;
    // Changes still to come (the rest of a byte being shifted, a part's end of busy), in time
    // order from `next_` on; changes at one instant keep the order they came in. They nearly
    // always come later than all that wait, so a new one is put in place from the end.
    struct Pending {
        std::uint64_t at;
        unsigned signal;
        bool level;
    };
    std::vector<Pending> pending_;
    std::size_t next_ = 0;
    std::vector<bool> level_;         // each signal's level as written
    std::vector<std::string> codes_;  // and its identifier in the dump
    std::uint64_t written_ns_ = 0;
    bool finished_ = false;
};

}  // namespace sim
