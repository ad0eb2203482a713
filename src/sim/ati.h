// The simulated ATI display adapter.
//
// Configuration space with four BARs: 10h frame buffer, 14h I/O (registers 00h-FFh), 18h register
// aperture, 30h expansion ROM. The register file is plain storage except for the registers the
// controller gives a meaning:
//
//   E0h        chip configuration; bits 19-16 hold the private id (read-only)
//   E4h        straps; bits 23-20 hold the ROM-type strap latched at reset (read-only)
//   1C0h/1C4h  SEPROM_CNTL1 / SEPROM_CNTL2 of the serial-ROM controller
//   198h-1A0h  VIP pad registers (plain storage)
//   gate       the ROM write gate, by default bit 7 of register 30h: a parallel part sees stores
//              from the ROM aperture only while it is open
//   presence   a read-only flash-presence register, when the machine file places one
//
// Behind the ROM aperture sits the flash: a parallel part through the board's wiring, or a serial
// part that the serial-ROM controller reads while it is in read mode. The image file holds what
// the controller reads, so plain reads return the image whatever the wiring; the wiring decides
// what the part makes of command cycles.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sim/adapters.h"
#include "sim/parallel_flash.h"
#include "sim/spi_flash.h"

namespace sim {

// How a board connects a parallel part to the controller's ROM interface: which part address
// and data a store at a window offset presents to the part, and back.
struct RomWiring {
    RomWiring(Wiring k = Wiring::kDirect) : kind(k), flip_(k == Wiring::kInverted ? 0xFFFFu : 0) {}
    const Wiring kind;
    // The inverted board complements address lines 0-15 (the only ones through its buffers)
    // and what the controller drives onto the data lines: a program's every command cycle.
    std::uint32_t part_address(std::uint32_t window_offset) const {
        if (kind == Wiring::kRemapped) [[unlikely]]
            return rearranged_address(window_offset);
        return window_offset ^ flip_;
    }
    std::uint8_t part_data(std::uint8_t window_byte) const {
        if (kind == Wiring::kRemapped) [[unlikely]]
            return rearranged_data(window_byte);
        return static_cast<std::uint8_t>(window_byte ^ flip_);
    }
    std::uint32_t window_offset(std::uint32_t part_address) const;
    // What the part drives back passes the inverted board unchanged.
    std::uint8_t window_data(std::uint8_t part_byte) const {
        return kind == Wiring::kRemapped ? remapped_data_back(part_byte) : part_byte;
    }
    // What the part drives to give the controller `window_byte` (the inverse of window_data).
    std::uint8_t part_data_read(std::uint8_t window_byte) const;

  private:
    // part_address and part_data on the remapped board.
    std::uint32_t rearranged_address(std::uint32_t window_offset) const;
    std::uint8_t rearranged_data(std::uint8_t window_byte) const;
    // window_data on the remapped board.
    static std::uint8_t remapped_data_back(std::uint8_t part_byte);

    std::uint32_t flip_;  // the lines the direct and the inverted boards complement
};

// The part behind the ROM aperture, as the controller's ROM interface reaches it.
class AtiRom {
  public:
    virtual ~AtiRom() = default;
    virtual std::uint8_t read(std::uint32_t off) = 0;
    virtual void store(std::uint32_t off, std::uint8_t v) = 0;
};

// A parallel part: every access reaches the part's command decoder as the wiring presents it
// (stores only when the gate lets them); what the part answers comes back through the wiring.
class ParallelRom final : public AtiRom {
  public:
    ParallelRom(FlashSocket* socket, Clock clock);
    // In array mode the part answers with its cells, and the cells hold what the controller
    // reads: the board's rearrangement of address and data lines on the way in is undone on
    // the way back, whatever the wiring.
    std::uint8_t read(std::uint32_t off) override {
        if (flash_.reads_array()) return cells_->read(off);
        // A program polls a busy part many times a byte, and its status has no address.
        if (flash_.operating()) return wiring_.window_data(flash_.operation_status());
        return read_part(off);
    }
    void store(std::uint32_t off, std::uint8_t v) override {
        flash_.write(wiring_.part_address(off), wiring_.part_data(v));
    }
    // In array mode the cells are what reads give until the next store.
    const std::uint8_t* plain_bytes(std::uint32_t off, std::uint32_t* n) const {
        return flash_.reads_array() ? cells_->plain_cells(off, n) : nullptr;
    }
    // While the part operates, reads give its status through the wiring, wherever they read.
    std::uint64_t alternating_reads(std::uint8_t* next) const {
        if (flash_.reads_array()) return 0;
        const std::uint64_t until = flash_.status_reads_until(next);
        // Only the remapped board changes what the part drives on its way back.
        if (wiring_.kind == Wiring::kRemapped)
            for (int i = 0; i < 2; ++i) next[i] = wiring_.window_data(next[i]);
        return until;
    }
    void skip_reads(std::uint64_t k) { flash_.skip_status_reads(k); }
    const RomWiring& wiring() const { return wiring_; }
    const ParallelFlash& part() const { return flash_; }
    ParallelFlash& part() { return flash_; }

