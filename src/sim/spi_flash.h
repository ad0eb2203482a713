// Serial (SPI) flash parts: a byte-level command decoder with the part's status register, and a
// bit-level mode-0 slave that feeds it from pins.
//
// The decoder is driven by whole bytes between a select and a deselect, as the part's datasheet
// describes its commands: the opcode, then address, dummy or data bytes, then as many reply bytes
// as the host clocks. Commands that change the cells are taken when chip select rises after a
// whole number of bytes. While the part is busy only status reads are answered.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "sim/adapters.h"

namespace sim {

// Virtual time in nanoseconds: the machine's own count, read where it lives (a part asks for the
// time several times per access, and a load is all that costs). Null: time stands at 0.
using Clock = const std::uint64_t*;
inline std::uint64_t now_of(Clock c) {
    return c != nullptr ? *c : 0;
}

// Watches one serial link from outside, as a logic analyser clipped to its lines would, and hears
// the part's own account of what it received. The link calls it; nothing it does reaches the
// link. Times are virtual nanoseconds.
class SpiWatch {
  public:
    virtual ~SpiWatch() = default;
    // A link driven by software: the four lines as the part sees them, after any of them moved.
    virtual void lines(std::uint64_t ns, bool cs_n, bool clk, bool mosi, bool miso) = 0;
    // A controller that shifts whole bytes: chip select falls, one byte goes each way over
    // [from, to) (mode 0, most significant bit first), chip select rises.
    virtual void select(std::uint64_t ns) = 0;
    virtual void shift(std::uint64_t from_ns, std::uint64_t to_ns, std::uint8_t mosi,
                       std::uint8_t miso) = 0;
    virtual void deselect(std::uint64_t ns) = 0;
    // The part: busy from `ns` until `until_ns` (UINT64_MAX: it never becomes ready again).
    virtual void busy(std::uint64_t ns, std::uint64_t until_ns) = 0;
    // The part: one command as it saw it between a select and a deselect: the bytes it took in
    // and the byte it drove out during each of them.
    virtual void command(std::uint64_t ns, std::span<const std::uint8_t> in,
                         std::span<const std::uint8_t> out) = 0;
};

class SpiFlash {
  public:
    SpiFlash(FlashSocket* socket, Clock clock);

    void select() {
        selected_ = true;
        status_open_ = false;
        length_ = 0;
        spill_.clear();
        heard_.clear();
        drove_.clear();
        out_ = 0xFF;
        late_ = false;
    }
    // A controller's status poll ends here millions of times: unwatched, the end of a status
    // read changes nothing but the EWSR arming and a hang the machine file ties to it.
    void deselect() {
        if (!status_open_) [[unlikely]]
            return end_command();
        status_open_ = false;
        released();
        length_ = 0;
        if (!busy()) end_status();
    }
    // A controller's status read: select, opcode `op`, then one 00h byte, as select() and two
    // byte_in() calls would do. Gives the byte the part drove during the 00h byte and leaves
    // it selected, driving the next reply byte. Unwatched, both bytes drive the status as it
    // stands: nothing between them moves the clock or the latched bits.
    std::uint8_t status_read(std::uint8_t op) {
        if (op != quick_status_op_) [[unlikely]]
            return status_read_any(op);
        // select() without emptying the byte lists: only a program or a watch fills them.
        selected_ = true;
        status_open_ = true;
        cmd_[0] = op;
        cmd_[1] = 0x00;
        length_ = 2;
        late_ = false;
        out_ = status();
        return out_;
    }
    // Until when a status read open as status_read(op) left it, ended by deselect() and made
    // again by status_read(op), gives *v (set then) and leaves the part as it was: while the
    // operation under way lasts. 0 when that read is not open or the part is ready.
    std::uint64_t status_repeats_until(std::uint8_t op, std::uint8_t* v) const {
        if (op != quick_status_op_ || !status_open_ || !busy()) return 0;
        *v = reads_busy_;
        return ready_at_;
    }
    // One byte in from the host; what the part drives during the next byte follows from it.
    void byte_in(std::uint8_t b);
    // byte_in of each, from a host that reads nothing the part drives meanwhile (a controller's
    // write-only instruction): what it drives is worked out once, after.
    void bytes_in(std::span<const std::uint8_t> bytes);
    // One whole command from such a host: select(), bytes_in(bytes), deselect(). Unwatched,
    // nothing the part would drive during it is worked out: the deselect drops it unread.
    void command(std::span<const std::uint8_t> bytes);
    // The same of a command whose length the host fixes (every instruction of the ATI
    // controller but its page program, hundreds of thousands of them a write): unwatched, its
    // bytes go where take_in would put them, without a loop.
    template <std::size_t N>
    void command(const std::array<std::uint8_t, N>& bytes) {
        static_assert(N >= 1 && N <= kHeld, "a short command, held whole");
        if (watch_ != nullptr) [[unlikely]]
            return command(std::span<const std::uint8_t>(bytes));
        for (std::size_t i = 0; i < N; ++i) cmd_[i] = bytes[i];
        held_command_ended(N);
    }
    // The byte the part drives during the current byte period (FFh: not driving, pulled up).
    std::uint8_t out_byte() const { return out_; }
    // The part changes its output on the rising clock edge for the current reply (model of the
    // 45LF010's identification reply).
    bool out_late() const { return late_; }

