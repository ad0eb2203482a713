// hvburn-capture: the reader of `lspci -xxxx` dumps, the machine file it writes, and the copy of a
// machine it gives, which must run under hvburn-sim exactly as the machine it was taken from.
#include "capture/capture.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "../scenario/harness.h"
#include "ati/asicinfo.h"
#include "front/config.h"
#include "lspci_dump.h"
#include "sim/machine.h"
#include "sim/parts.h"
#include "sim/presets.h"

namespace {

namespace fs = std::filesystem;
using capture_test::dump_preset;
using capture_test::lspci_dump;
using scenario::read_file;
using scenario::run_on;
using scenario::write_file;

// The command runs on the copy (copy.toml) exactly as on the original (orig.toml): the same lines,
// the same result and the same saved file. Gives what the original saved.
std::string expect_copy_runs_as_original(const fs::path& dir,
                                         const std::vector<std::string>& words) {
    auto [orig, orig_saved] = run_on(dir, "orig.toml", words);
    auto [copy, copy_saved] = run_on(dir, "copy.toml", words);
    EXPECT_EQ(copy.out, orig.out);
    EXPECT_EQ(copy.status, orig.status);
    EXPECT_EQ(copy_saved, orig_saved);
    return orig_saved;
}

std::string rows(unsigned from, unsigned to, const char* byte = "00") {
    std::string s;
    for (unsigned r = from; r < to; r += 16) {
        char b[12];  // room for any unsigned, so no optimisation level sees a truncation
        std::snprintf(b, sizeof b, "%02x:", r);
        s += b;
        for (int i = 0; i < 16; ++i) s += std::string(" ") + byte;
        s += "\n";
    }
    return s;
}

const std::string kHeader = "01:00.0 VGA compatible controller: board\n";

TEST(CaptureLspci, ReadsFunctionsWithAndWithoutDomainAndExtendedSpace) {
    std::string text = "0000:00:00.0 Host bridge: x\n" + rows(0, 256) + "\n" + kHeader +
                       rows(0, 4096, "ab") + "\n\n02:1f.7 Other\r\n" + rows(0, 256);
    std::vector<capture::Function> fns;
    std::string err;
    ASSERT_TRUE(capture::parse_lspci(text, "d.txt", &fns, &err)) << err;
    ASSERT_EQ(fns.size(), 3u);
    EXPECT_EQ(fns[0].config.size(), 256u);
    EXPECT_EQ(fns[1].bus, 1u);
    EXPECT_EQ(fns[1].config.size(), 4096u);
    EXPECT_EQ(fns[1].config[4095], 0xAB);
    EXPECT_EQ(fns[2].bus, 2u);
    EXPECT_EQ(fns[2].device, 0x1Fu);
    EXPECT_EQ(fns[2].function, 7u);
}

TEST(CaptureLspci, RefusesBadDumpsNamingTheLine) {
    struct Case {
        const char* what;
        std::string text;
        std::string error;
    };
    std::string bad_byte = rows(0, 256);
    bad_byte[bad_byte.find("30:") + 5] = 'x';
    const Case cases[] = {
        {"empty", "", "d.txt:1: no PCI function in the dump"},
        {"bytes before a function", rows(0, 16) + kHeader,
         "d.txt:1: configuration bytes before any function's line"},
        {"garbage", kHeader + "hello world\n", "d.txt:2: not a line of `lspci -xxxx` output"},
        {"a byte not in hex", kHeader + bad_byte,
         "d.txt:5: 16 bytes in hex expected after the offset"},
        {"a short row", kHeader + "00: 02 10 59\n",
         "d.txt:2: 16 bytes in hex expected after the offset"},
        {"a long row", kHeader + rows(0, 16).substr(0, 51) + " 00\n",
         "d.txt:2: 16 bytes in hex expected after the offset"},
        {"a row missing", kHeader + rows(0, 32) + rows(48, 256),
         "d.txt:4: offset 30 where 20 was due"},
        {"lspci -x (64 bytes)", kHeader + rows(0, 64) + "\n02:00.0 VGA\n" + rows(0, 256),
         "d.txt:5: the dump of 01:00.0 ends after 64 bytes, as lspci shows it to a user other "
         "than root: run `lspci -xxxx` as root"},
        {"truncated at the end", kHeader + rows(0, 128),
         "d.txt:9: the dump of 01:00.0 ends after 128 bytes; `lspci -xxxx` shows 256 or 4096"},
        {"a header only", kHeader,
         "d.txt:1: the dump of 01:00.0 ends after 0 bytes; `lspci -xxxx` shows 256 or 4096"},
        {"the same function twice", kHeader + rows(0, 256) + kHeader + rows(0, 256),
         "d.txt:18: function 01:00.0 appears twice"},
        {"device number past 31", "01:20.0 VGA\n" + rows(0, 256),
         "d.txt:1: not a line of `lspci -xxxx` output"},
    };
    for (const Case& c : cases) {
        std::vector<capture::Function> fns;
        std::string err;
        EXPECT_FALSE(capture::parse_lspci(c.text, "d.txt", &fns, &err)) << c.what;
        EXPECT_EQ(err, c.error) << c.what;
    }
}

// Every preset's configuration spaces, through a dump and the machine file written from it, come
// back the same in the copy: identity, class, link, command register and BARs.
TEST(CaptureMachine, CopyHasTheConfigurationSpacesOfTheOriginal) {
    scenario::TempDir dir;
    for (const sim::Preset& p : sim::all_presets()) {
        SCOPED_TRACE(std::string(p.name));
        std::string err;
        const fs::path orig = dir.path / (std::string(p.name) + ".toml");
        ASSERT_TRUE(sim::write_preset(p, orig, &err)) << err;
        auto m = sim::load_machine_file(orig, &err);
        ASSERT_TRUE(m) << err;
        std::vector<capture::Function> fns;
        ASSERT_TRUE(capture::parse_lspci(lspci_dump(*m), "dump", &fns, &err)) << err;
        std::vector<std::string> warnings;
        const std::string text = capture::machine_text(fns, {}, &warnings);
        auto copy = sim::load_machine_text(text, dir.path, "copy.toml", &err);
        ASSERT_TRUE(copy) << err << "\n" << text;
        ASSERT_EQ(copy->functions().size(), m->functions().size()) << text;
        for (std::size_t i = 0; i < m->functions().size(); ++i) {
            const auto& a = *m->functions()[i];
            const auto& b = *copy->functions()[i];
            EXPECT_EQ(a.type_name(), b.type_name());
            for (unsigned reg = 0; reg < 0x40; reg += 4)
                EXPECT_EQ(a.config_read(reg, 4), b.config_read(reg, 4))
                    << "function " << i << " register " << std::hex << reg << "\n"
                    << text;
        }
    }
}

// Dumps whose ATI I/O BAR the simulated adapter cannot have (found by fuzz_lspci) must still give
// a copy the loader takes, the aperture placed by its firmware: an I/O BAR holds 32 bits where a
// PC's ports are 16, and one at a base aligned to fewer than the 256 ports of the adapter's
// registers is no BAR of this adapter (the copy says so).
TEST(CaptureMachine, IoBarTheCopyCannotHaveIsLeftToTheFirmware) {
    struct Case {
        const char* what;
        std::uint32_t bar;
        const char* warning;  // a fragment of the one warning, nullptr for none
    };
    const Case cases[] = {
        {"a base past FFFFh", 0x1000C001u, nullptr},
        {"a base aligned to 8 ports", 0x0000C009u, "BAR 14h (ports at 0xC008) spans 0x8 bytes"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        std::vector<capture::Function> fns;
        std::string err;
        ASSERT_TRUE(capture::parse_lspci(kHeader + rows(0, 256), "dump", &fns, &err)) << err;
        std::vector<std::uint8_t>& c = fns[0].config;
        for (auto [at, v] : {std::pair{0x00u, 0x51591002u}, {0x08u, 0x03000000u}, {0x14u, k.bar}})
            for (unsigned i = 0; i < 4; ++i) c[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
        std::vector<std::string> warnings;
        const std::string text = capture::machine_text(fns, {}, &warnings);
        scenario::TempDir dir;
        auto copy = sim::load_machine_text(text, dir.path, "copy.toml", &err);
        ASSERT_TRUE(copy) << err << "\n" << text;
        const std::uint32_t io = copy->functions()[0]->config_read(0x14, 4);
        EXPECT_EQ(io & 1, 1u);
        EXPECT_LE(io & ~3u, 0xFF00u);
        EXPECT_EQ(io & 0xFC, 0u);
        std::size_t named = 0;
        for (const std::string& w : warnings) named += w.find("BAR 14h") != std::string::npos;
        if (k.warning == nullptr) {
            EXPECT_EQ(named, 0u);
        } else {
            ASSERT_EQ(named, 1u);
            for (const std::string& w : warnings) {
                if (w.find("BAR 14h") != std::string::npos) {
                    EXPECT_NE(w.find(k.warning), std::string::npos) << w;
                }
            }
        }
    }
}

TEST(CaptureMachine, LinkFromTheCapabilityList) {
    capture::Function f;
    f.config.assign(256, 0);
    f.config[0x0B] = 0x03;
    auto link = [&] { return std::string(capture::identify(f).link); };
    EXPECT_EQ(link(), "pci");  // no capability list at all
    f.config[0x06] = 0x10;
    f.config[0x34] = 0x50;
    f.config[0x50] = 0x01;  // power management, then PCI Express
    f.config[0x51] = 0x60;
    f.config[0x60] = 0x10;
    EXPECT_EQ(link(), "pcie");
    f.config[0x60] = 0x02;
    EXPECT_EQ(link(), "agp");
    // A list that loops without either link ends, and the function is plain PCI.
    f.config[0x60] = 0x05;
    f.config[0x61] = 0x50;
    EXPECT_EQ(link(), "pci");
    // A pointer into the standard header ends the walk.
    f.config[0x61] = 0x10;
    EXPECT_EQ(link(), "pci");
}

// An ATI display controller at 01:00.0 with an empty header.
capture::Function ati_function() {
    capture::Function f;
    f.bus = 1;
    f.config.assign(256, 0);
    f.config[0] = 0x02;
    f.config[1] = 0x10;
    f.config[0x0B] = 0x03;
    return f;
}

// A BAR's base is written as the function holds it: a 2 KiB ROM may stand on a 2 KiB boundary,
// and a base without a known size gives its alignment as the size.
TEST(CaptureMachine, BarsAsTheFunctionHoldsThem) {
    capture::Function f = ati_function();
    const std::uint32_t rom = 0xFD000801, regs = 0xFE004000;
    for (unsigned i = 0; i < 4; ++i) {
        f.config[0x30 + i] = static_cast<std::uint8_t>(rom >> (8 * i));
        f.config[0x18 + i] = static_cast<std::uint8_t>(regs >> (8 * i));
    }
    capture::AdapterExtra x;
    x.bar_sizes[0x30] = 0x800;
    std::vector<std::string> w;
    const std::string text = capture::machine_text({f}, {x}, &w);
    EXPECT_NE(text.find("bars = { regs = 0xFE004000, rom = 0xFD000800 }"), std::string::npos)
        << text;
    EXPECT_NE(text.find("bar_sizes = { regs = 0x4000, rom = 0x800 }"), std::string::npos) << text;
}

TEST(CaptureMachine, UnknownPartIsGenericOfTheRomSizeWithAWarning) {
    capture::Function f = ati_function();
    struct Case {
        std::string part;
        std::uint32_t rom;
        const char* line;
        const char* warning;
    };
    const Case cases[] = {
        {"", 40000, "size = 0x10000",
         "01:00.0: the flash part is not identified; captured as a "
         "generic serial part of 64 KiB"},
        {"xyz99", 0x10001, "size = 0x20000",
         "01:00.0: the flash part 'xyz99' has no model here; captured as a generic serial part "
         "of 128 KiB"},
        {"m25p05", 0x10000, "part = \"m25p05\"", nullptr},
    };
    {
        capture::AdapterExtra x;
        x.image = "a.rom";
        x.image_size = 0x10000;
        x.part = "m25p05";
        std::vector<std::string> w;
        const std::string text = capture::machine_text({f}, {x}, &w);
        EXPECT_EQ(text.find("strap"), std::string::npos);
        ASSERT_EQ(w.size(), 1u);
        EXPECT_EQ(w[0],
                  "01:00.0: the ROM-type strap is not known; the copy takes 0 (No ROM); "
                  "give it with --strap");
    }
    for (const Case& c : cases) {
        capture::AdapterExtra x;
        x.image = "a.rom";
        x.image_size = c.rom;
        x.part = c.part;
        x.strap = 6;
        std::vector<std::string> w;
        const std::string text = capture::machine_text({f}, {x}, &w);
        EXPECT_NE(text.find(c.line), std::string::npos) << text;
        if (c.warning) {
            ASSERT_EQ(w.size(), 1u);
            EXPECT_EQ(w[0], c.warning);
        } else {
            EXPECT_TRUE(w.empty());
        }
    }
}

}  // namespace

namespace {

// A user's bug report: the dump of their machine and their adapter's ROM, made into a machine by
// the capture. Every command then prints the same on the copy as on the machine it came from,
// and a save gives the same bytes.
TEST(CaptureFromLspci, CopyRunsAsTheOriginal) {
    struct Case {
        const char* preset;
        const char* part;
        const char* strap;
        const char* image;
    };
    const Case cases[] = {
        {"ati", "sst39sf010", "4", "orig-ati0.rom"},
        {"ati-serial", "m25p05", "6", "orig-ati0.rom"},
        {"ati-hdcp", "sst39vf512", "4", "orig-ati0.rom"},
        {"nv", "sst25vf512", nullptr, "orig-nv0.rom"},
        {"nv-parallel", "sst39vf512", nullptr, "orig-nv0.rom"},
    };
    const std::vector<std::vector<std::string>> commands = {
        {"-nl"}, {"-i"}, {"-c"}, {"-s", "out.rom"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.preset);
        scenario::TempDir dir;
        fs::copy_file(fs::path(HV_SOURCE_DIR) / "hvburn.cfg", dir.path / "hvburn.cfg");
        ASSERT_TRUE(dump_preset(dir.path, c.preset));
        std::vector<std::string> args = {"--from-lspci", "dump.txt", "--rom", c.image,
                                         "--part",       c.part,     "--out", "copy.toml"};
        if (c.strap) args.insert(args.end(), {"--strap", c.strap});
        scenario::RunResult cap = scenario::run(HVBURN_CAPTURE_BIN, args, "", dir.path);
        ASSERT_EQ(cap.status, 0) << cap.err;
        EXPECT_EQ(cap.err, "");
        ASSERT_EQ(read_file(dir.path / (std::string("copy-") + (c.image + 5))),
                  read_file(dir.path / c.image));
        for (const auto& words : commands) {
            SCOPED_TRACE(words[0]);
            const std::string orig_saved = expect_copy_runs_as_original(dir.path, words);
            // A save that wrote nothing on either would compare equal and show nothing.
            if (words[0] == "-s") {
                EXPECT_FALSE(orig_saved.empty());
            }
        }
    }
}

}  // namespace

namespace {

// What the user sees when the capture refuses: one line on standard error naming the file and
// line, status 1, and no machine file left behind to be mistaken for a copy.
TEST(CaptureFromLspci, RefusalsOnTheCommandLine) {
    scenario::TempDir dir;
    write_file(dir.path / "rom.bin", std::string(0x8000, '\xFF'));
    std::string host = "00:00.0 Host bridge\n" + rows(0, 256);
    host.replace(host.find("00: 00 00"), 9, "00: 86 80");
    struct Case {
        const char* what;
        std::string dump;
        std::vector<std::string> extra;
        std::string err;
    };
    const Case cases[] = {
        {"truncated",
         kHeader + rows(0, 80),
         {},
         "hvburn-capture: dump.txt:6: the dump of 01:00.0 ends after 80 bytes; `lspci -xxxx` "
         "shows 256 or 4096\n"},
        // What `lspci -xxxx` prints for a user other than root: 64 bytes of every function.
        {"not run as root",
         host.substr(0, host.find("40:")) + "\n" + kHeader + rows(0, 64) + "\n",
         {},
         "hvburn-capture: dump.txt:5: the dump of 00:00.0 ends after 64 bytes, as lspci shows "
         "it to a user other than root: run `lspci -xxxx` as root\n"},
        {"garbage",
         std::string("\x7f"
                     "ELF\x02\x01\x01",
                     7),
         {},
         "hvburn-capture: dump.txt:1: not a line of `lspci -xxxx` output\n"},
        {"wrong format (lspci -vv)",
         kHeader + "\tSubsystem: board\n",
         {},
         "hvburn-capture: dump.txt:2: not a line of `lspci -xxxx` output\n"},
        {"no adapter",
         host,
         {},
         "hvburn-capture: dump.txt: no ATI or NV display adapter in the dump\n"},
        {"no ROM file",
         kHeader + rows(0, 256),
         {"--rom", "missing.bin"},
         "hvburn-capture: cannot read the ROM file missing.bin: No such file or directory\n"},
        // Inputs that never end or never come: refused before a byte is read.
        {"dump is a device",
         "",
         {"--from-lspci", "/dev/zero", "--rom", "rom.bin"},
         "hvburn-capture: cannot read the dump /dev/zero: it is not a regular file\n"},
        {"dump is a FIFO",
         "",
         {"--from-lspci", "fifo", "--rom", "rom.bin"},
         "hvburn-capture: cannot read the dump fifo: it is not a regular file\n"},
        {"dump longer than any machine's",
         "",
         {"--from-lspci", "big.txt", "--rom", "rom.bin"},
         "hvburn-capture: cannot read the dump big.txt: longer than 67108864 bytes\n"},
        {"ROM is a device",
         kHeader + rows(0, 256),
         {"--rom", "/dev/zero"},
         "hvburn-capture: cannot read the ROM file /dev/zero: it is not a regular file\n"},
        {"ROM is a directory",
         kHeader + rows(0, 256),
         {"--rom", "romdir"},
         "hvburn-capture: cannot read the ROM file romdir: it is a directory\n"},
        {"ROM larger than any part",
         kHeader + rows(0, 256),
         {"--rom", "big.rom"},
         "hvburn-capture: cannot read the ROM file big.rom: longer than 16777216 bytes\n"},
    };
    ASSERT_EQ(mkfifo((dir.path / "fifo").c_str(), 0644), 0);
    fs::create_directory(dir.path / "romdir");
    for (auto [name, size] :
         {std::pair{"big.txt", (64u << 20) + 1}, {"big.rom", (16u << 20) + 1}}) {
        write_file(dir.path / name, "");
        fs::resize_file(dir.path / name, size);
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(dir.path / "dump.txt", c.dump);
        std::vector<std::string> args = {"--from-lspci", "dump.txt", "--out", "copy.toml"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        if (c.extra.empty()) args.insert(args.end(), {"--rom", "rom.bin"});
        scenario::RunResult r = scenario::run(HVBURN_CAPTURE_BIN, args, "", dir.path);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
        EXPECT_FALSE(fs::exists(dir.path / "copy.toml"));
    }
}

}  // namespace

namespace {

// The state file lists every adapter register ever stored; one that holds 0 reads as one never
// stored, so those entries are left out: putting a register back may store it.
std::string without_zero_registers(const std::string& l) {
    if (l.rfind("registers = {", 0) != 0) return l;
    std::istringstream in(l.substr(13, l.rfind('}') - 13));
    std::string out = "registers = {";
    for (std::string e; std::getline(in, e, ',');) {
        const std::size_t from = e.find_first_not_of(' '), to = e.find_last_not_of(' ');
        if (from != std::string::npos && e.find("= 0x00000000") == std::string::npos)
            out += " " + e.substr(from, to - from + 1);
    }
    return out + " }";
}

std::string volatile_state(const sim::Machine& m) {
    std::string s = m.state_toml(), out;
    std::istringstream in(s);
    for (std::string l; std::getline(in, l);)
        if (l.rfind("virtual_time_ns", 0) != 0 && l.rfind("bus_writes", 0) != 0)
            out += without_zero_registers(l) + "\n";
    return out;
}

// The families of the shipped hvburn.cfg, read without disturbing the program's globals.
struct Families {
    std::vector<ASICINFO> asics = std::vector<ASICINFO>(kMaxAsic);
    std::vector<ROMINFO> roms = std::vector<ROMINFO>(kMaxRom);
    unsigned n = 0;
    Families() {
        ASICINFO* a = asicinfo;
        ROMINFO* r = rominfo;
        const WORD na = nasic, nr = nrom;
        asicinfo = asics.data();
        rominfo = roms.data();
        nasic = 0;
        nrom = 0;
        if (std::FILE* fp = std::fopen(HV_SOURCE_DIR "/hvburn.cfg", "r")) {
            readconfig(fp);
            std::fclose(fp);
        }
        n = nasic;
        asicinfo = a;
        rominfo = r;
        nasic = na;
        nrom = nr;
    }
};

TEST(CaptureLive, RegistersOfTheMatchingFamiliesOnceEachWithinTheirCounts) {
    std::vector<ASICINFO> f(3);
    f[0].id = 0x5150;
    f[0].idmask = 0xFFF0;
    f[0].flreg = 0x0D6;  // a byte offset inside the dword at D4h
    f[0].ninit = 200;    // more than the record holds
    for (unsigned i = 0; i < 16; ++i) f[0].initreg[i] = static_cast<WORD>(0x100 + 4 * i);
    f[0].nend = 2;
    f[0].endreg[0] = 0x104;  // read by init too
    f[0].endreg[1] = 0xE4;   // the latched strap: never captured as a plain register
    f[1] = f[0];
    f[1].id = 0x4C00;  // another family
    f[1].flreg = 0x200;
    f[2].id = 0x5159;
    f[2].idmask = 0xFFFF;
    f[2].flreg = 0xFFFF;  // no presence test
    f[2].nenable = 1;
    f[2].enreg[0] = 0x60;
    std::vector<std::uint32_t> want = {0xD4};
    for (unsigned i = 0; i < 16; ++i) want.push_back(0x100 + 4 * i);
    want.push_back(0x60);
    EXPECT_EQ(capture::family_registers(0x5159, f.data(), 3), want);
    EXPECT_TRUE(capture::family_registers(0x1234, f.data(), 3).empty());
}

// The capture of a running machine leaves every configuration space and register as it found
// them, reads each adapter's ROM as the adapter presents it, and takes the straps, private id and
// host clock and the part it identifies; the copy then runs every command as the machine it came
// from.
TEST(CaptureLive, LeavesTheMachineAsItWasAndGivesACopyThatRunsTheSame) {
    struct Case {
        const char* preset;
        std::vector<const char*> parts;   // the original's, in the order of the adapters
        std::vector<const char*> images;  // the original's, in the order of the adapters
    };
    const Case cases[] = {
        {"ati", {"sst39sf010"}, {"orig-ati0.rom"}},
        {"ati-serial", {"m25p05"}, {"orig-ati0.rom"}},
        {"ati-hdcp", {"sst39vf512"}, {"orig-ati0.rom"}},
        {"ati-r200", {"am29lv010"}, {"orig-ati0.rom"}},
        {"dual-ati", {"m25p05", "m25p05"}, {"orig-ati0.rom", "orig-ati1.rom"}},
        {"nv", {"sst25vf512"}, {"orig-nv0.rom"}},
        {"nv-parallel", {"sst39vf512"}, {"orig-nv0.rom"}},
        {"nv-page", {"sst29ee010"}, {"orig-nv0.rom"}},
        {"nv-45lf010", {"sst45lf010"}, {"orig-nv0.rom"}},
        {"nv-at25f", {"at25f512"}, {"orig-nv0.rom"}},
        {"nv-m25p", {"m25p05"}, {"orig-nv0.rom"}},
        {"dual-nv", {"sst25vf512", "sst25vf512"}, {"orig-nv0.rom", "orig-nv1.rom"}},
        {"ati-nv", {"m25p05", "sst25vf512"}, {"orig-ati0.rom", "orig-nv0.rom"}},
    };
    const Families families;
    ASSERT_GT(families.n, 0u);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.preset);
        scenario::TempDir dir;
        fs::copy_file(fs::path(HV_SOURCE_DIR) / "hvburn.cfg", dir.path / "hvburn.cfg");
        std::string err;
        ASSERT_TRUE(sim::write_preset(*sim::find_preset(c.preset), dir.path / "orig.toml", &err));
        auto m = sim::load_machine_file(dir.path / "orig.toml", &err);
        ASSERT_TRUE(m) << err;
        sim::install(m.get());
        const std::string before = volatile_state(*m);
        const std::uint64_t writes = m->write_count();
        capture::LiveCapture cap;
        cap.families = families.asics.data();
        cap.nfamilies = families.n;
        const bool ok = capture::capture_live(&cap, &err);
        sim::install(nullptr);
        ASSERT_TRUE(ok) << err;
        EXPECT_EQ(volatile_state(*m), before);
        EXPECT_GT(m->write_count(), writes);
        for (std::size_t k = 0; k < cap.functions.size(); ++k)
            if (std::string(capture::type_of(cap.functions[k])) == "ati") {
                EXPECT_FALSE(cap.extras[k].registers.empty());
            }  // it did change things on the way
        EXPECT_TRUE(cap.unrestored.empty());
        EXPECT_TRUE(cap.warnings.empty());
        std::vector<std::string> images, parts;
        for (std::size_t k = 0; k < cap.functions.size(); ++k) {
            if (cap.images[k].empty()) continue;
            images.emplace_back(cap.images[k].begin(), cap.images[k].end());
            parts.push_back(cap.extras[k].part);
        }
        ASSERT_EQ(images.size(), c.images.size());
        for (std::size_t i = 0; i < images.size(); ++i) {
            EXPECT_EQ(images[i], read_file(dir.path / c.images[i])) << c.images[i];
            EXPECT_EQ(parts[i], c.parts[i]);
        }
        m.reset();

        std::vector<std::string> warnings;
        ASSERT_TRUE(capture::write_machine((dir.path / "copy.toml").string(), cap.functions,
                                           cap.extras, cap.images, &warnings, &err))
            << err;
        EXPECT_TRUE(warnings.empty());
        for (const std::vector<std::string>& words :
             {std::vector<std::string>{"-i"}, {"-c"}, {"-s", "out.rom"}}) {
            SCOPED_TRACE(words[0]);
            expect_copy_runs_as_original(dir.path, words);
        }
    }
}

}  // namespace

namespace {

// What cannot be read is named, and the rest of the adapter is still captured and restored.
TEST(CaptureLive, WhatCannotBeReadIsNamed) {
    const std::string nv =
        "[[device]]\ntype = \"nv\"\nbus = 2\ndevice = 0\ndevice_id = 0x0141\n"
        "link = \"pcie\"\nbars = { regs = 0xf0000000 }\n";
    const std::string ati =
        "[[device]]\ntype = \"ati\"\nbus = 1\ndevice = 0\ndevice_id = 0x5B60\n"
        "link = \"pcie\"\nstrap = 6\n";
    struct Case {
        std::string machine;
        std::string warning;
        bool image;
    };
    const Case cases[] = {
        {nv + "prom_enable_fails = true\n[device.eeprom]\npart = \"sst25vf512\"\n",
         "02:00.0: the PROM access does not open; EEPROM not captured\n", false},
        {nv + "refuse_map = [\"regs\"]\n",
         "02:00.0: the register aperture cannot be mapped; nothing of the EEPROM captured\n",
         false},
        {ati + "refuse_map = [\"regs\"]\n[device.flash]\npart = \"m25p05\"\n",
         "01:00.0: the register aperture cannot be mapped; strap and private id not captured\n"
         "01:00.0: no ROM signature (55h AAh) in the ROM window; the bytes are captured as read\n",
         true},
        {ati + "[device.flash]\npart = \"m25p05\"\n",
         "01:00.0: no ROM signature (55h AAh) in the ROM window; the bytes are captured as read\n",
         true},
    };
    scenario::TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.machine);
        std::string err;
        auto m = sim::load_machine_text(c.machine, dir.path, "m.toml", &err);
        ASSERT_TRUE(m) << err;
        sim::install(m.get());
        const std::string before = volatile_state(*m);
        capture::LiveCapture cap;
        const bool ok = capture::capture_live(&cap, &err);
        sim::install(nullptr);
        ASSERT_TRUE(ok) << err;
        EXPECT_EQ(volatile_state(*m), before);
        EXPECT_TRUE(cap.unrestored.empty());
        std::string warnings;
        for (const std::string& w : cap.warnings) warnings += w + "\n";
        EXPECT_EQ(warnings, c.warning);
        ASSERT_EQ(cap.images.size(), 1u);
        EXPECT_EQ(!cap.images[0].empty(), c.image);
    }
}

}  // namespace

