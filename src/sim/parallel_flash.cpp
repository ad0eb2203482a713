#include "sim/parallel_flash.h"

namespace sim {
namespace {

bool is(std::uint32_t a, std::uint32_t cmd) {
    return (a & 0x7FFF) == cmd;
}

}  // namespace

bool ParallelFlash::page_part() const {
    return socket_->part->programming == Programming::kPage;
}

void ParallelFlash::open_page() {
    loading_ = true;
    page_started_ = false;
    page_.assign(socket_->part->page_size, -1);
    load_deadline_ = now() + kByteLoadNs;
}

void ParallelFlash::load(std::uint32_t a, std::uint8_t v) {
    const std::uint32_t size = socket_->part->page_size;
    if (!page_started_) {
        page_started_ = true;
        page_base_ = a & ~(size - 1);
    }
    // A store outside the page being loaded ends the load; the part ignores it.
    if ((a & ~(size - 1)) == page_base_) page_[a & (size - 1)] = v;
    load_deadline_ = now() + kByteLoadNs;
}

void ParallelFlash::settle() {
    if (!loading_ || now() < load_deadline_) return;
    loading_ = false;
    if (!page_started_) return;
    const PartInfo& part = *socket_->part;
    FlashStorage& cells = socket_->cells;
    // The page is erased internally first; bytes not loaded become FFh on the Winbond part and
    // keep their value on the others.
    const bool winbond = part.mfr == 0xDA;
    for (std::uint32_t i = 0; i < part.page_size; ++i) {
        std::uint32_t at = page_base_ + i;
        if (page_[i] >= 0)
            cells.store(at, static_cast<std::uint8_t>(page_[i]));
        else if (winbond)
            cells.store(at, 0xFF);
    }
    std::uint32_t last = page_base_;
    for (std::uint32_t i = 0; i < part.page_size; ++i)
        if (page_[i] >= 0) last = page_base_ + i;
    start_busy(part.program_ns, last, cells.read(last));
    // The write began when the byte-load window closed, not when someone looked.
    busy_until_ = load_deadline_ + part.program_ns;
}

bool ParallelFlash::busy() const {
    return stuck_busy_ || (clock_ && clock_() < busy_until_);
}

void ParallelFlash::start_busy(std::uint64_t ns, std::uint32_t a, std::uint8_t target) {
    busy_until_ = (clock_ ? clock_() : 0) + ns;
    if (socket_->faults.never_ready) stuck_busy_ = true;
    busy_addr_ = a;
    busy_data_ = target;
}

std::uint8_t ParallelFlash::read(std::uint32_t a) {
    settle();
    if (loading_ && page_started_) {
        // A page write is under way from its first store: a read during the byte-load window
        // answers with the write status of the last byte loaded, never with the old cells.
        std::uint8_t target = 0xFF;
        for (std::size_t i = page_.size(); i-- > 0;)
            if (page_[i] >= 0) {
                target = static_cast<std::uint8_t>(page_[i]);
                break;
            }
        toggle_ = !toggle_;
        return static_cast<std::uint8_t>((~target & 0x80) | (toggle_ ? 0x40 : 0));
    }
    if (busy()) {
        // Data polling: DQ7 the complement of the data being written, DQ6 toggling.
        toggle_ = !toggle_;
        std::uint8_t v = static_cast<std::uint8_t>(~busy_data_ & 0x80);
        if (toggle_) v |= 0x40;
        (void)a;
        return v;
    }
    if (id_mode_) {
        const PartInfo& p = *socket_->part;
        return (a & 1) == 0 ? p.mfr : p.dev;
    }
    return socket_->cells.read(a);
}

void ParallelFlash::write(std::uint32_t a, std::uint8_t v) {
    settle();
    if (busy()) return;
    if (loading_ && step_ == Step::kIdle && !(v == 0xAA && (a & 0x7FFF) == 0x5555)) {
        load(a, v);
        return;
    }
    const PartInfo& part = *socket_->part;
    FlashStorage& cells = socket_->cells;
    switch (step_) {
        case Step::kIdle:
            if (v == 0xF0) {
                id_mode_ = false;
                erase_armed_ = false;
            } else if (v == 0xAA && is(a, 0x5555)) {
                step_ = Step::kUnlocked1;
            } else if (page_part() && !sdp_) {
                // Without data protection a plain store opens a page write.
                open_page();
                load(a, v);
            } else if (socket_->faults.takes_plain_stores) {
                cells.store(a, v);
            }
            return;
        case Step::kUnlocked1:
            step_ = v == 0x55 && is(a, 0x2AAA) ? Step::kUnlocked2 : Step::kIdle;
            return;
        case Step::kUnlocked2:
            step_ = Step::kIdle;
            if (erase_armed_) {
                erase_armed_ = false;
                if (v == 0x10 && is(a, 0x5555)) {
                    if (!socket_->faults.erase_fails) cells.erase_all();
                    start_busy(part.chip_erase_ns, a, 0xFF);
                } else if (v == 0x20 && page_part()) {
                    sdp_ = false;
                } else if (v == 0x30 && part.sector_size != 0) {
                    std::uint32_t s = a & ~(part.sector_size - 1);
                    if (!socket_->faults.erase_fails) cells.erase(s, part.sector_size);
                    start_busy(part.sector_erase_ns, a, 0xFF);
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
            step_ = Step::kIdle;
            cells.program(a, v);
            start_busy(part.program_ns, a, cells.read(a));
            return;
        default:
            step_ = Step::kIdle;
            return;
    }
}

}  // namespace sim
