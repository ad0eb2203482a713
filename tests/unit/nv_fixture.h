// A simulated PC with one NV board for the NV engine's unit tests: the machine from a text in a
// scratch directory, the board's EEPROM image written before the machine loads, the engine's
// globals back at their start values, and helpers to capture output and the bus trace.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "hw/flags.h"
#include "image/image.h"
#include "nv/eeprom.h"
#include "nv/nv_pci.h"
#include "sim/machine.h"
#include "sim_fixture.h"

namespace nvtest {

// One NV board at 02:00.0 with the given EEPROM part and extra [device] / [device.eeprom] lines.
inline std::string board(const std::string& part, const std::string& device_extra = "",
                         const std::string& eeprom_extra = "", unsigned device_id = 0x0141) {
    char id[16];
    std::snprintf(id, sizeof id, "0x%04X", device_id);
    return std::string("[[device]]\ntype = \"nv\"\nbus = 2\ndevice = 0\ndevice_id = ") + id +
           "\nlink = \"pcie\"\nbars = { regs = 0xf0000000 }\n" + device_extra +
           "[device.eeprom]\npart = \"" + part + "\"\nimage = \"nv.rom\"\n" + eeprom_extra;
}

class NvBoard : public testing::Test {
  protected:
    void TearDown() override {
        if (trace_ != nullptr) {
            machine->set_trace(nullptr);
            std::fclose(trace_);
            trace_ = nullptr;
        }
        plat::disable_pointer_access();
        sim::install(nullptr);
    }

    // Loads the machine (with `image` as the EEPROM contents when given), maps the board and
    // sets chip_flag from its strap as the command handler does.
    void boot(const std::string& text, const std::vector<std::uint8_t>& image = {},
              bool map = true) {
        std::filesystem::remove(scratch.dir / "nv.rom");
        if (!image.empty()) {
            std::FILE* f = std::fopen((scratch.dir / "nv.rom").c_str(), "wb");
            std::fwrite(image.data(), 1, image.size(), f);
            std::fclose(f);
        }
        std::string err;
        machine = simtest::load(text, scratch, &err);
        ASSERT_NE(machine, nullptr) << err;
        sim::install(machine.get());
        plat::enable_pointer_access();
        nIndex = 0;
        uncheck = 0;
        bytes_read_from_file = 0;
        lPtr = 0;
        if (!map) return;
        testing::internal::CaptureStdout();
        ASSERT_EQ(mapNV(&chip, &row), NVBOOL_True) << testing::internal::GetCapturedStdout();
        testing::internal::GetCapturedStdout();
        chip_flag = (plat::read32(nv_base, kStrapReg) & kStrapSerialMask) == 0 ? 0 : 1;
    }

    void capture() { testing::internal::CaptureStdout(); }
    std::string captured() {
        std::fflush(stdout);
        return testing::internal::GetCapturedStdout();
    }

    // Starts recording bus accesses; trace() gives the lines since.
    void start_trace() {
        trace_ = std::tmpfile();
        machine->set_trace(trace_);
    }
    std::vector<std::string> trace() {
        std::vector<std::string> lines;
        each_traced_line([&lines](const char* l) { lines.emplace_back(l); });
        return lines;
    }
    // How many lines of the trace so far hold each of `what`, counted as the file is read (a
    // wait traced read by read runs to millions of lines); the trace then starts afresh.
    std::vector<std::size_t> count_traced(const std::vector<std::string>& what) {
        std::vector<std::size_t> n(what.size());
        each_traced_line([&](const char* l) {
            for (std::size_t i = 0; i < what.size(); ++i)
                if (std::strstr(l, what[i].c_str()) != nullptr) ++n[i];
        });
        return n;
    }
    template <class Fn>
    void each_traced_line(Fn fn) {
        std::fflush(trace_);
        std::rewind(trace_);
        char b[256];
        while (std::fgets(b, sizeof b, trace_) != nullptr) fn(b);
        std::fclose(trace_);
        trace_ = std::tmpfile();
        machine->set_trace(trace_);
    }
    // Values written to one register (its physical address), in order.
    std::vector<std::uint32_t> writes_to(std::uint32_t phys) {
        std::vector<std::uint32_t> v;
        char key[32];
        std::snprintf(key, sizeof key, "mem-wr %08x 32 ", phys);
        for (const std::string& l : trace()) {
            auto at = l.find(key);
            if (at != std::string::npos)
                v.push_back(static_cast<std::uint32_t>(std::stoul(l.substr(at + 18), nullptr, 16)));
        }
        return v;
    }
    static std::size_t count(const std::vector<std::string>& lines, const std::string& what) {
        std::size_t n = 0;
        for (const std::string& l : lines)
            if (l.find(what) != std::string::npos) ++n;
        return n;
    }

    sim::NvAdapter* adapter() {
        return dynamic_cast<sim::NvAdapter*>(machine->function_at(2, 0, 0));
    }

    // Where a save of the EEPROM goes: a name in the scratch directory, nothing there yet.
    std::string save_path() const { return (scratch.dir / "saved.rom").string(); }

    // What the board's EEPROM holds: its image file, which is the part's storage.
    std::string eeprom() {
        std::FILE* f = std::fopen((scratch.dir / "nv.rom").c_str(), "rb");
        std::string s;
        if (f == nullptr) return s;
        char b[4096];
        for (std::size_t n; (n = std::fread(b, 1, sizeof b, f)) > 0;) s.append(b, n);
        std::fclose(f);
        return s;
    }

    simtest::Scratch scratch;
    std::unique_ptr<sim::Machine> machine;
    WORD chip = 0;
    short row = 0;

  private:
    std::FILE* trace_ = nullptr;
};

}  // namespace nvtest
