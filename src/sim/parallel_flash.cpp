#include "sim/parallel_flash.h"

#include <algorithm>

namespace sim {
namespace {

bool is(std::uint32_t a, std::uint32_t cmd) {
    return (a & 0x7FFF) == cmd;
}

}  // namespace

void ParallelFlash::cell_store(std::uint32_t a, std::uint8_t v) {
    socket_->cells.store(cell(a), map_.to_cell ? map_.to_cell(v) : v);
}

void ParallelFlash::cell_erase(std::uint32_t a, std::uint32_t len) {
    if (!map_.cell && map_.flip == 0) {
        socket_->cells.erase(a, len);
        return;
    }
    // A sector of the part is scattered over the cells when the board rearranges address lines.
    for (std::uint32_t i = 0; i < len; ++i) socket_->cells.erase(cell(a + i), 1);
}

bool ParallelFlash::weak_page() {
    const std::uint32_t size = socket_->part->page_size;
    for (SlowPage& w : socket_->faults.slow_pages) {
        if (w.times == 0) continue;
        for (std::uint32_t i = 0; i < size; ++i)
            if (cell(page_base_ + i) == w.offset) {
                --w.times;
                return true;
            }
    }
    return false;
}

bool ParallelFlash::page_part() const {
    return socket_->part->programming == Programming::kPage;
}

void ParallelFlash::open_page() {
    loading_ = true;
    page_started_ = false;
    page_.assign(socket_->part->page_size, -1);
    top_ = -1;
    load_deadline_ = now() + kByteLoadNs;
}

void ParallelFlash::load(std::uint32_t a, std::uint8_t v) {
    const std::uint32_t size = socket_->part->page_size;
    if (!page_started_) {
        page_started_ = true;
        page_base_ = a & ~(size - 1);
    }
    // A store outside the page being loaded ends the load; the part ignores it.
    if ((a & ~(size - 1)) == page_base_) {
        const int at = static_cast<int>(a & (size - 1));
        page_[static_cast<std::size_t>(at)] = v;
        top_ = std::max(top_, at);
    }
    load_deadline_ = now() + kByteLoadNs;
}

void ParallelFlash::write_page() {
    loading_ = false;
    if (!page_started_) return;
    const PartInfo& part = *socket_->part;
    // The page is erased internally first; bytes not loaded become FFh on a part that writes
    // back only what was loaded, and keep their value on the others.
    const bool fill = (part.flags & kUnloadedBytesErased) != 0;
    for (std::uint32_t i = 0; i < part.page_size; ++i) {
        std::uint32_t at = page_base_ + i;
        if (page_[i] >= 0)
            cell_store(at, static_cast<std::uint8_t>(page_[i]));
        else if (fill)
            cell_store(at, 0xFF);
    }
    const std::uint32_t last = page_base_ + static_cast<std::uint32_t>(std::max(top_, 0));
    const std::uint64_t ns = weak_page() ? kSlowPageNs : socket_->times().program_ns;
    start_busy(ns, last, cell_read(last), BusyKind::kProgram);
    // The write began when the byte-load window closed, not when someone looked.
    busy_until_ = load_deadline_ + ns;
    socket_->started(BusyKind::kProgram, busy_until_);
}

// Inline: each byte of a program starts one.
inline void ParallelFlash::start_busy(std::uint64_t ns, std::uint32_t a, std::uint8_t target,
                                      BusyKind kind) {
    busy_until_ = now_of(clock_) + ns;
    if (socket_->faults.never_ready) stuck_busy_ = true;
    busy_addr_ = a;
    busy_data_ = target;
    // A page write is told once its start is known (when the load window closed).
    if (kind != BusyKind::kProgram || !page_part()) socket_->started(kind, busy_until_);
}

void ParallelFlash::program(std::uint32_t a, std::uint8_t v) {
    step_ = Step::kIdle;
    cell_program(a, v);
    // Data polling shows the complement of what was written, not of what the cells managed to
    // hold.
    start_busy(socket_->times().program_ns, a, v, BusyKind::kProgram);
    find_array_from();
}

std::uint8_t ParallelFlash::read_busy(std::uint32_t a) {
    // A page still loading once settled is inside its byte-load window.
    settle(false);
    if (polls_status()) return poll();
    if (id_mode_ && (socket_->part->flags & kNoSoftwareId) == 0) {
        const PartInfo& p = *socket_->part;
        return (a & 1) == 0 ? p.mfr : p.dev;
    }
    return cell_read(a);
}

void ParallelFlash::decode(std::uint32_t a, std::uint8_t v) {
    settle(false);
    if (busy()) return;
    if (loading_ && step_ == Step::kIdle && !(v == 0xAA && (a & 0x7FFF) == 0x5555)) {
        load(a, v);
        return;
    }
    const PartInfo& part = *socket_->part;
    switch (step_) {
        case Step::kIdle:
            if (socket_->faults.takes_plain_stores && !(v == 0xAA && is(a, 0x5555))) {
                // An unprotected EEPROM writes every plain store, whatever its value.
                cell_store(a, v);
                if (v == 0xF0) id_mode_ = false;
            } else if (v == 0xF0) {
                id_mode_ = false;
                erase_armed_ = false;
            } else if (v == 0xAA && is(a, 0x5555)) {
                step_ = Step::kUnlocked1;
                unlock_addr_ = a;
            } else if (page_part() && !sdp_) {
                // Without data protection a plain store opens a page write.
                open_page();
                load(a, v);
            }
            return;
        case Step::kUnlocked1:
            if (v == 0x55 && is(a, 0x2AAA)) {
                step_ = Step::kUnlocked2;
                return;
            }
            step_ = Step::kIdle;
            if (socket_->faults.takes_plain_stores) {
                // The AAh that looked like an unlock was data after all: it and this store
                // are written.
                cell_store(unlock_addr_, 0xAA);
                decode(a, v);
            }
            return;
        case Step::kUnlocked2:
            step_ = Step::kIdle;
            if (erase_armed_) {
                erase_armed_ = false;
                if (v == 0x10 && is(a, 0x5555)) {
                    if (!socket_->faults.erase_fails) socket_->cells.erase_all();
                    start_busy(socket_->times().chip_erase_ns, a, 0xFF, BusyKind::kErase);
                } else if (v == 0x20 && page_part()) {
                    sdp_ = false;
                } else if (v == 0x30 && part.sector_size != 0) {
                    std::uint32_t s = a & ~(part.sector_size - 1);
                    if (!socket_->faults.erase_fails) cell_erase(s, part.sector_size);
                    start_busy(socket_->times().sector_erase_ns, a, 0xFF, BusyKind::kErase);
                }
                return;
            }
            if (!is(a, 0x5555)) return;
            if (v == 0x90) {
                id_mode_ = true;
            } else if (v == 0xF0) {
                id_mode_ = false;
            } else if (v == 0xA0 && part.programming == Programming::kByte) {
                step_ = Step::kProgram;
            } else if (v == 0xA0 && page_part()) {
                // Enables data protection (the first time) and opens one page write.
                sdp_ = true;
                open_page();
            } else if (v == 0x80) {
                erase_armed_ = true;
            }
            return;
        case Step::kProgram:
            program(a, v);
            return;
        default:
            step_ = Step::kIdle;
            return;
    }
}

}  // namespace sim