namespace {

// Each kind of part is identified by the program's own identification and named by the model the
// simulator has of it, with the wiring of a parallel part; the identification leaves the flash and
// the volatile state as they were. Without identification every part is left for the generic one.
TEST(CaptureLive, IdentifiesEveryKindOfPart) {
    struct Case {
        const char* device;  // the [[device]] lines before the part's table
        const char* part;
        const char* wiring;           // parallel ATI parts only
        bool known = true;            // the identification knows the part's replies
        const char* extra = "";       // more lines of the part's table
        const char* named = nullptr;  // what names a part without a model
    };
    const char* const ati_par =
        "type = \"ati\"\nbus = 1\ndevice = 0\ndevice_id = 0x5159\nlink = \"agp\"\nstrap = 4\n";
    const std::string ati_par_off_text = std::string(ati_par) + "command = 0x0001\n";
    const char* const ati_par_off = ati_par_off_text.c_str();
    const char* const r200 =
        "type = \"ati\"\nbus = 1\ndevice = 0\ndevice_id = 0x514C\nlink = \"agp\"\nstrap = 4\n"
        "private_id = 0\n";
    const char* const nv =
        "type = \"nv\"\nbus = 2\ndevice = 0\ndevice_id = 0x0141\nlink = \"pcie\"\n"
        "bars = { regs = 0xf0000000 }\n";
    auto ati_ser = [](int strap) {
        return "type = \"ati\"\nbus = 1\ndevice = 0\ndevice_id = 0x5B60\nlink = \"pcie\"\n"
               "strap = " +
               std::to_string(strap) + "\n";
    };
    const std::string s5 = ati_ser(5), s6 = ati_ser(6), s7 = ati_ser(7), s10 = ati_ser(10),
                      s15 = ati_ser(15);
    const Case cases[] = {
        {ati_par, "sst39sf010", "direct"},
        // Memory decoding off, as firmware leaves a second adapter: on for the capture only. A
        // second function of the device is captured too.
        {ati_par_off, "sst39sf010", "direct", true,
         "\n[[device]]\ntype = \"pci\"\nbus = 1\ndevice = 0\nfunction = 1\nvendor_id = 0x1002\n"
         "device_id = 0x5179\n"
         "class = 0x038000\n"},
        {ati_par, "at49f512", "direct"},
        {ati_par, "sst39vf512", "remapped"},
        {ati_par, "w39l010", "remapped"},
        {r200, "am29lv010", "inverted"},
        {s5.c_str(), "at25f512", nullptr},
        {s5.c_str(), "at25f1024", nullptr},
        {s6.c_str(), "m25p05", nullptr},
        {s6.c_str(), "m25p10", nullptr},
        {s6.c_str(), "ice25p05", nullptr},
        {s7.c_str(), "sst25vf512", nullptr},
        {s10.c_str(), "pm25lv512", nullptr},
        {s15.c_str(), "pm25lv010", nullptr},
        {s6.c_str(), "issi25", nullptr},
        // A part no model answers like is named by its replies; one that answers nothing is not.
        {s6.c_str(), "spi-custom", nullptr, false,
         "size = 65536\nreplies = { 0xab = [0xC2, 0x10] }\n",
         "answering 15h: FF FF, ABh: C2 10, 90h: FF FF"},
        {s6.c_str(), "spi-custom", nullptr, false, "size = 65536\n", ""},
        {nv, "sst25vf512", nullptr},
        {nv, "sst45lf010", nullptr},
        {nv, "m25p05", nullptr},
        {nv, "at25f512", nullptr},
        // The NV engine's table has no 9Dh 7Ch part of a serial maker: left generic.
        {nv, "pm25lv010", nullptr, false},
        {nv, "sst39vf512", nullptr},
        {nv, "sst29ee010", nullptr},
        {nv, "am29lv001bb", nullptr},
    };
    const Families families;
    scenario::TempDir dir;
    for (const Case& c : cases) {
        const bool ati = std::string(c.device).find("\"ati\"") != std::string::npos;
        std::string text = std::string("[[device]]\n") + c.device +
                           (ati ? "[device.flash]\n" : "[device.eeprom]\n") + "part = \"" + c.part +
                           "\"\nimage = \"m.rom\"\n";
        if (c.wiring) text += std::string("wiring = \"") + c.wiring + "\"\n";
        text += c.extra;
        SCOPED_TRACE(text);
        // A ROM image with a signature and a distinct byte in every 256: a stray store shows.
        std::string rom(64u << 10, '\0');
        for (std::size_t i = 0; i < rom.size(); ++i) rom[i] = static_cast<char>(i * 7 + i / 256);
        rom[0] = '\x55';
        rom[1] = '\xAA';
        if (sim::find_part(c.part)->size > rom.size()) rom += rom;
        for (bool ident : {true, false}) {
            write_file(dir.path / "m.rom", rom);
            std::string err;
            auto m = sim::load_machine_text(text, dir.path, "m.toml", &err);
            ASSERT_TRUE(m) << err;
            sim::install(m.get());
            const std::string before = volatile_state(*m);
            capture::LiveCapture cap;
            cap.families = families.asics.data();
            cap.nfamilies = families.n;
            cap.identify = ident;
            const bool ok = capture::capture_live(&cap, &err);
            sim::install(nullptr);
            ASSERT_TRUE(ok) << err;
            EXPECT_EQ(volatile_state(*m), before);
            m.reset();
            EXPECT_EQ(read_file(dir.path / "m.rom"), rom);
            EXPECT_TRUE(cap.unrestored.empty());
            std::size_t devices = 0;
            for (std::size_t at = 0; (at = text.find("[[device]]", at)) != std::string::npos; ++at)
                ++devices;
            ASSERT_EQ(cap.extras.size(), devices);
            EXPECT_EQ(cap.extras[0].part, !ident ? "" : c.named ? c.named : c.known ? c.part : "");
            EXPECT_EQ(cap.extras[0].wiring, ident && c.wiring ? c.wiring : "");
        }
    }
}

}  // namespace

