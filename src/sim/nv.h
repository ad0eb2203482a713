// The simulated NV display adapter.
//
// Configuration space with one BAR: 10h, the register aperture. The register file is plain
// storage except for the registers the adapter gives a meaning:
//
//   0200h      engine enable (plain storage; the program sets bit 20)
//   1850h      PROM access: 0 opens the PROM window and the serial pins, anything else closes
//              them; with the fault prom_enable_fails it reads back 1 and never opens
//   1204h      serial control pins: bypass (bit 0), chip select (bit 1, active low), clock
//              (bit 2), data to the part (bit 3); bit 4 reads the part's data output
//   101000h    straps: bits 29-30 say the EEPROM is serial
//   C040h      host clock (plain storage)
//   300000h+A  the PROM window: byte A of the EEPROM. A parallel part takes reads and command
//              cycles here; a serial part is read by the adapter itself while bypass is off
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "sim/adapters.h"
#include "sim/parallel_flash.h"
#include "sim/spi_flash.h"

namespace sim {

class NvAdapter : public PciFunction {
  public:
    struct Config {
        bool strap_serial = false;              // bits 29-30 of register 101000h
        std::uint32_t host_clock = 0x30000000;  // register C040h at power-on
        bool prom_enable_fails = false;
        std::map<std::uint32_t, std::uint32_t> registers;
        Clock clock = nullptr;  // the machine's virtual time
    };
    static constexpr std::uint32_t kRegEngine = 0x0200;
    static constexpr std::uint32_t kRegPromAccess = 0x1850;
    static constexpr std::uint32_t kRegSerial = 0x1204;
    static constexpr std::uint32_t kRegStrap = 0x101000;
    static constexpr std::uint32_t kRegHostClock = 0xC040;
    static constexpr std::uint32_t kStrapSerialBits = 0x60000000;
    static constexpr std::uint32_t kPromWindow = 0x300000;
    static constexpr std::uint32_t kPromWindowSize = 0x100000;

    static constexpr std::uint32_t kPinBypass = 0x01;
    static constexpr std::uint32_t kPinChipSelect = 0x02;
    static constexpr std::uint32_t kPinClock = 0x04;
    static constexpr std::uint32_t kPinDataOut = 0x08;
    static constexpr std::uint32_t kPinDataIn = 0x10;

    NvAdapter(PciAddress addr, const PciIdentity& id, const Config& c,
              std::unique_ptr<FlashSocket> eeprom);

    std::uint32_t aperture_read(Aperture a, std::uint32_t off, unsigned width) override;
    void aperture_write(Aperture a, std::uint32_t off, unsigned width, std::uint32_t v) override;
    // The register aperture's byte and dword accesses, each of the two above with its aperture
    // and width fixed: a bit-banging program makes millions of them.
    DirectAccess direct_access(Aperture a) override;
    void write_state(std::string& out) const override;
    void sync_storage() override;
    void finish_storage() override;

    const Config& config_values() const { return config_; }
    // The dword at off & ~3 as the adapter holds it.
    std::uint32_t register_dword(std::uint32_t off) const { return stored(off & ~3u); }
    FlashSocket* eeprom() { return eeprom_.get(); }
    bool prom_open() const;
    // Clips `w` to the serial link (nullptr: off). false when the board has no serial part.
    bool set_watch(SpiWatch* w);

  private:
    // Who answers the PROM window: nobody (it reads FFh and takes no cycles), the parallel
    // part, or the adapter's own reads of the serial part.
    enum class Prom : std::uint8_t { kNone, kParallel, kSerial };

    // The accesses aperture_read and aperture_write do not serve themselves.
    std::uint32_t other_read(Aperture a, std::uint32_t off, unsigned width);
    void other_write(Aperture a, std::uint32_t off, unsigned width, std::uint32_t v);
    std::uint32_t reg_read(std::uint32_t off, unsigned width);
    void reg_write(std::uint32_t off, unsigned width, std::uint32_t v);
    std::uint8_t prom_read(std::uint32_t a);
    void prom_write(std::uint32_t a, std::uint8_t v);
    // The pins reach the part only while the PROM access is open and software has the bypass;
    // otherwise the part sees itself deselected with the clock low.
    bool driven(std::uint32_t pins) const { return open_ && (pins & kPinBypass) != 0; }
    unsigned lines(std::uint32_t pins) const {
        return driven(pins) ? (pins >> 1) & SpiSlave::kLines : SpiSlave::kCsN;
    }
    // Out of line, so that the writes aperture_write serves alone make no call and save no
    // register.
    [[gnu::noinline]] void drive_all_pins();
    // Recomputes what the accesses see of 1204h and 1850h: a run reads them millions of times,
    // and they change only when one of the two is written.
    void update_views();
    // 1204h as a read returns it: the pins as written, bit 4 the part's data output as given.
    static std::uint32_t seen_pins(std::uint32_t pins, bool data_in) {
        return (pins & ~kPinDataIn) | (data_in ? kPinDataIn : 0);
    }
    // The registers behind every serial bit and PROM access are members, not register-file
    // entries; these serve both alike. `dw` is dword aligned.
    std::uint32_t stored(std::uint32_t dw) const {
        switch (dw) {
            case kRegSerial:
                return pins_;
            case kRegPromAccess:
                return prom_access_;
            case kRegEngine:
                return engine_;
            default:
                return regs_.get(dw);
        }
    }
    void put(std::uint32_t dw, std::uint32_t v);
    std::uint32_t read_stored(std::uint32_t off, unsigned width) const;
    void write_stored(std::uint32_t off, unsigned width, std::uint32_t v);

    Config config_;
    RegisterFile regs_;
    std::uint32_t pins_ = 0;         // 1204h
    std::uint32_t prom_access_ = 0;  // 1850h
    std::uint32_t engine_ = 0;       // 0200h
    // Which of them were seeded or written: the state file lists those, as the register file
    // lists its own.
    bool pins_set_ = false;
    bool prom_access_set_ = false;
    bool engine_set_ = false;
    std::unique_ptr<FlashSocket> eeprom_;
    std::unique_ptr<ParallelFlash> parallel_;
    std::unique_ptr<SpiFlash> serial_;
    std::unique_ptr<SpiSlave> slave_;
    SpiWatch* watch_ = nullptr;
    // The slave while nothing watches its lines, the part sees the pins and the slave holds
    // the lines of pins_ as last written (else null): the pin writes aperture_write serves
    // alone. Set by drive_all_pins() alone.
    SpiSlave* quick_ = nullptr;
    // Kept by update_views() and the pin writes: 1204h as a read returns it; whether the PROM
    // access is open; who serves the PROM window.
    std::uint32_t serial_view_ = 0;
    bool open_ = false;
    Prom prom_ = Prom::kNone;
};

}  // namespace sim
