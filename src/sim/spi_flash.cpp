#include "sim/spi_flash.h"

#include <algorithm>
#include <string_view>

namespace sim {
namespace {

constexpr std::uint8_t kWren = 0x06;
constexpr std::uint8_t kWrdi = 0x04;
constexpr std::uint8_t kRead = 0x03;
constexpr std::uint8_t kWrsr = 0x01;
constexpr std::uint8_t kEwsr = 0x50;
// A status write's cycle (model: the parts list gives no time for it, so it is the same under
// typical and maximum timing).
constexpr std::uint64_t kStatusWriteNs = 5ull * 1000 * 1000;

// Status layouts and opcodes by part family (datasheet rows of the parts list).
SpiProfile profile_of(std::string_view name) {
    //                       busy ready  wel   sticky st    pwr   prog  chip  chip2
    if (name == "sst25vf512")
        return {0x01, false, 0x02, false, 0x05, 0x0C, 0x02, 0x60, 0, 0xAF, 0x40, true};
    if (name == "sst45lf010") return {0x01, true, 0x00, false, 0x9F, 0x00, 0x10, 0x60, 0};
    if (name == "at25f512" || name == "at25f1024")
        return {0x01, false, 0x02, false, 0x05, 0x00, 0x02, 0x62, 0};
    if (name == "pm25lv512" || name == "pm25lv010")
        return {0x01, false, 0x02, false, 0x05, 0x00, 0x02, 0xC7, 0};
    if (name == "issi25") return {0x80, false, 0x10, true, 0x05, 0x00, 0x02, 0xC7, 0};
    // M25P05, M25P10, ICE25P05 and the custom part.
    return {0x01, false, 0x02, false, 0x05, 0x00, 0x02, 0xC7, 0};
}

}  // namespace

SpiFlash::SpiFlash(FlashSocket* socket, Clock clock)
    : socket_(socket), clock_(clock), profile_(profile_of(socket->part->name)) {
    status_ = profile_.power_on_status;
}

std::uint8_t SpiFlash::latch() const {
    switch (socket_->faults.wel_stuck) {
        case 1:
            return static_cast<std::uint8_t>(status_ | profile_.wel_bit);
        case -1:
            return static_cast<std::uint8_t>(status_ & ~profile_.wel_bit);
        default:
            return status_;
    }
}

bool SpiFlash::busy() const {
    return stuck_busy_ || (clock_ != nullptr && *clock_ < busy_until_);
}

std::uint8_t SpiFlash::status() const {
    std::uint8_t s = latch();
    bool b = busy();
    if (profile_.busy_is_ready) b = !b;
    if (b)
        s |= profile_.busy_bit;
    else
        s &= static_cast<std::uint8_t>(~profile_.busy_bit);
    return s;
}

std::uint8_t SpiFlash::controller_read(std::uint32_t a) const {
    if (busy()) return 0xFF;
    return socket_->cells.read(a);
}

void SpiFlash::start_busy(std::uint64_t ns, BusyKind kind, bool keep_wel) {
    const std::uint64_t now = now_of(clock_);
    busy_until_ = now + ns;
    if (kind != BusyKind::kStatusWrite && socket_->faults.never_ready) stuck_busy_ = true;
    if (!profile_.wel_sticky && !keep_wel) status_ &= static_cast<std::uint8_t>(~profile_.wel_bit);
    socket_->started(kind, busy_until_);
    if (watch_ != nullptr) watch_->busy(now, stuck_busy_ ? UINT64_MAX : busy_until_);
}

// Programs command bytes [first, first + count) from address a on; within a page the address
// wraps, as page program does. Block protection makes the part ignore the program.
void SpiFlash::program_cells(std::uint32_t a, std::size_t first, std::size_t count) {
    if ((status_ & 0x0C) != 0) return;
    const std::uint32_t page = socket_->part->page_size;
    for (std::size_t i = 0; i < count; ++i) {
        std::uint32_t step = static_cast<std::uint32_t>(i);
        std::uint32_t at = page > 1 ? (a & ~(page - 1)) | ((a + step) & (page - 1)) : a + step;
        socket_->cells.program(at, cmd_[first + i]);
    }
}

std::uint32_t SpiFlash::addr3() const {
    return static_cast<std::uint32_t>(cmd_[1]) << 16 | static_cast<std::uint32_t>(cmd_[2]) << 8 |
           cmd_[3];
}

void SpiFlash::select() {
    selected_ = true;
    cmd_.clear();
    drove_.clear();
    out_ = 0xFF;
    late_ = false;
}

// The identification replies: the part's own opcode, or every opcode the machine file answers
// for the custom part.
const std::vector<std::uint8_t>* SpiFlash::id_reply(std::uint8_t op) const {
    if (socket_->part->name == "spi-custom") {
        auto it = socket_->id_replies.find(op);
        return it == socket_->id_replies.end() ? nullptr : &it->second;
    }
    return nullptr;
}

// Address or dummy bytes between an identification opcode and its reply.
unsigned SpiFlash::id_skip(std::uint8_t op) const {
    return op == 0xAB || op == 0x90 ? 3 : 0;
}

void SpiFlash::byte_in(std::uint8_t b) {
    if (!selected_) return;
    if (watch_ != nullptr) drove_.push_back(out_);
    cmd_.push_back(b);
    prepare_out();
}

void SpiFlash::prepare_out() {
    out_ = 0xFF;
    late_ = false;
    const std::uint8_t op = cmd_[0];
    const std::size_t n = cmd_.size();  // bytes so far, opcode included
    const PartInfo& part = *socket_->part;

    if (op == profile_.status_op) {
        out_ = status();
        return;
    }
    // While busy, and in auto-increment mode, only status reads are answered.
    if (busy() || aai_) return;

    // Identification.
    std::vector<std::uint8_t> builtin;
    const std::vector<std::uint8_t>* reply = id_reply(op);
    bool sst_pair = part.name == "sst25vf512" || part.name == "sst45lf010";
    if (reply == nullptr && part.name != "spi-custom") {
        bool answers = op == part.id_opcode || (part.name == "sst25vf512" && op == 0xAB);
        if (part.name == "sst45lf010" && op == 0xAB) answers = false;
        if (answers) {
            builtin = {part.mfr, part.dev};
            reply = &builtin;
        }
    }
    if (reply != nullptr) {
        unsigned skip = id_skip(op);
        if (n < 1 + skip) return;
        std::size_t k = n - 1 - skip;
        // The SST parts start their pair at the address's bit 0: 1 gives the device code first.
        if (sst_pair && skip == 3 && (cmd_[3] & 1) != 0) ++k;
        out_ = (*reply)[k % reply->size()];
        late_ = part.name == "sst45lf010" && op == 0x90;
        return;
    }

    if (op == kRead && n >= 4) {
        out_ = socket_->cells.read(addr3() + static_cast<std::uint32_t>(n - 4));
    }
}

void SpiFlash::deselect() {
    if (!selected_) return;
    selected_ = false;
    out_ = 0xFF;
    late_ = false;
    if (watch_ != nullptr && !cmd_.empty()) watch_->command(now_of(clock_), cmd_, drove_);
    if (cmd_.empty() || busy()) return;
    const std::uint8_t op = cmd_[0];
    const PartInfo& part = *socket_->part;
    const bool wel = profile_.wel_bit == 0 || (latch() & profile_.wel_bit) != 0;
    FlashStorage& cells = socket_->cells;
    const bool ewsr_before = ewsr_armed_;
    ewsr_armed_ = false;

    if (aai_) {
        // Auto-increment mode takes only the next byte and the write disable that ends it.
        if (op == profile_.aai_op && cmd_.size() == 2) {
            program_cells(aai_addr_, 1, 1);
            aai_addr_ = (aai_addr_ + 1) % socket_->cells.size();
            start_busy(socket_->times().program_ns, BusyKind::kProgram, true);
        } else if (op == kWrdi && cmd_.size() == 1) {
            aai_ = false;
            status_ &= static_cast<std::uint8_t>(~(profile_.wel_bit | profile_.aai_bit));
        }
        cmd_.clear();
        return;
    }

    // Whether the part took the command: a part with a hanging internal cycle stays busy after
    // the commands it takes with the opcodes the machine file names. A program, erase or status
    // write it refuses starts nothing; any other command (a read, an identification such as ABh,
    // which also wakes the part from deep power-down) is taken as it ends.
    bool took = true;
    if (op == kWren && cmd_.size() == 1) {
        status_ |= profile_.wel_bit;
    } else if (op == kWrdi && cmd_.size() == 1) {
        status_ &= static_cast<std::uint8_t>(~profile_.wel_bit);
    } else if (op == kEwsr && cmd_.size() == 1) {
        // Arms the status write that follows; parts without that rule take it as a write enable.
        if (profile_.wrsr_after_ewsr)
            ewsr_armed_ = true;
        else
            status_ |= profile_.wel_bit;
    } else if (op == kWrsr && cmd_.size() == 2 && (profile_.wrsr_after_ewsr ? ewsr_before : wel)) {
        if (!socket_->faults.protection_stuck)
            status_ = static_cast<std::uint8_t>((status_ & profile_.wel_bit) | (cmd_[1] & 0x8C));
        // The SST parts take a status write at once; the others take their status write time.
        start_busy(profile_.wrsr_after_ewsr ? 0 : kStatusWriteNs, BusyKind::kStatusWrite);
    } else if ((op == profile_.chip_erase_op || op == profile_.alt_chip_erase_op) && wel &&
               (cmd_.size() == 1 || (part.name == "sst45lf010" && cmd_.size() == 6))) {
        // Block protection makes the part ignore the erase altogether.
        if ((status_ & 0x0C) != 0) {
            cmd_.clear();
            return;
        }
        if (!socket_->faults.erase_fails) cells.erase_all();
        start_busy(socket_->times().chip_erase_ns, BusyKind::kErase);
    } else if (op == profile_.aai_op && profile_.aai_op != 0 && wel && cmd_.size() == 5) {
        // The first auto-increment command carries the address; the latch stays set in the mode.
        std::uint32_t a = addr3() % cells.size();
        program_cells(a, 4, 1);
        aai_ = true;
        aai_addr_ = (a + 1) % cells.size();
        status_ |= profile_.aai_bit;
        start_busy(socket_->times().program_ns, BusyKind::kProgram, true);
    } else if (op == profile_.program_op && (wel || socket_->faults.takes_plain_stores) &&
               cmd_.size() >= 5) {
        // takes_plain_stores: a part whose write protection does not work programs without WEL.
        // A byte-program part takes one byte (the 45LF010 a trailing 00h after it); a page part
        // up to its page.
        std::size_t data = part.page_size > 1 ? cmd_.size() - 4 : 1;
        program_cells(addr3(), 4, data);
        start_busy(socket_->times().program_ns, BusyKind::kProgram);
    } else {
        took = op != kWrsr && op != kEwsr && op != profile_.program_op &&
               op != profile_.chip_erase_op && op != profile_.alt_chip_erase_op &&
               (profile_.aai_op == 0 || op != profile_.aai_op);
    }
    const auto& hang = socket_->faults.never_ready_after;
    if (took && std::find(hang.begin(), hang.end(), op) != hang.end()) {
        stuck_busy_ = true;
        if (watch_ != nullptr) watch_->busy(now_of(clock_), UINT64_MAX);
    }
    cmd_.clear();
}

// ---- pins ------------------------------------------------------------------------------------

void SpiSlave::present(unsigned bit_index) {
    level_ = ((flash_->out_byte() >> (7 - bit_index)) & 1) != 0;
}

void SpiSlave::set_pins(bool cs_n, bool clk, bool mosi) {
    if (cs_n != cs_n_) {
        cs_n_ = cs_n;
        if (!cs_n) {
            flash_->select();
            bit_ = 0;
            in_ = 0;
            present(0);
        } else {
            flash_->deselect();
            level_ = true;
        }
    }
    if (clk != clk_) {
        clk_ = clk;
        if (cs_n_) return;
        if (clk) {
            // Rising edge: sample data in; a late reply changes its output now.
            if (flash_->out_late()) present(bit_);
            in_ = static_cast<std::uint8_t>(in_ << 1 | (mosi ? 1 : 0));
            if (++bit_ == 8) {
                flash_->byte_in(in_);
                bit_ = 0;
                in_ = 0;
            }
        } else if (!flash_->out_late()) {
            present(bit_);
        }
    }
}

}  // namespace sim
