#include "sim/nv.h"

#include <algorithm>
#include <cstdio>

namespace sim {

NvAdapter::NvAdapter(PciAddress addr, const PciIdentity& id, const Config& c,
                     std::unique_ptr<FlashSocket> eeprom)
    : PciFunction("nv", addr, id), config_(c), eeprom_(std::move(eeprom)) {
    for (auto [off, v] : c.registers) put(off & ~3u, v);
    std::uint32_t strap = regs_.get(kRegStrap) & ~kStrapSerialBits;
    if (c.strap_serial) strap |= kStrapSerialBits;
    regs_.set(kRegStrap, strap);
    regs_.set(kRegHostClock, c.host_clock);
    // The PROM access is closed at power-on: the adapter reads its own BIOS.
    if (c.registers.count(kRegPromAccess) == 0) put(kRegPromAccess, 1);
    if (eeprom_) {
        if (eeprom_->part->bus == PartBus::kParallel) {
            parallel_ = std::make_unique<ParallelFlash>(eeprom_.get(), c.clock);
        } else {
            serial_ = std::make_unique<SpiFlash>(eeprom_.get(), c.clock);
            slave_ = std::make_unique<SpiSlave>(serial_.get());
        }
    }
    update_views();
}

bool NvAdapter::prom_open() const {
    return !config_.prom_enable_fails && prom_access_ == 0;
}

void NvAdapter::put(std::uint32_t dw, std::uint32_t v) {
    switch (dw) {
        case kRegSerial:
            pins_ = v;
            pins_set_ = true;
            update_views();
            break;
        case kRegPromAccess:
            prom_access_ = v;
            prom_access_set_ = true;
            update_views();
            break;
        case kRegEngine:
            engine_ = v;
            engine_set_ = true;
            break;
        default:
            regs_.set(dw, v);
    }
}

// Little-endian, any width and alignment; an access inside one dword is one look-up.
std::uint32_t NvAdapter::read_stored(std::uint32_t off, unsigned width) const {
    if ((off & 3) + width <= 4) {
        const std::uint32_t d = stored(off & ~3u) >> (8 * (off & 3));
        return d & ones(width);
    }
    std::uint32_t v = 0;
    for (unsigned i = 0; i < width; ++i) {
        const std::uint32_t a = off + i;
        v |= (stored(a & ~3u) >> (8 * (a & 3)) & 0xFF) << (8 * i);
    }
    return v;
}

void NvAdapter::write_stored(std::uint32_t off, unsigned width, std::uint32_t v) {
    // Each pass merges into one dword and keeps its other bytes. Four bytes at 1203h: first n = 1
    // under mask FF000000h, then n = 3 at 1204h under 00FFFFFFh with v shifted down by 8.
    for (unsigned i = 0; i < width;) {
        const std::uint32_t a = off + i;
        const unsigned sh = 8 * (a & 3);
        const unsigned n = std::min(width - i, 4 - (a & 3));  // bytes of this dword
        const std::uint32_t mask = n >= 4 ? 0xFFFFFFFFu : ((1u << (8 * n)) - 1) << sh;
        const std::uint32_t part = v >> (8 * i);
        put(a & ~3u, (stored(a & ~3u) & ~mask) | ((part << sh) & mask));
        i += n;
    }
}

// The register's chip select, clock and data bits are the slave's lines, one bit up.
static_assert(NvAdapter::kPinChipSelect == SpiSlave::kCsN << 1 &&
              NvAdapter::kPinClock == SpiSlave::kClk << 1 &&
              NvAdapter::kPinDataOut == SpiSlave::kMosi << 1);

// Every pin write that the inline path in aperture_write does not serve, and the first after
// the slave's lines or their watch may no longer be what pins_ says.
void NvAdapter::drive_all_pins() {
    const std::uint32_t pins = pins_;
    bool in = false;
    quick_ = nullptr;
    if (slave_) {
        const bool driven = this->driven(pins);
        const unsigned lines = this->lines(pins);
        slave_->set_lines(lines);
        const bool miso = slave_->miso();
        in = driven && miso;
        if (watch_ != nullptr) [[unlikely]]
            watch_->lines(now_of(config_.clock), (lines & SpiSlave::kCsN) != 0,
                          (lines & SpiSlave::kClk) != 0, (lines & SpiSlave::kMosi) != 0, miso);
        // The slave now holds the lines of pins_: the next writes may be compared with those.
        else if (driven)
            quick_ = slave_.get();
    }
    serial_view_ = seen_pins(pins, in);
}

// The accesses a program makes millions of times (dwords of the serial pins and the engine
// register, bytes of the PROM window) are answered here; reg_read and reg_write serve any width
// and alignment.
std::uint32_t NvAdapter::aperture_read(Aperture a, std::uint32_t off, unsigned width) {
    // A bit-banging program reads the pins and the engine register at every clock edge, in a
    // pattern that a branch on which of the two it is mispredicts: a mask picks the value, and
    // one branch, taken alike for both, says whether the read is either.
    const bool pins = off == kRegSerial;
    const std::uint32_t v = engine_ ^ ((serial_view_ ^ engine_) & (0u - pins));
    const bool served = (width == 4) & (a == Aperture::kRegs) & (pins | (off == kRegEngine));
    if (served) [[likely]]
        return v;
    return other_read(a, off, width);
}

// Apart, with the same arguments, so that the reads above move no register.
[[gnu::noinline]] std::uint32_t NvAdapter::other_read(Aperture a, std::uint32_t off,
                                                      unsigned width) {
    if (a != Aperture::kRegs) [[unlikely]]
        return PciFunction::aperture_read(a, off, width);
    if (width == 1 && off - kPromWindow < kPromWindowSize) return prom_read(off - kPromWindow);
    return reg_read(off, width);
}

void NvAdapter::aperture_write(Aperture a, std::uint32_t off, unsigned width, std::uint32_t v) {
    if (off == kRegSerial && width == 4 && a == Aperture::kRegs) [[likely]] {
        // Most writes move the data line or the clock alone inside a byte. The slave samples
        // the data line only at a clock edge, so a write that moves neither clock nor chip
        // select nor bypass reaches nothing but the register, and bit 4 stays as it reads.
        // (A slave set here means that pins_ has been written: pins_set_ holds already.)
        const std::uint32_t changed = v ^ pins_;
        const std::uint32_t moved = changed & (kPinBypass | kPinChipSelect | kPinClock);
        if (SpiSlave* const s = quick_; s != nullptr) [[likely]] {
            if (moved == 0) {
                pins_ = v;
                serial_view_ ^= changed & ~kPinDataIn;
                return;
            }
            if (moved == kPinClock && (v & kPinChipSelect) == 0 &&
                s->quick_clock((v >> 1) & SpiSlave::kLines)) {
                pins_ = v;
                serial_view_ = seen_pins(v, s->miso());
                return;
            }
        }
        pins_ = v;
        pins_set_ = true;
        return drive_all_pins();
    }
    other_write(a, off, width, v);
}

[[gnu::noinline]] void NvAdapter::other_write(Aperture a, std::uint32_t off, unsigned width,
                                              std::uint32_t v) {
    if (a != Aperture::kRegs) [[unlikely]]
        return;
    if (width == 1 && off - kPromWindow < kPromWindowSize) {
        prom_write(off - kPromWindow, static_cast<std::uint8_t>(v));
    } else {
        reg_write(off, width, v);
    }
}

PciFunction::DirectAccess NvAdapter::direct_access(Aperture a) {
    if (a != Aperture::kRegs) return {};
    return {
        .read8 =
            [](void* d, std::uint32_t off) {
                return static_cast<std::uint8_t>(
                    static_cast<NvAdapter*>(d)->NvAdapter::aperture_read(Aperture::kRegs, off, 1));
            },
        .write8 =
            [](void* d, std::uint32_t off, std::uint8_t v) {
                static_cast<NvAdapter*>(d)->NvAdapter::aperture_write(Aperture::kRegs, off, 1, v);
            },
        .read32 =
            [](void* d, std::uint32_t off) {
                return static_cast<NvAdapter*>(d)->NvAdapter::aperture_read(Aperture::kRegs, off,
                                                                            4);
            },
        .write32 =
            [](void* d, std::uint32_t off, std::uint32_t v) {
                static_cast<NvAdapter*>(d)->NvAdapter::aperture_write(Aperture::kRegs, off, 4, v);
            },
        .device = this};
}

void NvAdapter::update_views() {
    open_ = prom_open();
    // A write that reaches pins_ from a neighbouring dword, or the machine file's value, leaves
    // the slave where it was: the next pin write takes the full path and drives it.
    quick_ = nullptr;
    prom_ = !open_ || !eeprom_ ? Prom::kNone : parallel_ ? Prom::kParallel : Prom::kSerial;
    // Bit 4 is the part's data output while software drives the pins, else low.
    const bool in = driven(pins_) && slave_ && slave_->miso();
    serial_view_ = seen_pins(pins_, in);
}

std::uint8_t NvAdapter::prom_read(std::uint32_t a) {
    switch (prom_) {
        case Prom::kParallel:
            return parallel_->read(a);
        case Prom::kSerial:
            // While software drives the pins the adapter cannot issue its own reads.
            return (pins_ & kPinBypass) != 0 ? 0xFF : serial_->controller_read(a);
        default:
            return 0xFF;
    }
}

void NvAdapter::prom_write(std::uint32_t a, std::uint8_t v) {
    if (prom_ == Prom::kParallel) parallel_->write(a, v);
}

std::uint32_t NvAdapter::reg_read(std::uint32_t off, unsigned width) {
    if (off >= kPromWindow && off < kPromWindow + kPromWindowSize) {
        std::uint32_t v = 0;
        for (unsigned i = 0; i < width; ++i)
            v |= static_cast<std::uint32_t>(prom_read(off - kPromWindow + i)) << (8 * i);
        return v;
    }
    if (off == kRegPromAccess && config_.prom_enable_fails) return 1;
    std::uint32_t v = read_stored(off, width);
    if (off == kRegSerial) v = (v & ~kPinDataIn) | (serial_view_ & kPinDataIn);
    return v;
}

void NvAdapter::reg_write(std::uint32_t off, unsigned width, std::uint32_t v) {
    if (off >= kPromWindow && off < kPromWindow + kPromWindowSize) {
        for (unsigned i = 0; i < width; ++i)
            prom_write(off - kPromWindow + i, static_cast<std::uint8_t>(v >> (8 * i)));
        return;
    }
    write_stored(off, width, v);
    if ((off & ~3u) == kRegSerial || (off & ~3u) == kRegPromAccess) drive_all_pins();
}

bool NvAdapter::set_watch(SpiWatch* w) {
    if (!serial_) return false;
    watch_ = w;
    quick_ = nullptr;  // the next write gives the watch the lines as they stand
    serial_->set_watch(w);
    return true;
}

void NvAdapter::write_state(std::string& out) const {
    // Works on a copy, so regs_ never gains entries for the registers held in members.
    RegisterFile all = regs_;
    if (engine_set_) all.set(kRegEngine, engine_);
    if (pins_set_) all.set(kRegSerial, pins_);
    if (prom_access_set_) all.set(kRegPromAccess, prom_access_);
    all.append_toml(out);
}

void NvAdapter::sync_storage() {
    // Catching up first puts a page whose load window has passed into the cells before they are
    // synced.
    if (parallel_) parallel_->catch_up();
    if (eeprom_) eeprom_->cells.sync();
}

void NvAdapter::finish_storage() {
    if (parallel_) parallel_->finish();
    sync_storage();
}

}  // namespace sim