  private:
    // A read the part's state machine answers (busy, loading a page, identification).
    std::uint8_t read_part(std::uint32_t off);

    RomWiring wiring_;
    FlashStorage* cells_;
    ParallelFlash flash_;
};

// The serial-ROM controller with its part. The instruction field of SEPROM_CNTL1 (bits 0-7 and
// the page-program bit 9) selects what window accesses do; with no instruction selected the
// controller is in read mode and window reads return the part's bytes.
class SerialRomController final : public AtiRom {
  public:
    // A fault of the controller's shifter: it hangs when it shifts `opcode` for the
    // (after + 1)-th time since power-on (the busy bits stay set from then on and no further
    // instruction reaches the part). opcode -1: no such fault.
    struct Stall {
        int opcode = -1;
        std::uint32_t after = 0;
    };
    SerialRomController(FlashSocket* socket, bool never_idle, Stall stall, Clock clock);
    // A status poll reads byte 0 after each store that re-arms the status instruction: the
    // first read opens the reply with one call to the part, the others give its first byte.
    std::uint8_t read(std::uint32_t off) override {
        if ((cntl1_ & kInstructionBits) != quick_status_ || off != 0) [[unlikely]]
            return read_any(off);
        if (!reply_open_) {
            const std::uint64_t now = now_of(clock_);
            reply_first_ = part_->status_read(status_opcode());
            opened_reply(now);
        }
        return reply_first_;
    }
    void store(std::uint32_t off, std::uint8_t v) override;
    // In read mode the idle part's cells are what window reads give until the next store: only
    // a store (of an instruction, or to the window) starts anything.
    const std::uint8_t* plain_bytes(std::uint32_t off, std::uint32_t* n) const {
        if (!part_ || (cntl1_ & kInstructionBits) != 0) return nullptr;
        return part_->plain_reads(off, n);
    }
    // Until when a store of `cntl1` to CNTL1 and a read of window byte 0 after it give *v (set
    // then) and leave the controller and its part as they are: while the status instruction it
    // holds already has its reply open and the part stays busy; else 0.
    std::uint64_t status_repeats_until(std::uint32_t cntl1, std::uint8_t* v) const {
        if (cntl1 != cntl1_ || (cntl1 & kInstructionBits) != quick_status_ || !reply_open_)
            return 0;
        return part_->status_repeats_until(status_opcode(), v);
    }
    // Stands for rounds that status_repeats_until told of, the last with its read at `read_ns`:
    // each ends the reply and opens it again, which leaves all as it was but the shifter's time.
    void skip_status_rounds(std::uint64_t read_ns) { opened_reply(read_ns); }
    // SEPROM_CNTL1 as a read sees it: what was stored, with the busy bits as the shifter shows
    // them. A program polls them millions of times.
    std::uint32_t read_cntl1() const {
        const bool shifting = clock_ != nullptr && *clock_ < shifting_until_;
        return never_idle_ || stalled_ || shifting ? cntl1_ | kBusyBits : cntl1_ & ~kBusyBits;
    }
    // The register file's values after a store; cntl1_written says the store reached CNTL1,
    // which ends the instruction in progress and arms the one it selects.
    void set_cntl(std::uint32_t cntl1, std::uint32_t cntl2, bool cntl1_written = false);
    // A dword store to CNTL1 alone: set_cntl() with CNTL2 as it stands.
    void store_cntl1(std::uint32_t cntl1) {
        end_reply();
        page_.clear();
        cntl1_ = cntl1;
    }
    // A dword store to CNTL2 alone: set_cntl() with CNTL1 as it stands.
    void store_cntl2(std::uint32_t cntl2) {
        if (cntl2 != cntl2_) end_reply();
        cntl2_ = cntl2;
    }
    bool read_mode() const { return (cntl1_ & kInstructionBits) == 0; }
    // Clips `w` to the lines between the controller and its part (nullptr: off).
    void set_watch(SpiWatch* w);
    // What the controller holds in flight (an instruction shifting, a page being collected, a
    // reply being read), as TOML keys of a [function.seprom] table.
    void append_state(std::string& out) const;