    bool busy() const { return *clock_ < ready_at_; }
    std::uint8_t status() const { return busy() ? reads_busy_ : reads_ready_; }
    void set_watch(SpiWatch* w);
    // A read the adapter's own controller issues (READ 03h) while software does not drive the
    // pins: FFh while the part is busy.
    std::uint8_t controller_read(std::uint32_t a) const;
    // The cells from `a` on when each controller_read of them gives the cell, until the next
    // command: the part idle (only a command makes it busy) and its cells plain; else nullptr.
    const std::uint8_t* plain_reads(std::uint32_t a, std::uint32_t* n) const {
        return busy() ? nullptr : socket_->cells.plain_cells(a, n);
    }

  private:
    // A byte in, without working out what the part drives during the next.
    void take_in(std::uint8_t b);
    // The opcode, the address and a page of data: what the largest page program carries.
    // Longer commands keep their bytes past this only when they are programs (whose data all
    // reaches the cells) or when someone watches.
    static constexpr std::size_t kHeld = 4 + 256;

    // The status bits latched in the part, as the faults let them read.
    std::uint8_t latch() const {
        return static_cast<std::uint8_t>((status_ | wel_set_) & wel_kept_);
    }
    std::uint8_t status_read_any(std::uint8_t op);
    // The end of any command but an unwatched status read.
    void end_command();
    // The end of an unwatched command whose n bytes were put where take_in would hold them, by
    // a host that read nothing the part drove: the select and the deselect around it but for
    // the byte lists, which only a watch and a program past the held bytes read, and which
    // select() empties before either fills them.
    void held_command_ended(std::size_t n);
    // Then: the part takes the command of n bytes (those held in cmd_), or ignores it.
    [[gnu::always_inline]] inline void take_ended(std::size_t n);
    void settle_status();
    // A status read ends while the part is ready.
    // Chip select high: the part drives nothing until it is selected again.
    void released() {
        selected_ = false;
        out_ = 0xFF;
        late_ = false;
    }
    void end_status() {
        ewsr_armed_ = false;
        if (status_hangs_ && !aai_) hang_after(cmd_[0]);
    }
    // Byte i of the command in progress (i below its length, and held).
    std::uint8_t byte_at(std::size_t i) const { return i < kHeld ? cmd_[i] : spill_[i - kHeld]; }
    std::uint32_t addr3() const;
    void prepare_out();
    // The end of a command the part took: a part with a hanging internal cycle stays busy after
    // the opcodes the machine file names.
    void hang_after(std::uint8_t op) {
        if (!socket_->faults.never_ready_after.empty()) [[unlikely]]
            hang_after_named(op);
    }
    void hang_after_named(std::uint8_t op);
    // A command of n bytes (opcode op) ends while the part is ready.
    [[gnu::always_inline]] inline void take(std::uint8_t op, std::size_t n);
    // What an opcode asks of the part, as take() decodes it.
    enum class Role : std::uint8_t {
        kNone,  // a read, an identification, the status read, or nothing the part knows
        kWriteEnable,
        kWriteDisable,
        kEnableWriteStatus,
        kWriteStatus,
        kChipErase,
        kAutoIncrement,
        kProgram,
    };
    // The write-enable latch is set (a part without one is always enabled).
    bool wel() const { return spi_.wel_bit == 0 || (latch() & spi_.wel_bit) != 0; }
    // cells: a program or erase; keep_wel: the operation leaves the write-enable latch set
    void start_busy(std::uint64_t ns, BusyKind kind, bool keep_wel = false);
    void program_cells(std::uint32_t a, std::size_t first, std::size_t count);
    // Then, unprotected, of more than one byte.
    void program_page(std::uint32_t a, std::size_t first, std::size_t count);
    // The reply to identification command `id`, its length in *n; nullptr when the part gives
    // none to this opcode.
    const std::uint8_t* id_reply(const IdCommand& id, std::size_t* n) const;

