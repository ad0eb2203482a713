// A simulated PC with ATI boards and a configuration, for the tests of the ATI engine's layer-1
// functions: machine text, configuration text and the images the boards' flash holds.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "ati/asicinfo.h"
#include "ati/aticmd.h"
#include "front/config.h"
#include "hw/flags.h"
#include "imagebuild/image.h"
#include "platform/platform.h"
#include "sim/machine.h"
#include "sim_fixture.h"

namespace atitest {

// One family per line; the shipped file's families are not needed to test the mechanics.
inline const char* kCfg5159 = "asic 5159 FFFF RV100 FFFF 0 0\nrom B5BF SST39SF010 20000 0\n";

// An ATI board at `bus`:00.0 with a parallel part; `extra` lines go into its [[device]] table.
inline std::string board(unsigned bus, const std::string& extra = "", const char* image = nullptr,
                         std::uint16_t device_id = 0x5159, unsigned device = 0) {
    char b[160];
    std::snprintf(b, sizeof b,
                  "\n[[device]]\ntype = \"ati\"\nbus = %u\ndevice = %u\ndevice_id = 0x%04X\n", bus,
                  device, device_id);
    std::string t = b;
    t += extra;
    if (image != nullptr) {
        t += "\n[device.flash]\npart = \"sst39sf010\"\nimage = \"";
        t += image;
        t += "\"\n";
    }
    return t;
}

class Bench {
  public:
    Bench() = default;
    Bench(const Bench&) = delete;
    Bench& operator=(const Bench&) = delete;
    ~Bench() {
        // A test that stopped half-way must not leave the next one an active set-up.
        if (m_) SetupAccess(0, 0, nullptr, nullptr, nullptr, 0);
        plat::disable_pointer_access();
        sim::install(nullptr);
        asicinfo = nullptr;
        rominfo = nullptr;
        nasic = 0;
        nrom = 0;
    }

    // Writes `bytes` as an image file the machine can name.
    void image(const char* name, const imagebuild::Bytes& bytes) {
        ASSERT_TRUE(imagebuild::write_file((s_.dir / name).string(), bytes));
    }

    testing::AssertionResult start(const std::string& machine, const std::string& cfg = kCfg5159) {
        std::string err;
        m_ = sim::load_machine_text(machine, s_.dir, "m.toml", &err);
        if (!m_) return testing::AssertionFailure() << err;
        sim::install(m_.get());
        plat::enable_pointer_access();
        asicinfo = asics_.data();
        rominfo = roms_.data();
        nasic = 0;
        nrom = 0;
        FILE* f = fmemopen(const_cast<char*>(cfg.data()), cfg.size(), "r");
        readconfig(f);
        std::fclose(f);
        return testing::AssertionSuccess();
    }

    sim::Machine& machine() { return *m_; }
    sim::AtiAdapter* ati(unsigned bus, unsigned device = 0) {
        return dynamic_cast<sim::AtiAdapter*>(m_->function_at(bus, device, 0));
    }
    std::uint32_t cfg32(unsigned bus, unsigned reg) {
        return m_->function_at(bus, 0, 0)->config_read(reg, 4);
    }
    std::uint32_t reg(unsigned bus, std::uint32_t off) { return ati(bus)->registers().get(off); }

  private:
    simtest::Scratch s_;
    std::unique_ptr<sim::Machine> m_;
    std::vector<ASICINFO> asics_ = std::vector<ASICINFO>(kMaxAsic);
    std::vector<ROMINFO> roms_ = std::vector<ROMINFO>(kMaxRom);
};

}  // namespace atitest
