// Parallel flash parts with the JEDEC command set: unlock cycles AAh at 5555h and 55h at 2AAAh,
// software identification, byte program, chip and sector erase, with busy timing (data polling
// and toggle bit) taken from the part's datasheet row.
//
// Addresses and data are the part's own (after any board wiring). The cells hold what the
// controller reads through the board, so a board that rearranges lines gives the part a CellMap
// saying where each part address lives in the cells and how its data lines land there.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "sim/adapters.h"
#include "sim/spi_flash.h"

namespace sim {

// Where the part's cells sit in the image the controller reads. Empty members mean the part
// and the controller see the same addresses and data.
struct CellMap {
    // part address -> cell offset: the address with the bits of `flip` complemented, or where
    // `cell` says when it is set
    std::uint32_t flip = 0;
    std::function<std::uint32_t(std::uint32_t)> cell;
    std::function<std::uint8_t(std::uint8_t)> to_cell;    // part data -> cell byte
    std::function<std::uint8_t(std::uint8_t)> from_cell;  // cell byte -> part data
};

class ParallelFlash {
  public:
    ParallelFlash(FlashSocket* socket, Clock clock, CellMap map = {})
        : socket_(socket),
          clock_(clock),
          time_(clock != nullptr ? clock : &kNoTime),
          map_(std::move(map)) {}

    // A program verifies and polls far more than it commands: a part that is idle in array
    // mode answers a read straight from its cells, one that is writing with its status.
    std::uint8_t read(std::uint32_t a) {
        if (reads_array()) return cell_read(a);
        return polls_status() ? poll() : read_busy(a);
    }
    // A program writes a byte with three command cycles and the byte, each to an idle part in
    // array mode: a cycle that only moves the decoder a step is taken here, the rest decoded.
    void write(std::uint32_t a, std::uint8_t v) {
        if (reads_array()) [[likely]] {
            const std::uint32_t cycle = (a & 0x7FFF) << 8 | v;
            switch (step_) {
                case Step::kIdle:
                    if (cycle == 0x5555AA) {
                        step_ = Step::kUnlocked1;
                        unlock_addr_ = a;
                        return;
                    }
                    // A plain store is no command to a byte part (a program probes for a lock
                    // with thousands of them).
                    if (v != 0xF0 && socket_->part->programming == Programming::kByte &&
                        !socket_->faults.takes_plain_stores)
                        return;
                    break;
                case Step::kUnlocked1:
                    if (cycle == 0x2AAA55) {
                        step_ = Step::kUnlocked2;
                        return;
                    }
                    break;
                case Step::kUnlocked2:
                    if (cycle == 0x5555A0 && !erase_armed_ &&
                        socket_->part->programming == Programming::kByte) {
                        step_ = Step::kProgram;
                        return;
                    }
                    break;
                case Step::kProgram:
                    program(a, v);
                    return;
            }
        }
        decode(a, v);
        find_array_from();
    }
    // Reads return the cells: no page being loaded, no operation under way, no identification.
    bool reads_array() const { return *time_ >= array_from_; }

    // Brings the part up to the present: a page whose byte-load window has closed is written,
    // whether or not anything has accessed the part since (the write began when the window
    // closed).
    void catch_up() { settle(false); }
    // Nothing will access the part again and its power stays on: a page still being loaded is
    // written as its window closes, as the part does by itself.
    void finish() { settle(true); }

    // The part is writing, from the first store of a page still in its byte-load window or
    // until an operation ends: a read answers with the write's status, whatever its address.
    bool polls_status() const { return page_loading() ? now() < load_deadline_ : busy(); }
    // That read, as polls_status allows it. A page being loaded shows the write status of the
    // last byte loaded, never the old cells.
    std::uint8_t poll() { return status(page_loading() ? last_loaded() : busy_data_); }
    // An operation under way and no page being loaded, as most reads of a writing part find it
    // (polls_status holds), and the read then.
    bool operating() const { return !loading_ && busy(); }
    std::uint8_t operation_status() { return status(busy_data_); }
    // While operating, reads give its status, the toggle bit changing at each: what the next two
    // give, and until when (for ever on a part stuck busy); 0 when not operating.
    std::uint64_t status_reads_until(std::uint8_t* next) const {
        if (!operating()) return 0;
        for (int i = 0; i < 2; ++i)
            next[i] =
                static_cast<std::uint8_t>((~busy_data_ & 0x80) | (toggle_ != (i == 0) ? 0x40 : 0));
        return stuck_busy_ ? UINT64_MAX : busy_until_;
    }
    // k status reads made at once.
    void skip_status_reads(std::uint64_t k) { toggle_ = toggle_ != ((k & 1) != 0); }

    bool in_id_mode() const { return id_mode_; }
    bool busy() const { return stuck_busy_ || (clock_ != nullptr && *clock_ < busy_until_); }
    bool data_protection() const { return sdp_; }