    FlashSocket* socket_;
    Clock clock_;  // never null: a part without a clock reads one that stands at 0
    bool timed_;   // it was given one
    const PartInfo& part_;
    const SpiCommands& spi_;
    bool selected_ = false;
    std::array<std::uint8_t, kHeld> cmd_{};  // the first bytes of the command in progress
    std::size_t length_ = 0;                 // its bytes so far, opcode included
    // Its identification command and reply (nullptr: the opcode has none), and the reply's length.
    const IdCommand* id_ = nullptr;
    // The opcodes that have an identification command, one bit each: most commands have none.
    std::array<std::uint64_t, 4> id_ops_{};
    // Each opcode's role: a program ends by one load, not a compare with every command opcode.
    std::array<Role, 256> roles_{};
    const std::uint8_t* id_reply_ = nullptr;
    std::size_t id_length_ = 0;
    std::vector<std::uint8_t> spill_;  // a program's bytes past kHeld
    std::vector<std::uint8_t> heard_;  // every byte of the command (watched only)
    std::vector<std::uint8_t> drove_;  // what the part drove during each of them (watched only)
    SpiWatch* watch_ = nullptr;
    std::uint8_t out_ = 0xFF;
    bool late_ = false;
    std::uint8_t status_ = 0;  // latched bits (WEL, protection)
    // A stuck write-enable latch: the bits it forces set, and those it lets through.
    std::uint8_t wel_set_ = 0;
    std::uint8_t wel_kept_ = 0xFF;
    // What the status register reads while the part is busy and while it is ready, for the
    // latched bits as they stand (settle_status() after they change).
    std::uint8_t reads_busy_ = 0;
    std::uint8_t reads_ready_ = 0;
    std::uint8_t settled_ = 0;  // the latched bits they were worked out for
    std::uint64_t busy_until_ = 0;
    // When the part is ready again: busy_until_ (0 when time stands, which ends no operation),
    // or never (UINT64_MAX) once it hangs.
    std::uint64_t ready_at_ = 0;
    bool stuck_busy_ = false;
    bool ewsr_armed_ = false;  // the last command was EWSR
    bool aai_ = false;         // auto-increment mode: the part takes one byte per AAI command
    // The status opcode is none of those a deselect acts on: a status read that ends changes
    // nothing but the EWSR arming (and a hang the machine file ties to it).
    bool status_plain_ = false;
    // The machine file ties a hang to the status opcode.
    bool status_hangs_ = false;
    // The opcode status_read() serves without the byte decoder: a plain status opcode while
    // unwatched, else none (a value no byte has).
    unsigned quick_status_op_ = 0x100;
    // The part is selected for such a status read.
    bool status_open_ = false;
    std::uint32_t aai_addr_ = 0;
};

// A mode-0 slave behind four pins: chip select (active low), clock, data in and data out. Data
// in is sampled on the rising edge; data out changes after the falling edge (or on the rising
// edge while the part says its reply is late).
class SpiSlave {
  public:
    // The lines the host drives, as bits of set_lines().
    static constexpr unsigned kCsN = 0x1;
    static constexpr unsigned kClk = 0x2;
    static constexpr unsigned kMosi = 0x4;
    static constexpr unsigned kLines = kCsN | kClk | kMosi;

    explicit SpiSlave(SpiFlash* flash) : flash_(flash) {}
    // A host writes its pins far more often than it moves the clock or chip select, and moves
    // the clock far more often than chip select: one compare finds that nothing the part
    // reacts to has moved, and a clock edge inside a byte is served here.
    void set_lines(unsigned lines) {
        const unsigned moved = (lines ^ lines_) & (kCsN | kClk);
        lines_ = lines;
        if (moved == 0) return;
        if ((moved & kCsN) != 0) [[unlikely]]
            select_edge();
        if ((moved & kClk) != 0 && (lines & kCsN) == 0) clock_edge();
    }
    // Takes `lines` when they move the clock alone, while the part is selected, without
    // completing a byte: the edge a bit-banging host makes most. false, and nothing done, at
    // the edge that completes a byte: set_lines() takes that one.
    bool quick_clock(unsigned lines) {
        if ((lines & kClk) != 0 && bit_ == 7) return false;
        lines_ = lines;
        clock_edge();
        return true;
    }
    void set_pins(bool cs_n, bool clk, bool mosi) {
        set_lines((cs_n ? kCsN : 0) | (clk ? kClk : 0) | (mosi ? kMosi : 0));
    }
    bool miso() const { return level_; }

  private:
    // Chip select has moved to its level in lines_.
    void select_edge();
    // The clock has moved to its level in lines_ while the part is selected.
    void clock_edge() {
        if ((lines_ & kClk) != 0) {
            if (flash_->out_late()) present(bit_);
            in_ = in_ << 1 | ((lines_ & kMosi) != 0 ? 1 : 0);
            if (++bit_ == 8) take_byte();
        } else if (!flash_->out_late()) {
            present(bit_);
        }
    }
    void take_byte();
    void present(unsigned bit_index) {
        level_ = ((flash_->out_byte() >> (7 - bit_index)) & 1) != 0;
    }

    SpiFlash* flash_;
    // The data line in it is sampled only at a rising edge: writes between edges that move
    // nothing else need not reach the slave.
    unsigned lines_ = kCsN;
    unsigned bit_ = 0;
    unsigned in_ = 0;  // the bits of this byte so far (a byte store would alias every member)
    bool level_ = true;
};

}  // namespace sim