    static constexpr std::uint32_t kInstructionBits = 0x000002FF;
    static constexpr std::uint32_t kBusyBits = 0x00001100;
    static constexpr std::uint32_t kInsStatus = 0x10;

  private:
    // The controller's timing: its set-up before the first bit, and a byte at its 20 MHz serial
    // clock.
    static constexpr std::uint64_t kSetUpNs = 2000;
    static constexpr std::uint64_t kByteNs = 400;
    // A reply whose instruction started at `now` is open: the shifter is busy with the set-up
    // and the first byte.
    void opened_reply(std::uint64_t now) {
        reply_open_ = true;
        shifting_until_ = now + kSetUpNs + kByteNs;
    }

    std::uint8_t read_any(std::uint32_t off);
    // The instruction whose window reads read() serves itself: the status instruction while
    // the part is there, unwatched and the shifter works; else none (no instruction has bit 31).
    void find_quick_status() {
        quick_status_ = part_ && watch_ == nullptr && !stalled_ ? kInsStatus : 0x80000000u;
    }
    // The opcode the controller sends for the selected instruction: the override in CNTL2 bits
    // 16-23 where the instruction takes one, else the built-in one.
    std::uint8_t opcode() const;
    // The status instruction's: a poll asks for it millions of times.
    std::uint8_t status_opcode() const {
        const auto over = static_cast<std::uint8_t>(cntl2_ >> 16);
        return over != 0 ? over : 0x05;
    }
    // One whole command to the part, with the time the controller spends shifting it: an
    // instruction of fixed length as a std::array, a page program as its list.
    template <typename Bytes>
    void send(const Bytes& bytes);
    // The shifter starts on an instruction of n bytes, opcode `op`; true when it reaches a part.
    bool shifts(std::uint8_t op, std::size_t n);
    void send_watched(std::span<const std::uint8_t> bytes);
    // A store while the page program is selected (out of line: the byte program's stores, far
    // more, need no registers for it).
    [[gnu::noinline]] void store_page(std::uint32_t off, std::uint8_t v);
    // Chip select falls for an instruction started at `now`.
    void begin(std::uint64_t now);
    // One byte to the part and back, as a watch on the lines sees it shifted.
    void shift(std::uint8_t b) {
        if (watch_ != nullptr) watch_shift(b);
        part_->byte_in(b);
    }
    void watch_shift(std::uint8_t b);
    // Byte `off` (1 or more) of the reply, shifting as many more as it takes.
    std::uint8_t reply_after_first(std::uint32_t off);
    // Chip select rises on a reply being read.
    void end_reply() {
        if (!reply_open_) return;
        reply_open_ = false;
        if (watch_ != nullptr) watch_deselect();
        part_->deselect();
        reply_.clear();
    }
    void watch_deselect();

