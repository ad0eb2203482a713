// What the device models behind the PCI functions are built of: register files, sparse memory,
// the socket a flash part sits in on a board, and the plain function that is neither an ATI nor
// an NV adapter (those live in sim/ati.h and sim/nv.h).
//
// Each adapter keeps its whole state (register file, straps, flash) in itself. The register
// files here are plain storage; the adapters give particular registers a behaviour (the ATI
// serial-ROM controller and ROM write gate, the NV PROM access and serial link) in their own
// register and ROM accessors.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "sim/flash.h"
#include "sim/parts.h"
#include "sim/pci.h"

namespace sim {

// 32-bit registers that hold what was written; unwritten registers read 0 (or their seed).
// Accesses of any width and alignment are served byte by byte, little-endian.
class RegisterFile {
  public:
    RegisterFile() = default;
    // A copy remembers nothing of the original's slots: they point into the original's map.
    RegisterFile(const RegisterFile& o) : regs_(o.regs_) {}
    RegisterFile& operator=(const RegisterFile& o) {
        regs_ = o.regs_;
        seen_ = {};
        return *this;
    }
    // A program's register accesses are almost all whole aligned dwords: those are one lookup.
    std::uint32_t read(std::uint32_t off, unsigned width) const {
        return width == 4 && (off & 3) == 0 ? get(off) : read_any(off, width);
    }
    void write(std::uint32_t off, unsigned width, std::uint32_t v) {
        if (width == 4 && (off & 3) == 0)
            slot(off) = v;
        else
            write_any(off, width, v);
    }
    std::uint32_t get(std::uint32_t off) const {  // the dword at off & ~3
        const std::uint32_t* p = find(off & ~3u);
        return p != nullptr ? *p : 0;
    }
    void set(std::uint32_t off, std::uint32_t v) { slot(off & ~3u) = v; }
    // Every register that was seeded or written, in address order.
    const std::map<std::uint32_t, std::uint32_t>& touched() const { return regs_; }
    // Appends them to a state file as one TOML line: registers = { "0x0040" = 0x..., ... }
    void append_toml(std::string& out) const;

  private:
    // A program polls a handful of registers millions of times: the last register seen in each
    // of a few slots is remembered (its map node never moves), also when it is not in the map.
    struct Seen {
        std::uint32_t reg = 1;  // no register: registers are dword aligned
        std::uint32_t* value = nullptr;
    };
    static constexpr unsigned kSlots = 16;
    static unsigned slot_of(std::uint32_t reg) { return (reg >> 2 ^ reg >> 8) & (kSlots - 1); }
    const std::uint32_t* find(std::uint32_t reg) const {
        const Seen& s = seen_[slot_of(reg)];
        return s.reg == reg ? s.value : look_up(reg);
    }
    const std::uint32_t* look_up(std::uint32_t reg) const;  // and remember it in its slot
    std::uint32_t& slot(std::uint32_t reg) {
        Seen& s = seen_[slot_of(reg)];
        return s.reg == reg && s.value != nullptr ? *s.value : enter(reg);
    }
    std::uint32_t& enter(std::uint32_t reg);  // slot() for a register not in its slot
    std::uint32_t read_any(std::uint32_t off, unsigned width) const;
    void write_any(std::uint32_t off, unsigned width, std::uint32_t v);

    std::map<std::uint32_t, std::uint32_t> regs_;
    mutable std::array<Seen, kSlots> seen_{};
};

// Memory such as a frame buffer: reads 0 until written, pages allocated on first write.
class SparseMemory {
  public:
    std::uint32_t read(std::uint32_t off, unsigned width) const;
    void write(std::uint32_t off, unsigned width, std::uint32_t v);

  private:
    static constexpr std::uint32_t kPage = 4096;
    std::unordered_map<std::uint32_t, std::vector<std::uint8_t>> pages_;
};

enum class Wiring { kDirect, kRemapped, kInverted };
const char* wiring_name(Wiring w);

// What a part starts that keeps it busy.
enum class BusyKind { kErase, kProgram, kStatusWrite };

// A flash part on a board, with the board's wiring and the part's faults.
struct FlashSocket {
    const PartInfo* part = nullptr;
    std::uint32_t size = 0;  // the part's size (from the machine file for a row of size 0)
    Wiring wiring = Wiring::kDirect;
    Timing timing = Timing::kTypical;  // the machine file's `timing`
    // A part quicker or slower than its datasheet row: the machine file's `timing` given as
    // times (a test that looks at every command on the wires need not wait out a 2 s erase).
    std::optional<PartTimes> given_times;
    FlashFaults faults;
    // A part whose row takes its identification replies from the machine file: the reply to
    // each opcode the file names.
    std::map<std::uint8_t, std::vector<std::uint8_t>> id_replies;
    FlashStorage cells;

    PartTimes times() const { return given_times ? *given_times : times_of(*part, timing); }

    // Told when the part starts an operation and until when (virtual ns) it will be busy; the
    // machine passes it on to whoever watches the parts (a cut in the middle of an erase).
    // (A plain callback and its context: a program starts some 65,000 operations.)
    void (*busy_started)(void* ctx, BusyKind k, std::uint64_t until_ns) = nullptr;
    void* busy_context = nullptr;
    void started(BusyKind k, std::uint64_t until_ns) const {
        if (busy_started != nullptr) busy_started(busy_context, k, until_ns);
    }
};

// Any other function: its IDs, class and capability list, and optionally a memory BAR (10h) and
// an I/O BAR (14h) of plain storage.
class GenericPci : public PciFunction {
  public:
    using PciFunction::PciFunction;
    std::uint32_t aperture_read(Aperture a, std::uint32_t off, unsigned width) override;
    void aperture_write(Aperture a, std::uint32_t off, unsigned width, std::uint32_t v) override;

  private:
    SparseMemory mem_;
    RegisterFile io_;
};

}  // namespace sim
