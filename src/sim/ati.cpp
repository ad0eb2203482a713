#include "sim/ati.h"

#include <algorithm>
#include <array>
#include <cstdio>

namespace sim {
namespace {

// The remapped board: window data bit k reaches the part's data line kRemapData[k], window
// address bit k the part's address line kRemapAddress[k] (as masks).
constexpr std::uint8_t kRemapData[8] = {0x01, 0x02, 0x04, 0x10, 0x20, 0x40, 0x80, 0x08};
// Both tables must name each line exactly once, or gather() could not undo scatter().
constexpr std::uint16_t kRemapAddress[16] = {0x0002, 0x0004, 0x0008, 0x0010, 0x0020, 0x0040,
                                             0x0080, 0x1000, 0x4000, 0x2000, 0x0001, 0x0100,
                                             0x8000, 0x0400, 0x0800, 0x0200};

// Moves bit k of v to the line given by entry k. With kRemapData, 0x09 has bits 0 and 3 set and
// becomes 0x01 | 0x10 = 0x11.
template <typename T, std::size_t N>
std::uint32_t scatter(std::uint32_t v, const T (&lines)[N]) {
    std::uint32_t out = 0;
    for (std::size_t k = 0; k < N; ++k)
        if (v & (1u << k)) out |= lines[k];
    return out;
}

// The inverse of scatter() for the same table: 0x11 matches entries 0 and 3 of kRemapData and
// becomes 0x09 again.
template <typename T, std::size_t N>
std::uint32_t gather(std::uint32_t v, const T (&lines)[N]) {
    std::uint32_t out = 0;
    for (std::size_t k = 0; k < N; ++k)
        if (v & lines[k]) out |= 1u << k;
    return out;
}

}  // namespace

// ---- wiring ------------------------------------------------------------------------------------

// Only address lines 0-15 go through the board's buffers; higher lines reach the part directly.
std::uint32_t RomWiring::rearranged_address(std::uint32_t off) const {
    return (off & ~0xFFFFu) | scatter(off & 0xFFFF, kRemapAddress);
}

// Undoes part_address(): the remapped board gathers where that one scatters, and the XOR of the
// inverted board is its own inverse.
std::uint32_t RomWiring::window_offset(std::uint32_t addr) const {
    switch (kind) {
        case Wiring::kDirect:
            return addr;
        case Wiring::kRemapped:
            return (addr & ~0xFFFFu) | gather(addr & 0xFFFF, kRemapAddress);
        case Wiring::kInverted:
            return addr ^ 0xFFFFu;
    }
    return addr;
}

std::uint8_t RomWiring::rearranged_data(std::uint8_t b) const {
    return static_cast<std::uint8_t>(scatter(b, kRemapData));
}

std::uint8_t RomWiring::remapped_data_back(std::uint8_t d) {
    return static_cast<std::uint8_t>(gather(d, kRemapData));
}

// The inverse of window_data(): from a byte as the window shows it to the byte the part must
// drive. On the inverted board that is the same byte, where part_data() would complement it.
std::uint8_t RomWiring::part_data_read(std::uint8_t w) const {
    return kind == Wiring::kRemapped ? static_cast<std::uint8_t>(scatter(w, kRemapData)) : w;
}

// ---- the parts behind the ROM aperture ---------------------------------------------------------

namespace {

// The image holds what the controller reads; the part's own address and data order differ on
// the rearranged boards.
CellMap cell_map(const RomWiring& w) {
    if (w.kind == Wiring::kDirect) return {};
    // The inverted board complements address lines 0-15 on the way in.
    if (w.kind == Wiring::kInverted) return {0xFFFF, {}, {}, {}};
    CellMap m{0, [w](std::uint32_t a) { return w.window_offset(a); }, {}, {}};
    // What the part drives passes the inverted board unchanged: its data needs no map there.
    if (w.kind == Wiring::kRemapped) {
        m.to_cell = [w](std::uint8_t d) { return w.window_data(d); };
        m.from_cell = [w](std::uint8_t b) { return w.part_data_read(b); };
    }
    return m;
}

}  // namespace

ParallelRom::ParallelRom(FlashSocket* socket, Clock clock)
    : wiring_{socket->wiring}, cells_(&socket->cells), flash_(socket, clock, cell_map(wiring_)) {}

std::uint8_t ParallelRom::read_part(std::uint32_t off) {
    return wiring_.window_data(flash_.read(wiring_.part_address(off)));
}

SerialRomController::SerialRomController(FlashSocket* socket, bool never_idle, Stall stall,
                                         Clock clock)
    : socket_(socket), never_idle_(never_idle), stall_(stall), clock_(clock) {
    if (socket_ != nullptr) part_ = std::make_unique<SpiFlash>(socket_, clock_);
    find_quick_status();
}

inline std::uint8_t SerialRomController::opcode() const {
    const std::uint32_t ins = cntl1_ & kInstructionBits;
    const auto over = static_cast<std::uint8_t>(cntl2_ >> 16);
    switch (ins) {
        case 0x01:
            return over != 0 ? over : 0x06;
        case 0x02:
            return over != 0 ? over : 0x04;
        case 0x08:
            return 0x01;
        case kInsStatus:
            return status_opcode();
        default:
            return 0x02;
    }
}

inline bool SerialRomController::shifts(std::uint8_t op, std::size_t n) {
    if (stalled_) return false;
    if (op == stall_.opcode && stall_seen_++ >= stall_.after) {
        stalled_ = true;  // this instruction still goes out; the shifter never reports done
        find_quick_status();
    }
    // 20 MHz serial clock: 0.4 us a byte, plus the controller's own set-up.
    shifting_until_ = now_of(clock_) + kSetUpNs + kByteNs * n;
    return part_ != nullptr;
}

template <typename Bytes>
void SerialRomController::send(const Bytes& bytes) {
    if (!shifts(bytes[0], bytes.size())) return;
    // Nothing reads what the part drives during an instruction sent: only a probe records it.
    if (watch_ == nullptr)
        part_->command(bytes);
    else
        send_watched(bytes);
}

void SerialRomController::send_watched(std::span<const std::uint8_t> bytes) {
    begin(now_of(clock_));
    for (std::uint8_t b : bytes) shift(b);
    watch_->deselect(lines_ns_);
    part_->deselect();
}

// Selects the part and, when watched, moves lines_ns_ past the set-up. lines_ns_ is the time
// reached on the wires and can run ahead of the clock, since a whole instruction is shifted in one
// call.
void SerialRomController::begin(std::uint64_t now) {
    part_->select();
    if (watch_ == nullptr) return;
    // Between two instructions chip select stays high for at least a bit time.
    const std::uint64_t at = std::max(now, lines_ns_ + kByteNs / 8);
    // If the wires were last used at 4000 ns and the clock is not past 4050, the select falls at
    // 4050 and the first byte starts at 6050.
    watch_->select(at);
    lines_ns_ = at + kSetUpNs;
}

void SerialRomController::watch_shift(std::uint8_t b) {
    const std::uint64_t from = std::max(now_of(clock_), lines_ns_);
    lines_ns_ = from + kByteNs;
    watch_->shift(from, lines_ns_, b, part_->out_byte());
}

void SerialRomController::set_watch(SpiWatch* w) {
    watch_ = w;
    if (part_) part_->set_watch(w);
    find_quick_status();
}

void SerialRomController::watch_deselect() {
    lines_ns_ = std::max(now_of(clock_), lines_ns_);
    watch_->deselect(lines_ns_);
}

void SerialRomController::set_cntl(std::uint32_t cntl1, std::uint32_t cntl2, bool cntl1_written) {
    // Any change of the instruction or of its opcode ends a reply being read; the next read of
    // the window starts the instruction afresh with the opcode then in force.
    if (cntl1_written)
        store_cntl1(cntl1);
    else
        cntl1_ = cntl1;
    store_cntl2(cntl2);
}

std::uint8_t SerialRomController::read_any(std::uint32_t off) {
    if (!part_) return 0xFF;
    const std::uint32_t ins = cntl1_ & kInstructionBits;
    if (ins == 0) return part_->controller_read(off);
    if (ins != kInsStatus || stalled_) return 0xFF;
    if (!reply_open_) {
        const std::uint64_t now = now_of(clock_);
        if (watch_ == nullptr) {
            // A status poll: the opcode and the first byte of the reply in one call to the part.
            reply_first_ = part_->status_read(status_opcode());
        } else {
            begin(now);
            shift(opcode());
            reply_first_ = part_->out_byte();
            shift(0x00);
        }
        opened_reply(now);
    }
    return off == 0 ? reply_first_ : reply_after_first(off);
}

std::uint8_t SerialRomController::reply_after_first(std::uint32_t off) {
    // The controller clocks out zeros until it holds the byte asked for.
    while (reply_.size() < off) {
        reply_.push_back(part_->out_byte());
        shift(0x00);
    }
    return reply_[off - 1];
}

// Page program: the first store's offset is the address; the controller shifts the page out
// once it holds as many bytes as the count field says.
void SerialRomController::store_page(std::uint32_t off, std::uint8_t v) {
    if (page_.empty()) page_addr_ = off;
    page_.push_back(v);
    const std::size_t count = ((cntl1_ >> 16) & 0xFF) + 1;
    if (page_.size() == count) {
        std::vector<std::uint8_t> cmd{0x02, static_cast<std::uint8_t>(page_addr_ >> 16),
                                      static_cast<std::uint8_t>(page_addr_ >> 8),
                                      static_cast<std::uint8_t>(page_addr_)};
        cmd.insert(cmd.end(), page_.begin(), page_.end());
        page_.clear();
        send(std::span<const std::uint8_t>(cmd));
    }
}

void SerialRomController::store(std::uint32_t off, std::uint8_t v) {
    if (!part_) return;
    if ((cntl1_ & 0x200) != 0) return store_page(off, v);
    switch (cntl1_ & kInstructionBits) {
        case 0x00:
            send(std::to_array<std::uint8_t>({0x02, static_cast<std::uint8_t>(off >> 16),
                                              static_cast<std::uint8_t>(off >> 8),
                                              static_cast<std::uint8_t>(off), v}));
            break;
        case 0x01:
        case 0x02:
            if (off == 0) send(std::to_array({opcode()}));
            break;
        case 0x08:
            if (off == 0) send(std::to_array({opcode(), v}));
            break;
        default:
            break;  // status mode: stores start nothing
    }
}

void SerialRomController::append_state(std::string& out) const {
    const std::uint64_t now = now_of(clock_);
    char b[160];
    std::snprintf(
        b, sizeof b, "\n[function.seprom]\ninstruction = 0x%08X\nshifting = %s\nstalled = %s\n",
        cntl1_ & ~kBusyBits, now < shifting_until_ ? "true" : "false", stalled_ ? "true" : "false");
    out += b;
    if (now < shifting_until_) {
        std::snprintf(b, sizeof b, "shifting_until_ns = %llu\n",
                      static_cast<unsigned long long>(shifting_until_));
        out += b;
    }
    if ((cntl1_ & 0x200) != 0) {
        std::snprintf(b, sizeof b, "page_bytes = %zu\npage_size = %u\n", page_.size(),
                      ((cntl1_ >> 16) & 0xFF) + 1);
        out += b;
        if (!page_.empty()) {
            std::snprintf(b, sizeof b, "page_address = 0x%06X\n", page_addr_);
            out += b;
        }
    }
    if (reply_open_) {
        std::snprintf(b, sizeof b, "reply_bytes = %zu\n", 1 + reply_.size());
        out += b;
    }
    if (part_) {
        std::snprintf(b, sizeof b, "part_busy = %s\npart_status = 0x%02X\n",
                      part_->busy() ? "true" : "false", part_->status());
        out += b;
    }
}

// ---- the adapter -------------------------------------------------------------------------------

AtiAdapter::AtiAdapter(PciAddress addr, const PciIdentity& id, const Config& c,
                       std::unique_ptr<FlashSocket> flash)
    : PciFunction("ati", addr, id), config_(c), flash_(std::move(flash)) {
    for (auto [off, v] : c.registers) regs_.set(off, v);
    if (c.presence_reg) presence_dw_ = *c.presence_reg & ~3u;
    gate_mask_ = c.write_gate_fails ? 0 : c.write_gate_mask;
    latch_straps();
    if (flash_ && flash_->part->bus == PartBus::kSerial) {
        auto s = std::make_unique<SerialRomController>(
            flash_.get(), c.seprom_never_idle,
            SerialRomController::Stall{c.seprom_stall_opcode, c.seprom_stall_after}, c.clock);
        s->set_cntl(regs_.get(kRegSepromCntl1), regs_.get(kRegSepromCntl2));
        serial_ = s.get();
        rom_ = std::move(s);
    } else if (flash_) {
        auto p = std::make_unique<ParallelRom>(flash_.get(), c.clock);
        parallel_ = p.get();
        rom_ = std::move(p);
    }
}

// The straps come from the board's strap resistors at reset, the private id from the chip.
void AtiAdapter::latch_straps() {
    // Replaces bits 20-23 and keeps the rest: a strap of 0x5 becomes 0x00500000.
    regs_.set(kRegStrap, (regs_.get(kRegStrap) & ~0x00F00000u) |
                             static_cast<std::uint32_t>(config_.strap & 0xF) << 20);
    // The same for bits 16-19: a private id of 0xA becomes 0x000A0000.
    regs_.set(kRegChipId, (regs_.get(kRegChipId) & ~0x000F0000u) |
                              static_cast<std::uint32_t>(config_.private_id & 0xF) << 16);
}

// Returns false when there is no serial part, so the caller knows that nothing will be reported.
bool AtiAdapter::set_watch(SpiWatch* w) {
    if (serial_ == nullptr || !flash_) return false;
    serial_->set_watch(w);
    return true;
}

bool AtiAdapter::rom_unrouted() const {
    if (!config_.rom_unrouted_base) return false;
    // The generation before the look, so that a write during it makes the answer stale.
    const std::uint64_t g = config_generation();
    std::uint32_t base = 0;
    std::uint32_t size = 0;
    if (aperture_range(Aperture::kRom, &base, &size) && base == *config_.rom_unrouted_base)
        return true;
    routed_generation_ = g;
    return false;
}

bool AtiAdapter::find_gate_open() const {
    const auto& regs = regs_.touched();
    const auto it = regs.find(config_.write_gate_reg & ~3u);
    if (it == regs.end()) return false;
    gate_value_ = &it->second;
    return (*gate_value_ & gate_mask_) != 0;
}

std::uint32_t AtiAdapter::read_any(Aperture a, std::uint32_t off, unsigned width) {
    switch (a) {
        case Aperture::kFb:
            return fb_.read(off, width);
        case Aperture::kRegs:
        case Aperture::kIo:
            return reg_read(off, width);
        case Aperture::kRom: {
            if (rom_unrouted()) return PciFunction::aperture_read(a, off, width);
            if (width == 1) return rom_read(off);
            std::uint32_t v = 0;
            for (unsigned i = 0; i < width; ++i)
                v |= static_cast<std::uint32_t>(rom_read(off + i)) << (8 * i);
            return v;
        }
        default:
            return PciFunction::aperture_read(a, off, width);
    }
}

void AtiAdapter::write_any(Aperture a, std::uint32_t off, unsigned width, std::uint32_t v) {
    switch (a) {
        case Aperture::kFb:
            fb_.write(off, width, v);
            break;
        case Aperture::kRegs:
        case Aperture::kIo:
            reg_write(off, width, v);
            break;
        case Aperture::kRom:
            if (rom_unrouted()) break;
            if (width == 1) {
                rom_write(off, static_cast<std::uint8_t>(v));
                break;
            }
            for (unsigned i = 0; i < width; ++i)
                rom_write(off + i, static_cast<std::uint8_t>(v >> (8 * i)));
            break;
        default:
            break;
    }
}

std::uint32_t AtiAdapter::reg_read_across(std::uint32_t off, unsigned width) const {
    // Assemble the dwords the access touches.
    std::uint32_t v = 0;
    for (unsigned i = 0; i < width; ++i) {
        std::uint32_t at = off + i;
        v |= (dword_read(at & ~3u) >> (8 * (at & 3)) & 0xFF) << (8 * i);
    }
    return v;
}

namespace {

// Tests whether two half-open ranges overlap: a 4-byte access at reg - 2 touches the register, one
// at reg + len does not.
bool touches(std::uint32_t off, unsigned width, std::uint32_t reg, std::uint32_t len) {
    return off < reg + len && reg < off + width;
}

}  // namespace

void AtiAdapter::reg_write(std::uint32_t off, unsigned width, std::uint32_t v) {
    // Stored first, since the steps below read the new values back from regs_ and correct or
    // forward them.
    regs_.write(off, width, v);
    // Latched straps and the private id do not change under the program.
    if (touches(off, width, kRegChipId, 8)) latch_straps();
    // The last argument says whether the access began in cntl1. Writing the same value there again
    // still counts, which is how a program restarts a reply.
    if (serial_ != nullptr && touches(off, width, kRegSepromCntl1, 8))
        serial_->set_cntl(regs_.get(kRegSepromCntl1), regs_.get(kRegSepromCntl2),
                          (off & ~3u) == kRegSepromCntl1);
}

void AtiAdapter::write_state(std::string& out) const {
    // The register line has to come first: append_state() opens a TOML table, and any key after
    // that would belong to it.
    regs_.append_toml(out);
    if (serial_ != nullptr) serial_->append_state(out);
}

void AtiAdapter::sync_storage() {
    // Called before the sync, so that changes it makes to the cells are included.
    if (parallel_ != nullptr) parallel_->part().catch_up();
    if (flash_) flash_->cells.sync();
}

void AtiAdapter::finish_storage() {
    // finish() comes first for the same reason: sync_storage() then covers what it changed.
    if (parallel_ != nullptr) parallel_->part().finish();
    sync_storage();
}

}  // namespace sim