    FlashSocket* socket_;  // null when the board has no part
    bool never_idle_;
    Stall stall_;
    std::uint32_t stall_seen_ = 0;  // times the stall opcode was shifted
    bool stalled_ = false;
    Clock clock_;
    std::unique_ptr<SpiFlash> part_;
    std::uint32_t cntl1_ = 0;
    std::uint32_t cntl2_ = 0;
    std::uint64_t shifting_until_ = 0;
    std::uint32_t quick_status_ = 0x80000000u;  // see find_quick_status()
    bool reply_open_ = false;                   // status mode: the part is selected and answering
    // The bytes shifted out after the opcode so far: a poll reads only the first.
    std::uint8_t reply_first_ = 0xFF;
    std::vector<std::uint8_t> reply_;  // those after it
    std::vector<std::uint8_t> page_;   // page program: stores collected so far
    std::uint32_t page_addr_ = 0;
    SpiWatch* watch_ = nullptr;
    // Where the shifter is on the watched lines: the end of the last byte it shifted. Bytes go
    // one after another at the serial clock, even when the program asks for them faster.
    std::uint64_t lines_ns_ = 0;
};

class AtiAdapter : public PciFunction {
  public:
    struct Config {
        std::uint8_t strap = 0;       // ROM-type strap, bits 23-20 of register E4h
        std::uint8_t private_id = 0;  // bits 19-16 of register E0h
        bool seprom_never_idle = false;
        int seprom_stall_opcode = -1;  // see SerialRomController::Stall
        std::uint32_t seprom_stall_after = 0;
        std::map<std::uint32_t, std::uint32_t> registers;  // initial register values
        std::uint32_t write_gate_reg = 0x30;               // the ROM write gate
        std::uint32_t write_gate_mask = 0x80;
        // A flash-presence register: reads presence_value while a part is fitted and answers,
        // 0 when there is no part or presence_fails is set.
        std::optional<std::uint32_t> presence_reg;
        std::uint32_t presence_value = 0;
        bool presence_fails = false;
        // An address range the host bridge does not route to the board: while the ROM BAR holds
        // this base the ROM does not answer (set from the machine file's `rom_at_power_on =
        // false`, which makes the BAR's power-on address such a range).
        std::optional<std::uint32_t> rom_unrouted_base;
        // A broken write path: whatever the gate register holds, no store reaches the part.
        bool write_gate_fails = false;
        Clock clock = nullptr;  // the machine's virtual time, for the part's timings
    };
    static constexpr std::uint32_t kRegStrap = 0xE4;
    static constexpr std::uint32_t kRegChipId = 0xE0;
    static constexpr std::uint32_t kRegSepromCntl1 = 0x1C0;
    static constexpr std::uint32_t kRegSepromCntl2 = 0x1C4;

    AtiAdapter(PciAddress addr, const PciIdentity& id, const Config& c,
               std::unique_ptr<FlashSocket> flash);

    // A program's flash work is byte reads of the ROM window: those go straight to the part.
    std::uint32_t aperture_read(Aperture a, std::uint32_t off, unsigned width) override {
        if (a == Aperture::kRom && width == 1 && rom_routed()) return rom_read(off);
        return read_any(a, off, width);
    }
    const std::uint8_t* plain_bytes(Aperture a, std::uint32_t off, std::uint32_t* n) override {
        if (a != Aperture::kRom || !rom_routed()) return nullptr;
        if (parallel_ != nullptr) return parallel_->plain_bytes(off, n);
        return serial_ != nullptr ? serial_->plain_bytes(off, n) : nullptr;
    }
    // A program polls a busy parallel part by reading it until it gives the byte programmed.
    std::uint64_t alternating_reads(Aperture a, std::uint32_t /*off*/,
                                    std::uint8_t* next) override {
        if (a != Aperture::kRom || parallel_ == nullptr || !rom_routed()) return 0;
        return parallel_->alternating_reads(next);
    }
    void skip_reads(Aperture /*a*/, std::uint32_t /*off*/, std::uint64_t k) override {
        parallel_->skip_reads(k);
    }
    void aperture_write(Aperture a, std::uint32_t off, unsigned width, std::uint32_t v) override {
        if (a == Aperture::kRom && width == 1 && rom_routed()) {
            rom_write(off, static_cast<std::uint8_t>(v));
            return;
        }
        write_other(a, off, width, v);
    }
    // A program's flash work is byte accesses of the ROM window and dword accesses of the
    // registers, hundreds of thousands of them: those go to the part or the register without
    // asking again what the aperture is (the ROM's while it answers).
    DirectAccess direct_access(Aperture a) override {
        if (a == Aperture::kRegs)
            return {.read32 = serial_ != nullptr && presence_dw_ != kRegSepromCntl1
                                  ? &serial_reg_dword_read
                                  : &reg_dword_read,
                    .write32 = serial_ != nullptr ? &serial_reg_dword_write : &reg_dword_write,
                    .device = this};
        if (a != Aperture::kRom || !rom_ || rom_unrouted()) return {};
        if (parallel_ != nullptr)
            return {.read8 = &parallel_byte_read,
                    .write8 = &parallel_byte_write,
                    .device = this,
                    .reader = parallel_,
                    .alternating = &parallel_alternating,
                    .skip = &parallel_skip};
        if (serial_ != nullptr)
            return {.read8 = &serial_byte_read,
                    .write8 = &rom_byte_write,
                    .device = this,
                    .reader = serial_};
        return {.read8 = &rom_byte_read, .write8 = &rom_byte_write, .device = this};
    }
    // The status poll's rounds: the status instruction stored to SEPROM_CNTL1 again, and window
    // byte 0 read.
    std::uint64_t repeats_until(Aperture store, std::uint32_t store_off, std::uint32_t value,
                                Aperture read, std::uint32_t read_off,
                                std::uint32_t* read_value) const override {
        if (store != Aperture::kRegs || store_off != kRegSepromCntl1 || read != Aperture::kRom ||
            read_off != 0 || serial_ == nullptr || !rom_routed() ||
            regs_.get(kRegSepromCntl1) != value)
            return 0;
        std::uint8_t b = 0;
        const std::uint64_t until = serial_->status_repeats_until(value, &b);
        *read_value = b;
        return until;
    }
    void skip_repeats(std::uint64_t last_read_ns) override {
        serial_->skip_status_rounds(last_read_ns);
    }
    void write_state(std::string& out) const override;
    void sync_storage() override;
    void finish_storage() override;

