#include "sim/spi_flash.h"

#include <algorithm>

namespace sim {
namespace {

constexpr std::uint8_t kWren = SpiCommands::kWriteEnable;
constexpr std::uint8_t kWrdi = SpiCommands::kWriteDisable;
constexpr std::uint8_t kRead = 0x03;
constexpr std::uint8_t kWrsr = SpiCommands::kWriteStatus;
constexpr std::uint8_t kEwsr = SpiCommands::kEnableWriteStatus;
constexpr std::uint64_t kTimeStands = 0;
}  // namespace

SpiFlash::SpiFlash(FlashSocket* socket, Clock clock)
    : socket_(socket),
      clock_(clock != nullptr ? clock : &kTimeStands),
      timed_(clock != nullptr),
      part_(*socket->part),
      spi_(part_.spi) {
    status_ = spi_.power_on_status;
    // One role an opcode: the parts list gives none two (parts.cpp checks it).
    roles_[kWren] = Role::kWriteEnable;
    roles_[kWrdi] = Role::kWriteDisable;
    roles_[kEwsr] = Role::kEnableWriteStatus;
    roles_[kWrsr] = Role::kWriteStatus;
    roles_[spi_.chip_erase_op] = Role::kChipErase;
    // 00h is no command: with no second erase opcode, the part ignores it as a real one does.
    if (spi_.alt_chip_erase_op != 0) roles_[spi_.alt_chip_erase_op] = Role::kChipErase;
    if (spi_.aai_op != 0) roles_[spi_.aai_op] = Role::kAutoIncrement;
    roles_[spi_.program_op] = Role::kProgram;
    const std::uint8_t st = spi_.status_op;
    status_plain_ = st != 0 && roles_[st] == Role::kNone;
    // The faults are the machine file's, fixed before the part is fitted.
    const auto& hang = socket_->faults.never_ready_after;
    status_hangs_ = std::find(hang.begin(), hang.end(), st) != hang.end();
    if (socket_->faults.wel_stuck == 1) wel_set_ = spi_.wel_bit;
    if (socket_->faults.wel_stuck == -1) wel_kept_ = static_cast<std::uint8_t>(~spi_.wel_bit);
    for (const IdCommand& c : part_.ids.list)
        if (c.opcode != 0) id_ops_[c.opcode >> 6] |= std::uint64_t{1} << (c.opcode & 63);
    settle_status();
    set_watch(nullptr);
}

void SpiFlash::settle_status() {
    settled_ = status_;
    const std::uint8_t s = latch() & static_cast<std::uint8_t>(~spi_.busy_bit);
    const std::uint8_t with_bit = s | spi_.busy_bit;
    const bool ready_bit = spi_.busy_is_ready;  // read once: a byte stored may alias it
    reads_busy_ = ready_bit ? s : with_bit;
    reads_ready_ = ready_bit ? with_bit : s;
}

void SpiFlash::set_watch(SpiWatch* w) {
    watch_ = w;
    quick_status_op_ = w == nullptr && status_plain_ ? spi_.status_op : 0x100u;
    // A status read in progress goes on as any command, its lists empty as select() left them.
    if (status_open_ && w != nullptr) {
        status_open_ = false;
        heard_.clear();
        drove_.clear();
    }
}

std::uint8_t SpiFlash::controller_read(std::uint32_t a) const {
    if (busy()) return 0xFF;
    return socket_->cells.read(a);
}

void SpiFlash::start_busy(std::uint64_t ns, BusyKind kind, bool keep_wel) {
    const std::uint64_t now = *clock_;
    busy_until_ = now + ns;
    if (kind != BusyKind::kStatusWrite && socket_->faults.never_ready) stuck_busy_ = true;
    ready_at_ = stuck_busy_ ? UINT64_MAX : timed_ ? busy_until_ : 0;
    if (!spi_.wel_sticky && !keep_wel) status_ &= static_cast<std::uint8_t>(~spi_.wel_bit);
    settle_status();  // whoever hears of the operation may read the status
    socket_->started(kind, busy_until_);
    if (watch_ != nullptr) watch_->busy(now, stuck_busy_ ? UINT64_MAX : busy_until_);
}

// Programs command bytes [first, first + count) from address a on; within a page the address
// wraps, as page program does. Block protection makes the part ignore the program.
inline void SpiFlash::program_cells(std::uint32_t a, std::size_t first, std::size_t count) {
    if ((status_ & 0x0C) != 0) return;
    // A byte program's one byte (and auto-increment mode's) has no page to wrap in.
    if (count == 1) return socket_->cells.program(a, byte_at(first));
    program_page(a, first, count);
}

void SpiFlash::program_page(std::uint32_t a, std::size_t first, std::size_t count) {
    const std::uint32_t page = part_.page_size;
    for (std::size_t i = 0; i < count; ++i) {
        std::uint32_t step = static_cast<std::uint32_t>(i);
        std::uint32_t at = page > 1 ? (a & ~(page - 1)) | ((a + step) & (page - 1)) : a + step;
        socket_->cells.program(at, byte_at(first + i));
    }
}

std::uint32_t SpiFlash::addr3() const {
    return static_cast<std::uint32_t>(cmd_[1]) << 16 | static_cast<std::uint32_t>(cmd_[2]) << 8 |
           cmd_[3];
}

// A status read of another opcode, or one that someone watches, goes through the decoder.
std::uint8_t SpiFlash::status_read_any(std::uint8_t op) {
    select();
    byte_in(op);
    const std::uint8_t first = out_;
    byte_in(0x00);
    return first;
}

// The reply to an identification command: the part's own codes, or what the machine file gives
// for a part whose replies it names.
const std::uint8_t* SpiFlash::id_reply(const IdCommand& id, std::size_t* n) const {
    if ((part_.flags & kRepliesFromMachine) != 0) {
        auto it = socket_->id_replies.find(id.opcode);
        if (it == socket_->id_replies.end()) return nullptr;
        *n = it->second.size();
        return it->second.data();
    }
    *n = 2;
    return &part_.mfr;
}

void SpiFlash::byte_in(std::uint8_t b) {
    take_in(b);
    prepare_out();
}

void SpiFlash::bytes_in(std::span<const std::uint8_t> bytes) {
    for (std::uint8_t b : bytes) take_in(b);
    prepare_out();
}

void SpiFlash::command(std::span<const std::uint8_t> bytes) {
    if (watch_ != nullptr || bytes.empty()) [[unlikely]] {
        select();
        bytes_in(bytes);
        deselect();
        return;
    }
    // The bytes where take_in would put them: the held ones, and a program's past them. The
    // opcode's identification reply is looked up only for a command whose bytes someone reads.
    const std::size_t n = bytes.size();
    const std::size_t held = std::min(n, kHeld);
    std::copy_n(bytes.begin(), held, cmd_.begin());
    if (n > held && cmd_[0] == spi_.program_op)
        spill_.assign(bytes.begin() + static_cast<std::ptrdiff_t>(held), bytes.end());
    held_command_ended(n);
}

void SpiFlash::held_command_ended(std::size_t n) {
    status_open_ = false;
    released();
    take_ended(n);
}

void SpiFlash::take_in(std::uint8_t b) {
    if (!selected_) return;
    if (watch_ != nullptr) {
        drove_.push_back(out_);
        heard_.push_back(b);
    }
    // The opcode says once whether the command is an identification and what its reply is.
    if (length_ == 0) {
        id_ = (id_ops_[b >> 6] >> (b & 63) & 1) != 0 ? id_command(part_, b) : nullptr;
        id_reply_ = id_ != nullptr ? id_reply(*id_, &id_length_) : nullptr;
    }
    // Only a program's data reaches the cells past the held bytes; reads, which are the long
    // commands, need only their opcode and address.
    if (length_ < kHeld)
        cmd_[length_] = b;
    else if (cmd_[0] == spi_.program_op)
        spill_.push_back(b);
    ++length_;
}

void SpiFlash::prepare_out() {
    out_ = 0xFF;
    late_ = false;
    const std::uint8_t op = cmd_[0];
    const std::size_t n = length_;  // bytes so far, opcode included

    if (op == spi_.status_op) {
        out_ = status();
        return;
    }
    // While busy, and in auto-increment mode, only status reads are answered.
    if (busy() || aai_) return;

    if (id_reply_ != nullptr) {
        if (n < 1u + id_->dummies) return;
        std::size_t k = n - 1 - id_->dummies;
        // Address bit 0 picks the first byte of the pair: 1 gives the device code first.
        if ((part_.flags & kIdPairByAddress) != 0 && id_->dummies == 3 && (cmd_[3] & 1) != 0) ++k;
        out_ = id_reply_[k % id_length_];
        late_ = id_->late;
        return;
    }

    if (op == kRead && n >= 4) {
        out_ = socket_->cells.read(addr3() + static_cast<std::uint32_t>(n - 4));
    }
}

void SpiFlash::end_command() {
    if (!selected_) return;
    released();
    if (watch_ != nullptr && length_ != 0) watch_->command(now_of(clock_), heard_, drove_);
    take_ended(length_);
}

void SpiFlash::take_ended(std::size_t n) {
    length_ = 0;
    if (n == 0 || busy()) return;
    take(cmd_[0], n);
    // What the status register reads follows from the latched bits alone.
    if (status_ != settled_) settle_status();
}

void SpiFlash::take(std::uint8_t op, std::size_t n) {
    FlashStorage& cells = socket_->cells;
    const bool ewsr_before = ewsr_armed_;
    ewsr_armed_ = false;

    if (aai_) {
        // Auto-increment mode takes only the next byte and the write disable that ends it.
        if (op == spi_.aai_op && n == 2) {
            program_cells(aai_addr_, 1, 1);
            aai_addr_ = (aai_addr_ + 1) % socket_->cells.size();
            start_busy(socket_->times().program_ns, BusyKind::kProgram, true);
        } else if (op == kWrdi && n == 1) {
            aai_ = false;
            status_ &= static_cast<std::uint8_t>(~(spi_.wel_bit | spi_.aai_bit));
        }
        return;
    }

    // Whether the part took the command: a part with a hanging internal cycle stays busy after
    // the commands it takes with the opcodes the machine file names. A program, erase or status
    // write it refuses (the wrong length, no write enable) starts nothing; any other command (a
    // read, an identification such as ABh, which also wakes the part from deep power-down, a
    // write enable or disable of the wrong length) is taken as it ends.
    switch (roles_[op]) {
        case Role::kNone:
            break;
        case Role::kWriteEnable:
            if (n == 1) status_ |= spi_.wel_bit;
            break;
        case Role::kWriteDisable:
            if (n == 1) status_ &= static_cast<std::uint8_t>(~spi_.wel_bit);
            break;
        case Role::kEnableWriteStatus:
            if (n != 1) return;
            // Arms the status write that follows; parts without that rule take it as a write
            // enable.
            if (spi_.wrsr_after_ewsr)
                ewsr_armed_ = true;
            else
                status_ |= spi_.wel_bit;
            break;
        case Role::kWriteStatus:
            if (n != 2 || !(spi_.wrsr_after_ewsr ? ewsr_before : wel())) return;
            if (!socket_->faults.protection_stuck)
                status_ = static_cast<std::uint8_t>((status_ & spi_.wel_bit) | (cmd_[1] & 0x8C));
            // The part's own status write cycle (the SST 25VF512 takes it at once).
            start_busy(spi_.status_write_ns, BusyKind::kStatusWrite);
            break;
        case Role::kChipErase:
            if (!wel() || (n != 1 && n != spi_.chip_erase_bytes)) return;
            // Block protection makes the part ignore the erase altogether.
            if ((status_ & 0x0C) != 0) return;
            if (!socket_->faults.erase_fails) cells.erase_all();
            start_busy(socket_->times().chip_erase_ns, BusyKind::kErase);
            break;
        case Role::kAutoIncrement: {
            if (!wel() || n != 5) return;
            // The first auto-increment command carries the address; the latch stays set in the
            // mode.
            std::uint32_t a = addr3() % cells.size();
            program_cells(a, 4, 1);
            aai_ = true;
            aai_addr_ = (a + 1) % cells.size();
            status_ |= spi_.aai_bit;
            start_busy(socket_->times().program_ns, BusyKind::kProgram, true);
            break;
        }
        case Role::kProgram: {
            // takes_plain_stores: a part whose write protection does not work programs without
            // WEL.
            if (n < 5 || !(wel() || socket_->faults.takes_plain_stores)) return;
            // A byte-program part takes one byte (the 45LF010 a trailing 00h after it); a page
            // part up to its page.
            std::size_t data = part_.page_size > 1 ? n - 4 : 1;
            program_cells(addr3(), 4, data);
            start_busy(socket_->times().program_ns, BusyKind::kProgram);
            break;
        }
    }
    hang_after(op);
}

void SpiFlash::hang_after_named(std::uint8_t op) {
    const auto& hang = socket_->faults.never_ready_after;
    if (std::find(hang.begin(), hang.end(), op) == hang.end()) return;
    stuck_busy_ = true;
    ready_at_ = UINT64_MAX;
    if (watch_ != nullptr) watch_->busy(now_of(clock_), UINT64_MAX);
}

// ---- pins ------------------------------------------------------------------------------------

void SpiSlave::select_edge() {
    if ((lines_ & kCsN) == 0) {
        flash_->select();
        bit_ = 0;
        in_ = 0;
        present(0);
    } else {
        flash_->deselect();
        level_ = true;
    }
}

void SpiSlave::take_byte() {
    flash_->byte_in(static_cast<std::uint8_t>(in_));
    bit_ = 0;
    in_ = 0;
}

}  // namespace sim
