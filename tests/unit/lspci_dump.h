// A user's bug report made from a simulated machine: the dump `lspci -xxxx` prints for it, for the
// tests of hvburn-capture.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "../scenario/harness.h"
#include "sim/machine.h"
#include "sim/presets.h"

namespace capture_test {

namespace fs = std::filesystem;

// The dump `lspci -xxxx` prints for the functions of a machine.
inline std::string lspci_dump(const sim::Machine& m) {
    std::string out;
    for (const auto& f : m.functions()) {
        const sim::PciAddress a = f->address();
        char b[80];
        std::snprintf(b, sizeof b, "%02x:%02x.%x Display controller: simulated (rev %02x)\n", a.bus,
                      a.device, a.function, f->config_read(0x08, 1));
        out += b;
        for (unsigned row = 0; row < 256; row += 16) {
            std::snprintf(b, sizeof b, "%02x:", row);
            out += b;
            for (unsigned i = 0; i < 16; ++i) {
                std::snprintf(b, sizeof b, " %02x", f->config_read(row + i, 1));
                out += b;
            }
            out += "\n";
        }
        out += "\n";
    }
    return out;
}

// A user's bug report taken from a preset: its machine file (orig.toml, with its image files) and
// the dump `lspci -xxxx` prints for it (dump.txt), both in `dir`.
inline testing::AssertionResult dump_preset(const fs::path& dir, const char* preset) {
    std::string err;
    if (!sim::write_preset(*sim::find_preset(preset), dir / "orig.toml", &err))
        return testing::AssertionFailure() << err;
    auto m = sim::load_machine_file(dir / "orig.toml", &err);
    if (!m) return testing::AssertionFailure() << err;
    scenario::write_file(dir / "dump.txt", lspci_dump(*m));
    return testing::AssertionSuccess();
}

}  // namespace capture_test