    const Config& config_values() const { return config_; }
    RegisterFile& registers() { return regs_; }
    FlashSocket* flash() { return flash_.get(); }
    // Clips `w` to the serial-ROM controller's lines to its part (nullptr: off). false when
    // the board carries no serial part.
    bool set_watch(SpiWatch* w);
    // A program stores to the ROM window hundreds of thousands of times with the gate open:
    // the gate register's value is read where the register file keeps it.
    bool write_gate_open() const {
        if (gate_value_ == nullptr) [[unlikely]]
            return find_gate_open();
        return (*gate_value_ & gate_mask_) != 0;
    }

  protected:
    // The register file as the register aperture and the I/O aperture (which shows registers
    // 00h-FFh) reach it.
    std::uint32_t reg_read(std::uint32_t off, unsigned width) {
        if ((off & 3) + width > 4) [[unlikely]]
            return reg_read_across(off, width);
        const std::uint32_t d = dword_read(off & ~3u) >> (8 * (off & 3));
        return d & ones(width);
    }
    void reg_write(std::uint32_t off, unsigned width, std::uint32_t v);
    // One byte of the ROM aperture.
    std::uint8_t rom_read(std::uint32_t off) {
        if (parallel_ != nullptr) return parallel_->read(off);
        return serial_ != nullptr ? serial_->read(off) : 0xFF;
    }
    // The gate sits in the parallel ROM interface's write path; the serial controller takes its
    // instructions regardless.
    void rom_write(std::uint32_t off, std::uint8_t v) {
        if (parallel_ != nullptr)
            parallel_write(off, v);
        else if (serial_ != nullptr)
            serial_->store(off, v);
    }
    void parallel_write(std::uint32_t off, std::uint8_t v) {
        if (write_gate_open()) parallel_->store(off, v);
    }

    Config config_;
    RegisterFile regs_;
    SparseMemory fb_;
    std::unique_ptr<FlashSocket> flash_;
    std::unique_ptr<AtiRom> rom_;
    SerialRomController* serial_ = nullptr;  // rom_ when the board carries a serial part
    ParallelRom* parallel_ = nullptr;        // rom_ when it carries a parallel one

