// hvburn-capture of a running machine, on boards whose copy must keep what the capture could only
// observe: a parallel part it could not identify, and a ROM that does not answer where its BAR
// points at power-on.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "../scenario/harness.h"
#include "capture/capture.h"
#include "sim/ati.h"
#include "sim/machine.h"
#include "sim/nv.h"
#include "sim/parts.h"
#include "sim/presets.h"

namespace {

namespace fs = std::filesystem;
using scenario::read_file;
using scenario::run_on;

// A preset written as orig.toml in `dir` with the shipped hvburn.cfg beside it, captured live
// into copy.toml. Gives the capture's warnings, those of the machine file included.
std::vector<std::string> capture_preset(const fs::path& dir, const char* preset, bool identify) {
    fs::copy_file(fs::path(HV_SOURCE_DIR) / "hvburn.cfg", dir / "hvburn.cfg");
    std::string err;
    EXPECT_TRUE(sim::write_preset(*sim::find_preset(preset), dir / "orig.toml", &err)) << err;
    auto m = sim::load_machine_file(dir / "orig.toml", &err);
    EXPECT_TRUE(m) << err;
    if (!m) return {};
    sim::install(m.get());
    capture::LiveCapture cap;
    cap.identify = identify;
    const bool ok = capture::capture_live(&cap, &err);
    sim::install(nullptr);
    EXPECT_TRUE(ok) << err;
    EXPECT_TRUE(cap.unrestored.empty());
    std::vector<std::string> warnings = cap.warnings;
    EXPECT_TRUE(capture::write_machine((dir / "copy.toml").string(), cap.functions, cap.extras,
                                       cap.images, &warnings, &err))
        << err;
    return warnings;
}

const sim::FlashSocket* part_of(const sim::Machine& m) {
    for (const auto& f : m.functions()) {
        if (auto* a = dynamic_cast<sim::AtiAdapter*>(f.get())) return a->flash();
        if (auto* n = dynamic_cast<sim::NvAdapter*>(f.get())) return n->eeprom();
    }
    return nullptr;
}

// A parallel part captured without identification becomes the generic parallel part holding the
// ROM as read: the copy is still a parallel board, on which the program takes the parallel path,
// finds no type it knows, and sums and saves the bytes the board holds.
TEST(CaptureCopy, UnidentifiedParallelPartIsTheGenericParallelOne) {
    struct Case {
        const char* preset;
        const char* warning;
        bool ati;  // the ATI engine sums and saves a part it does not know; the NV one refuses
    };
    const Case cases[] = {
        {"ati",
         "01:00.0: the flash part is not identified; captured as a generic parallel part of "
         "128 KiB",
         true},
        {"ati-r200",
         "01:00.0: the flash part is not identified; captured as a generic parallel part of "
         "128 KiB",
         true},
        {"nv-parallel",
         "01:00.0: the flash part is not identified; captured as a generic parallel part of "
         "64 KiB",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.preset);
        scenario::TempDir dir;
        const std::vector<std::string> warnings = capture_preset(dir.path, c.preset, false);
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_EQ(warnings[0], c.warning);
        {
            std::string err;
            auto copy = sim::load_machine_file(dir.path / "copy.toml", &err);
            ASSERT_TRUE(copy) << err;
            const sim::FlashSocket* s = part_of(*copy);
            ASSERT_NE(s, nullptr);
            EXPECT_EQ(s->part->name, "parallel-custom");
            EXPECT_EQ(s->part->bus, sim::PartBus::kParallel);
        }
        if (!c.ati) continue;
        for (const std::vector<std::string>& words :
             {std::vector<std::string>{"-c"}, {"-s", "out.rom"}}) {
            SCOPED_TRACE(words[0]);
            auto [orig, orig_saved] = run_on(dir.path, "orig.toml", words);
            auto [copy, copy_saved] = run_on(dir.path, "copy.toml", words);
            EXPECT_EQ(copy.out, orig.out);
            EXPECT_EQ(copy.status, orig.status);
            EXPECT_TRUE(copy_saved == orig_saved);
            if (words[0] == "-s") {
                EXPECT_FALSE(orig_saved.empty());
            }
        }
        // The listing names no type: the identification read what the cells hold.
        auto [orig, unused1] = run_on(dir.path, "orig.toml", {"-i"});
        auto [copy, unused2] = run_on(dir.path, "copy.toml", {"-i"});
        EXPECT_EQ(copy.status, orig.status);
        EXPECT_NE(copy.out.find(" unknown "), std::string::npos) << copy.out;
        EXPECT_EQ(orig.out.find(" unknown "), std::string::npos) << orig.out;
    }
}

}  // namespace