namespace {

// The ROM BAR is sized by probing it, and the ROM read no further than it reaches (past it the
// window shows whatever decodes next); the sizes of the other BARs the machine reports go into the
// machine file instead of the bases' alignment. The image repeats every 16 KiB: no part is that
// small, so the 32 KiB the BAR shows are kept whole.
TEST(CaptureLive, BarSizesBoundTheRomAndGoIntoTheMachineFile) {
    const std::string machine =
        "[[device]]\ntype = \"ati\"\nbus = 1\ndevice = 0\ndevice_id = 0x5B60\nlink = \"pcie\"\n"
        "strap = 6\nbars = { fb = 0xd0000000, io = 0xc000, regs = 0xfe000000, rom = 0xfd000000 }\n"
        "bar_sizes = { rom = 0x8000, regs = 0x4000 }\n"
        "[device.flash]\npart = \"m25p05\"\nimage = \"m.rom\"\n";
    scenario::TempDir dir;
    std::string quarter(16u << 10, '\x11');
    quarter[0] = '\x55';
    quarter[1] = '\xAA';
    const std::string rom = quarter + quarter + quarter + quarter;
    write_file(dir.path / "m.rom", rom);
    std::string err;
    auto m = sim::load_machine_text(machine, dir.path, "m.toml", &err);
    ASSERT_TRUE(m) << err;
    sim::install(m.get());
    const std::string before = volatile_state(*m);
    capture::LiveCapture cap;
    cap.bar_size = [](const capture::Function&, unsigned reg) -> std::uint32_t {
        return reg == 0x18 ? 0x4000 : 0;
    };
    const bool ok = capture::capture_live(&cap, &err);
    sim::install(nullptr);
    ASSERT_TRUE(ok) << err;
    EXPECT_EQ(volatile_state(*m), before);
    ASSERT_EQ(cap.images.size(), 1u);
    EXPECT_EQ(std::string(cap.images[0].begin(), cap.images[0].end()), rom.substr(0, 0x8000));
    cap.extras[0].image = "c.rom";
    std::vector<std::string> w;
    const std::string text = capture::machine_text(cap.functions, cap.extras, &w);
    EXPECT_NE(text.find("bar_sizes = { regs = 0x4000, rom = 0x8000 }"), std::string::npos) << text;
}

}  // namespace