  private:
    static std::uint8_t rom_byte_read(void* adapter, std::uint32_t off) {
        return static_cast<AtiAdapter*>(adapter)->rom_read(off);
    }
    static void rom_byte_write(void* adapter, std::uint32_t off, std::uint8_t v) {
        static_cast<AtiAdapter*>(adapter)->rom_write(off, v);
    }
    // A parallel part's, without asking which part the board carries: the reads go to the part
    // itself, the stores through the adapter's write gate.
    static std::uint8_t parallel_byte_read(void* rom, std::uint32_t off) {
        return static_cast<ParallelRom*>(rom)->read(off);
    }
    static std::uint64_t parallel_alternating(void* rom, std::uint32_t /*off*/,
                                              std::uint8_t* next) {
        return static_cast<ParallelRom*>(rom)->alternating_reads(next);
    }
    static void parallel_skip(void* rom, std::uint32_t /*off*/, std::uint64_t k) {
        static_cast<ParallelRom*>(rom)->skip_reads(k);
    }
    static void parallel_byte_write(void* adapter, std::uint32_t off, std::uint8_t v) {
        static_cast<AtiAdapter*>(adapter)->parallel_write(off, v);
    }
    static std::uint32_t reg_dword_read(void* adapter, std::uint32_t off) {
        return static_cast<AtiAdapter*>(adapter)->reg_read(off, 4);
    }
    // A serial board's polls read SEPROM_CNTL1 (where no presence register sits) and the
    // controller's window byte 0 hundreds of thousands of times.
    static std::uint32_t serial_reg_dword_read(void* adapter, std::uint32_t off) {
        auto* self = static_cast<AtiAdapter*>(adapter);
        if (off == kRegSepromCntl1) return self->serial_->read_cntl1();
        return self->reg_read(off, 4);
    }
    // A serial board's dword stores. A status poll re-arms the status instruction with a store
    // to SEPROM_CNTL1; a program sets the controller's instruction and opcode with stores to
    // both, and the controller holds what the other register last had.
    static void serial_reg_dword_write(void* adapter, std::uint32_t off, std::uint32_t v) {
        auto* self = static_cast<AtiAdapter*>(adapter);
        // Each with its own constant: the register file's slot is found at compile time.
        if (off == kRegSepromCntl1) {
            self->regs_.set(kRegSepromCntl1, v);
            self->serial_->store_cntl1(v);
        } else if (off == kRegSepromCntl2) {
            self->regs_.set(kRegSepromCntl2, v);
            self->serial_->store_cntl2(v);
        } else {
            self->reg_write(off, 4, v);
        }
    }
    static std::uint8_t serial_byte_read(void* controller, std::uint32_t off) {
        return static_cast<SerialRomController*>(controller)->read(off);
    }
    // A board without a serial controller's.
    static void reg_dword_write(void* adapter, std::uint32_t off, std::uint32_t v) {
        static_cast<AtiAdapter*>(adapter)->reg_write(off, 4, v);
    }
    // A dword store to the register aperture.
    void reg_write32(std::uint32_t off, std::uint32_t v) {
        if (serial_ != nullptr)
            serial_reg_dword_write(this, off, v);
        else
            reg_write(off, 4, v);
    }
    // Every store but one to a parallel part's ROM window, apart so that those save no
    // registers.
    [[gnu::noinline]] void write_other(Aperture a, std::uint32_t off, unsigned width,
                                       std::uint32_t v) {
        if (a == Aperture::kRegs && width == 4) {
            reg_write32(off, v);
            return;
        }
        write_any(a, off, width, v);
    }
    std::uint32_t read_any(Aperture a, std::uint32_t off, unsigned width);
    void write_any(Aperture a, std::uint32_t off, unsigned width, std::uint32_t v);
    bool rom_unrouted() const;
    // write_gate_open() until the gate register has a place in the register file (it reads 0
    // until seeded or written): looks for it and keeps where it is.
    bool find_gate_open() const;
    // Whether the ROM is known to answer: always on a bridge that routes every address; else as
    // rom_unrouted last found it, until a configuration write may have moved the BAR.
    bool rom_routed() const {
        return !config_.rom_unrouted_base || routed_generation_ == config_generation();
    }
    void latch_straps();
    // One register as a read sees it, with the controller's own bits in it; `dw` is dword
    // aligned.
    std::uint32_t dword_read(std::uint32_t dw) const {
        if (dw == presence_dw_) [[unlikely]]
            return rom_ && !config_.presence_fails ? config_.presence_value : 0;
        // The controller holds what was stored there; a status poll reads it many times.
        if (dw == kRegSepromCntl1 && serial_ != nullptr) return serial_->read_cntl1();
        const std::uint32_t d = regs_.get(dw);
        return dw == kRegSepromCntl1 && config_.seprom_never_idle
                   ? d | SerialRomController::kBusyBits
                   : d;
    }
    // A read that spans two dwords.
    std::uint32_t reg_read_across(std::uint32_t off, unsigned width) const;
    // The dword of the presence register (1, which no dword is, when there is none).
    std::uint32_t presence_dw_ = 1;

    // The gate register's value in the register file (whose entries never move), null while it
    // has none; and the gate bits, none when the write path is broken.
    mutable const std::uint32_t* gate_value_ = nullptr;
    std::uint32_t gate_mask_ = 0;

    // The configuration generation at which rom_unrouted last found the ROM routed.
    mutable std::uint64_t routed_generation_ = UINT64_MAX;
};

}  // namespace sim