namespace {

// A ROM that does not answer where its BAR points (a host bridge that does not route that
// address) is seen by the capture, which reads it only through the frame-buffer window: the copy
// is a board whose ROM does not answer there either, so the program moves the ROM on the copy as
// it does on the board.
TEST(CaptureCopy, RomThatDoesNotAnswerAtItsBarIsCopied) {
    for (const char* preset : {"ati-r200", "ati"}) {
        SCOPED_TRACE(preset);
        scenario::TempDir dir;
        EXPECT_TRUE(capture_preset(dir.path, preset, true).empty());
        const bool unrouted = std::string(preset) == "ati-r200";
        EXPECT_EQ(
            read_file(dir.path / "copy.toml").find("rom_at_power_on = false") != std::string::npos,
            unrouted);
        for (const std::vector<std::string>& words :
             {std::vector<std::string>{"-c"}, {"-s", "out.rom"}}) {
            SCOPED_TRACE(words[0]);
            auto [orig, unused1] = run_on(dir.path, "orig.toml", words, {"--trace", "orig.trace"});
            auto [copy, unused2] = run_on(dir.path, "copy.toml", words, {"--trace", "copy.trace"});
            EXPECT_EQ(copy.out, orig.out);
            // Every bus access the same, the ROM BAR and frame-buffer moves among them. The
            // traces are long: they are read side by side, and a difference is shown by its
            // first line; equal lines and equal sizes are equal files.
            std::ifstream a(dir.path / "orig.trace", std::ios::binary);
            std::ifstream b(dir.path / "copy.trace", std::ios::binary);
            std::string la, lb;
            std::size_t lines = 0;
            for (;;) {
                const bool more_a = static_cast<bool>(std::getline(a, la));
                const bool more_b = static_cast<bool>(std::getline(b, lb));
                if (!more_a && !more_b) break;
                if (!more_a) la = "(end)";
                if (!more_b) lb = "(end)";
                if (!more_a || !more_b || la != lb) {
                    ADD_FAILURE() << "line " << lines + 1 << "\noriginal: " << la
                                  << "\ncopy:     " << lb;
                    break;
                }
                ++lines;
            }
            EXPECT_GT(lines, 0u);
            EXPECT_EQ(std::filesystem::file_size(dir.path / "orig.trace"),
                      std::filesystem::file_size(dir.path / "copy.trace"));
        }
    }
}

}  // namespace

namespace {

std::string contents(std::FILE* f) {
    std::string s;
    std::rewind(f);
    for (int c; (c = std::fgetc(f)) != EOF;) s += static_cast<char>(c);
    std::fclose(f);
    return s;
}

// hvburn-capture's live capture of the machine `text` (files relative to `dir`) into
// dir/copy.toml, as the command runs it: the exit status and what it wrote to each stream.
struct LiveRun {
    int status = -1;
    std::string out, err;
};
LiveRun run_live_on(const std::string& text, const fs::path& dir) {
    LiveRun r;
    std::string err;
    auto m = sim::load_machine_text(text, dir, "m.toml", &err);
    EXPECT_TRUE(m) << err;
    std::FILE* so = std::tmpfile();
    std::FILE* se = std::tmpfile();
    EXPECT_TRUE(so != nullptr && se != nullptr);
    if (!m || so == nullptr || se == nullptr) return r;
    sim::install(m.get());
    capture::LiveCapture cap;
    r.status = capture::run_live(&cap, (dir / "copy.toml").string(), "", so, se);
    sim::install(nullptr);
    r.out = contents(so);
    r.err = contents(se);
    return r;
}

// A register the capture changed that does not come back is named, the capture says it could not
// put it back, and the command fails. Here the board's strap says parallel but a serial part sits
// behind its serial-ROM controller, whose shifter hangs on the byte program that the JEDEC
// identification's stores start: its busy bits stay set whatever is written back. No flash cell
// changes for all that.
TEST(CaptureCopy, RegisterThatStaysChangedIsNamedAndFailsTheCapture) {
    scenario::TempDir dir;
    std::string rom(64u << 10, '\xFF');
    rom[0] = '\x55';
    rom[1] = '\xAA';
    scenario::write_file(dir.path / "m.rom", rom);
    const std::string text =
        "[[device]]\ntype = \"ati\"\nbus = 1\ndevice = 0\ndevice_id = 0x5159\nlink = \"agp\"\n"
        "strap = 4\nseprom_stall = { opcode = 0x02, after = 0 }\n"
        "[device.flash]\npart = \"m25p05\"\nimage = \"m.rom\"\n";
    const LiveRun r = run_live_on(text, dir.path);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Machine file " + (dir.path / "copy.toml").string() +
                         " written.\nNot as it was before the capture: 01:00.0 register "
                         "1C0h.\n");
    EXPECT_EQ(r.err,
              "hvburn-capture: warning: 01:00.0: the flash part is not identified; captured as a "
              "generic parallel part of 64 KiB\n");
    EXPECT_EQ(read_file(dir.path / "m.rom"), rom);
}

}  // namespace

namespace {

// A machine without an ATI or NV adapter is refused as a dump without one is: no copy that
// would rehearse nothing, and no line saying one was written. A display adapter of another
// vendor is no exception.
TEST(CaptureCopy, MachineWithoutAnAdapterIsRefused) {
    const std::string host =
        "[[device]]\ntype = \"pci\"\nbus = 0\ndevice = 0\nvendor_id = 0x8086\n"
        "device_id = 0x2560\nclass = 0x060000\nlink = \"pci\"\n";
    const std::string other_vga =
        "[[device]]\ntype = \"pci\"\nbus = 1\ndevice = 0\nvendor_id = 0x5333\n"
        "device_id = 0x8811\nclass = 0x030000\nlink = \"pci\"\n";
    for (const std::string& text : {host, host + other_vga}) {
        SCOPED_TRACE(text);
        scenario::TempDir dir;
        const LiveRun r = run_live_on(text, dir.path);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "hvburn-capture: no ATI or NV display adapter on this machine\n");
        EXPECT_TRUE(fs::is_empty(dir.path)) << "a machine or image file was written";
    }
}

}  // namespace