    // Time a page-write part waits for the next byte store before it writes the page (model: the
    // W29C011A's 200 us for every page-write part).
    static constexpr std::uint64_t kByteLoadNs = 200 * 1000;
    // How long a weak page takes to write.
    static constexpr std::uint64_t kSlowPageNs = 2000ull * 1000 * 1000;

  private:
    enum class Step { kIdle, kUnlocked1, kUnlocked2, kProgram };

    // A store as the command decoder takes it.
    void decode(std::uint32_t a, std::uint8_t v);
    // When reads return the cells again: never while a page is being loaded, the part
    // identifies itself or hangs busy, else once the operation under way ends. Every read of an
    // idle part asks, so it is kept up to date by whatever changes those.
    void find_array_from() {
        array_from_ = loading_ || id_mode_ || stuck_busy_ ? UINT64_MAX : busy_until_;
    }
    void start_busy(std::uint64_t ns, std::uint32_t a, std::uint8_t target, BusyKind kind);
    // The byte of a program command, to a part that is not busy.
    void program(std::uint32_t a, std::uint8_t v);
    std::uint64_t now() const { return now_of(clock_); }
    bool page_part() const;
    // A read while the part is loading a page, busy or in identification mode.
    std::uint8_t read_busy(std::uint32_t a);
    // What a read shows while the part writes `target`: DQ7 its complement (data polling), DQ6
    // changing with every read (toggle bit).
    std::uint8_t status(std::uint8_t target) {
        toggle_ = !toggle_;
        return static_cast<std::uint8_t>((~target & 0x80) | (toggle_ ? 0x40 : 0));
    }
    // Writes a loaded page once its byte-load window has passed (`closing`: the window is taken
    // to close, now or later, with nothing else arriving).
    void settle(bool closing) {
        if (loading_ && (closing || now() >= load_deadline_)) {
            write_page();
            find_array_from();
        }
    }
    // The loaded page to the cells, its write starting when the window closed.
    void write_page();
    // A page write is under way from its first store.
    bool page_loading() const { return loading_ && page_started_; }
    std::uint8_t last_loaded() const {
        return top_ >= 0 ? static_cast<std::uint8_t>(page_[static_cast<std::size_t>(top_)]) : 0xFF;
    }
    void open_page();
    void load(std::uint32_t a, std::uint8_t v);
    bool weak_page();

    // The cells, by part address and in part data.
    std::uint32_t cell(std::uint32_t a) const { return map_.cell ? map_.cell(a) : a ^ map_.flip; }
    std::uint8_t cell_read(std::uint32_t a) const {
        const std::uint8_t b = socket_->cells.read(cell(a));
        return map_.from_cell ? map_.from_cell(b) : b;
    }
    // Each byte a program writes: the remapped board's translation out of line, so that the
    // other boards' program keeps no registers for its calls.
    void cell_program(std::uint32_t a, std::uint8_t v) {
        if (map_.cell || map_.to_cell) [[unlikely]]
            return cell_program_mapped(a, v);
        socket_->cells.program(a ^ map_.flip, v);
    }
    [[gnu::noinline]] void cell_program_mapped(std::uint32_t a, std::uint8_t v) {
        socket_->cells.program(cell(a), map_.to_cell ? map_.to_cell(v) : v);
    }
    void cell_store(std::uint32_t a, std::uint8_t v);
    void cell_erase(std::uint32_t a, std::uint32_t len);

    FlashSocket* socket_;
    Clock clock_;
    // The clock as reads_array() reads it: the time stands at 0 for a part without a clock.
    static constexpr std::uint64_t kNoTime = 0;
    const std::uint64_t* time_;
    CellMap map_;
    Step step_ = Step::kIdle;
    bool id_mode_ = false;
    bool erase_armed_ = false;       // AA/55/80 seen: the next AA/55 opens an erase
    std::uint32_t unlock_addr_ = 0;  // where the AAh of an unlock sequence went
    std::uint64_t busy_until_ = 0;
    std::uint64_t array_from_ = 0;  // see find_array_from
    bool stuck_busy_ = false;
    std::uint32_t busy_addr_ = 0;
    std::uint8_t busy_data_ = 0xFF;  // what the operation writes at busy_addr_ (data polling)
    bool toggle_ = false;

    // Page-write parts: software data protection and the page being loaded.
    bool sdp_ = false;  // parts leave the factory with it off
    bool loading_ = false;
    bool page_started_ = false;
    std::uint32_t page_base_ = 0;
    std::uint64_t load_deadline_ = 0;
    std::vector<std::int16_t> page_;  // loaded byte per page offset, -1 not loaded
    int top_ = -1;                    // the highest page offset loaded, -1 none
};

}  // namespace sim
