#include "sim/parallel_flash.h"

namespace sim {
namespace {

bool is(std::uint32_t a, std::uint32_t cmd) {
    return (a & 0x7FFF) == cmd;
}

}  // namespace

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
    if (busy()) return;
    const PartInfo& part = *socket_->part;
    FlashStorage& cells = socket_->cells;
    switch (step_) {
        case Step::kIdle:
            if (v == 0xF0) {
                id_mode_ = false;
                erase_armed_ = false;
            } else if (v == 0xAA && is(a, 0x5555)) {
                step_ = Step::kUnlocked1;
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
            } else if (v == 0x80) {
                erase_armed_ = true;
            }
            // Page-write parts (A0h opening a page with data protection) take their page
            // through the same steps once they are modelled; until then the store is ignored,
            // as a protected part ignores it.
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