namespace {

// A dump of a machine with two adapters and a ROM file for each, named by its function: the copy
// lists and saves what the original does on both. Values without a function go to the first.
TEST(CaptureFromLspci, OneRomFilePerAdapter) {
    struct Case {
        const char* preset;
        std::vector<std::string> args;
        std::vector<std::vector<std::string>> commands;
    };
    const Case cases[] = {
        {"dual-ati",
         {"--rom", "02:00.0=orig-ati1.rom", "--rom", "0000:01:00.0=orig-ati0.rom", "--part",
          "m25p05", "--part", "02:00.0=m25p05", "--strap", "6", "--strap", "02:00.0=6"},
         {{"-i"}, {"-s", "out.rom"}, {"-s", "1", "out.rom"}}},
        {"ati-nv",
         {"--rom", "orig-ati0.rom", "--rom", "02:00.0=orig-nv0.rom", "--part", "m25p05", "--part",
          "02:00.0=sst25vf512", "--strap", "01:00.0=6"},
         {{"-i"}, {"-s", "out.rom"}}},
        // The = form, each occurrence a value of its own; the value's BDF= after the option's.
        {"dual-ati",
         {"--rom=02:00.0=orig-ati1.rom", "--rom=orig-ati0.rom", "--part=m25p05",
          "--part=02:00.0=m25p05", "--strap=01:00.0=6", "--strap=02:00.0=6"},
         {{"-s", "out.rom"}, {"-s", "1", "out.rom"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.preset);
        scenario::TempDir dir;
        fs::copy_file(fs::path(HV_SOURCE_DIR) / "hvburn.cfg", dir.path / "hvburn.cfg");
        ASSERT_TRUE(dump_preset(dir.path, c.preset));
        std::vector<std::string> args = {"--from-lspci", "dump.txt", "--out", "copy.toml"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        scenario::RunResult cap = scenario::run(HVBURN_CAPTURE_BIN, args, "", dir.path);
        ASSERT_EQ(cap.status, 0) << cap.err;
        EXPECT_EQ(cap.err, "");
        for (const auto& words : c.commands) {
            SCOPED_TRACE(words.back());
            expect_copy_runs_as_original(dir.path, words);
        }
    }
}

// A value for a function the dump does not have, or that is not an adapter, and a second ROM
// file for one adapter are refused, naming the function; a malformed one is a wrong command line.
TEST(CaptureFromLspci, RomFilesForTheWrongFunctionAreRefused) {
    scenario::TempDir dir;
    ASSERT_TRUE(dump_preset(dir.path, "ati-nv"));
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;
    };
    const Case cases[] = {
        {{"--rom", "03:00.0=orig-ati0.rom"},
         1,
         "hvburn-capture: dump.txt: no function 03:00.0 in the dump\n"},
        {{"--rom", "00:00.0=orig-ati0.rom"},
         1,
         "hvburn-capture: dump.txt: 00:00.0 is not an ATI or NV display adapter\n"},
        {{"--rom", "orig-ati0.rom", "--rom", "01:00.0=orig-nv0.rom"},
         1,
         "hvburn-capture: two ROM files for 01:00.0\n"},
        {{"--rom", "orig-ati0.rom", "--part", "02:01.0=m25p05"},
         1,
         "hvburn-capture: dump.txt: no function 02:01.0 in the dump\n"},
        {{"--rom", "1:0.0=orig-ati0.rom"},
         2,
         "hvburn-capture: --rom takes a value or BB:DD.F=value\n"},
        {{"--rom", "orig-ati0.rom", "--strap", "01:00.0=16"},
         2,
         "hvburn-capture: --strap takes 0-15 or BB:DD.F=0-15\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back());
        std::vector<std::string> args = {"--from-lspci", "dump.txt", "--out", "copy.toml"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        scenario::RunResult r = scenario::run(HVBURN_CAPTURE_BIN, args, "", dir.path);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
        EXPECT_FALSE(fs::exists(dir.path / "copy.toml"));
    }
}

}  // namespace
