// The NV engine as a user meets it on the simulated PC: -s, -v, -c and -? on boards with a serial
// and with a parallel EEPROM, the command-line scan, the host clock override seen in the state
// file, the control-register writes seen in the trace, and the error beeps.
#include "imagebuild/nv.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "harness.h"

namespace fs = std::filesystem;
using scenario::each_line;
using scenario::kNv;
using scenario::kNvAccessError;
using scenario::kNvMapped;
using scenario::kNvWarning;
using scenario::kPromRefused;
using scenario::read_file;
using scenario::run_sim;
using scenario::speaker_tones;
using scenario::TempDir;
using scenario::write_file;

namespace {

// Compared as the whole output after the banner, so an extra or changed character in the program's
// help text fails the usage test.
const std::string kUsage =
    "\nExample of use: HVB13 -p BIOS.ROM\n"
    " -p <filename>  Flash the ROM using <filename>, then do compare and checksum.\n"
    " -s <filename>  Read ROM and save to <filename>.\n"
    " -v            Display VGA card model name and BIOS version.\n"
    " -c            Display ROM check sum.\n";
// Expected from the commands that take a file name (-s, -p, -u); the -v and -c runs are checked to
// print their result without this line.
const std::string kSerialChip = "Chip name=NV43(GeForce 6600), VendorID=0x10DE, DeviceID=0x141\n";
const std::string kSerialCodes =
    "EEPROM man.ID,devcode (BF,48) : SST 2.7-3.6V 25VF512 Flash EEPROM\n";

// One simulated PC per bench: the machine file, flash image, saved ROMs, state and trace share the
// temporary directory that is also the simulator's working directory. Relative names in a command
// therefore land there, and a second run on the same bench sees what the first one left.
struct NvBench {
    TempDir dir;
    // A ready-made machine written by hvburn-sim itself.
    explicit NvBench(const std::string& preset) {
        // Asking for the usage text makes the simulator write m.toml and the preset's image
        // without a command reaching the board. EXPECT is used because GoogleTest's ASSERT macros
        // return from the function, which a constructor does not allow.
        auto r = run_sim({"--preset", preset, "--machine", "m.toml", "--", "-?"}, "", dir.path);
        EXPECT_EQ(r.status, 0) << r.err;
    }
    // Takes the machine's TOML text instead of a preset name. The unnamed bool carries no value;
    // it just tells the two string constructors apart. Nothing is run here, so a test can still
    // add the flash image before its first run.
    NvBench(const std::string& machine, bool) { write_file(dir.path / "m.toml", machine); }
    // Simulator options must stand before "--" and the program's own words after it. For example
    // run({"-c"}, {"--trace", "trace.txt"}) becomes --machine m.toml --trace trace.txt -- -c.
    scenario::RunResult run(std::vector<std::string> words, std::vector<std::string> opts = {}) {
        std::vector<std::string> a = {"--machine", "m.toml"};
        a.insert(a.end(), opts.begin(), opts.end());
        a.push_back("--");
        a.insert(a.end(), words.begin(), words.end());
        return run_sim(a, "", dir.path);
    }
    std::string file(const std::string& name) const { return read_file(dir.path / name); }
    // Whether a line of the file holds `text`, read line by line.
    bool has_line_with(const std::string& name, const std::string& text) const {
        bool found = false;
        each_line(dir.path / name, [&](const std::string& l) {
            // Overwritten for each line, so the result depends on the reading stopping at the
            // first match; that is why the callback returns false once the text is found.
            found = l.find(text) != std::string::npos;
            return !found;
        });
        return found;
    }
    bool has(const std::string& name) const { return fs::exists(dir.path / name); }
};

// Works out the expected -c line independently from the image file. Byte 2 gives the image length
// in 512-byte blocks, so rom must hold at least that many bytes. With 40h there, n is 64 * 512 =
// 32768 bytes.
std::string checksum_line(const std::string& rom) {
    std::size_t n = static_cast<std::size_t>(static_cast<unsigned char>(rom[2])) * 512;
    unsigned sum = 0;
    // The cast keeps bytes of 80h and above from being added as negative numbers where char is
    // signed.
    for (std::size_t i = 0; i < n; ++i) sum += static_cast<unsigned char>(rom[i]);
    // Counts the rest of the 64 KB as FFh whatever the file holds there. For a 32768-byte image
    // this adds 32768 * 255 = 7F8000h, which is 8000h in the printed low 16 bits. From 80h blocks
    // up the loop adds nothing.
    for (std::size_t i = n; i < 0x10000; ++i) sum += 0xFF;
    char b[64];
    std::snprintf(b, sizeof b, "\nROM Check Sum (fill unused with ffh) = %04X\n", sum & 0xFFFF);
    return b;
}

// n error beeps: 10 ms of 4000 Hz, 300 ms apart.
void expect_beeps(const std::string& state, std::size_t n) {
    std::vector<scenario::Tone> t = speaker_tones(state);
    // The count is checked first, so n = 0 asserts silence. A mismatch leaves this helper but not
    // the test that called it.
    ASSERT_EQ(t.size(), n);
    for (std::size_t i = 0; i < t.size(); ++i) {
        EXPECT_EQ(t[i].hz, 4000u);
        // 10,000,000 ns is the 10 ms tone. It can be compared exactly because the times come from
        // the simulator's clock rather than the host's.
        EXPECT_EQ(t[i].stop_ns - t[i].start_ns, 10000000ull);
        if (i > 0) {
            // The pause runs from the end of one tone to the start of the next and is a lower
            // bound, so work done between two beeps does not fail the test.
            EXPECT_GE(t[i].start_ns - t[i - 1].stop_ns, 300000000ull);
        }
    }
}

TEST(NvCommands, SaveOnSerialAndParallelBoards) {
    struct Case {
        const char* preset;
        std::string chip;
        std::string codes;
    } cases[] = {
        {"nv", kSerialChip, kSerialCodes},
        {"nv-parallel", "Chip name=NV40 (040h), VendorID=0x10DE, DeviceID=0x40\n",
         "EEPROM man.ID,devcode (BF,D4) : SST 2.7-3.6V 39VF512 Flash EEPROM\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.preset);
        // Built anew for each case, so a saved.rom from the previous board cannot stand in for one
        // this run failed to create.
        NvBench b(c.preset);
        auto r = b.run({"-s", "saved.rom"}, {"--state-out", "state.toml"});
        EXPECT_EQ(r.out, kNvMapped + c.chip +
                             "Opened saved.rom successfully.\nChecking for supported EEPROM...\n" +
                             c.codes + "ROM size = 32768 bytes\nSuccessfully created saved.rom.\n");
        EXPECT_EQ(r.status, 0);
        // The save must equal the start of the flash and stop at the reported size; the cells
        // behind it must not appear in the file.
        EXPECT_EQ(b.file("saved.rom"), b.file("m-nv0.rom").substr(0, 32768));
        EXPECT_TRUE(speaker_tones(b.file("state.toml")).empty()) << "no beep after a save";
    }
}

// Shows that the saved size can go beyond the image's own length byte: the image ends at C000h,
// yet the save has to reach C500h, on a serial and on a parallel part.
TEST(NvCommands, SaveTakesTheConfigurationBlocksBehindTheImage) {
    struct Case {
        const char* part;
        std::string codes;
    } cases[] = {
        {"sst25vf512", kSerialCodes},
        {"sst39sf010", "EEPROM man.ID,devcode (BF,B5) : SST 2.7-3.6V 39SF010 Flash EEPROM\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.part);
        imagebuild::NvImageSpec s;
        // 60h blocks of 512 bytes are 49152 bytes, so the image proper ends at C000h and leaves a
        // gap before the configuration blocks.
        s.length_blocks = 0x60;
        s.display_info = 0x80;
        // The blocks start at C400h (50176), and the expected 50432 bytes end 256 bytes later, at
        // C500h. Changing the offset or the block count changes the size expected below.
        s.config_block_offset = 0xC400;
        s.config_blocks = 2;
        imagebuild::Bytes img = imagebuild::nv_image(s);
        // Fills the gap and the configuration area with changing values, so that bytes dropped or
        // read as erased show up in the comparison. Byte C401h stays as the image builder set it.
        for (std::size_t i = 0xC000; i < img.size(); ++i)
            if (i != 0xC401) img[i] = static_cast<std::uint8_t>(i * 7);
        NvBench b(
            "[[device]]\ntype = \"nv\"\nbus = 2\ndevice = 0\ndevice_id = 0x0141\n"
            "link = \"pcie\"\nbars = { regs = 0xf0000000 }\n[device.eeprom]\npart = \"" +
                std::string(c.part) + "\"\nimage = \"nv0.rom\"\n",
            true);
        // Must come before the run, which reads the part's content from this file; the name has to
        // match the image key in the machine text.
        write_file(b.dir.path / "nv0.rom", std::string(img.begin(), img.end()));
        auto r = b.run({"-s", "saved.rom"});
        EXPECT_EQ(r.out, kNvMapped + kSerialChip +
                             "Opened saved.rom successfully.\nChecking for supported EEPROM...\n" +
                             c.codes + "ROM size = 50432 bytes\nSuccessfully created saved.rom.\n");
        // The comparison covers the image, the gap from C000h to C400h and the blocks, so the save
        // has to be one unbroken stretch.
        EXPECT_EQ(b.file("saved.rom"), b.file("nv0.rom").substr(0, 50432));
    }
}

TEST(NvCommands, BoardInformationAndChecksum) {
    struct Case {
        const char* preset;
        std::string info;
    } cases[] = {
        {"nv",
         "\nVGA card Model name: HV6600\n\nBIOS version: F3b\n"
         "\nSign On Message: HALVORN HV6600 PCI-E\n\nNvidia source BIOS version 5.17.00.26.01\n"},
        {"nv-parallel",
         "\nVGA card Model name: HV6800\n\nBIOS version: F1a\n"
         "\nSign On Message: HALVORN HV6800 AGP\n\nNvidia source BIOS version "
         "5.17.00.26.01\n"},
        {"dual-nv",
         "\nVGA card Model name: HV6600\n\nBIOS version: F3b\n"
         "\nSign On Message: HALVORN HV6600 PCI-E\n\nNvidia source BIOS version "
         "5.17.00.26.01\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.preset);
        NvBench b(c.preset);
        auto v = b.run({"-v"});
        EXPECT_EQ(v.out, kNvMapped + c.info);
        // The capital letter checks that options are taken in either case. On dual-nv the expected
        // sum comes from m-nv0.rom, the image numbered 0.
        auto k = b.run({"-C"});
        EXPECT_EQ(k.out, kNvMapped + checksum_line(b.file("m-nv0.rom")));
        EXPECT_EQ(k.status, 0);
    }
}

// The cases pin down how words are read. The second character selects the command, so xc.rom acts
// like -c while x.rom and -x select nothing. The first command found ends the scan, so -c -v
// prints just the checksum, and a name after -s replaces one given earlier.
TEST(NvCommands, CommandLineScan) {
    struct Case {
        const char* name;
        std::vector<std::string> words;
        const char* created;  // the file the save made, or ""
        std::string tail;     // output after the mapping line ("" with usage: see out)
    } cases[] = {
        {"-S and a following name", {"-S", "a.rom"}, "a.rom", ""},
        {"/s", {"/s", "a.rom"}, "a.rom", ""},
        {"name attached", {"-sa.rom"}, "a.rom", ""},
        {"only the name right after the option", {"-s", "a.rom", "b.rom"}, "a.rom", ""},
        {"the name remembered last wins", {"z.rom", "-s", "a.rom"}, "a.rom", ""},
        {"a name alone is no command", {"x.rom"}, "", ""},
        {"an unknown option is no command", {"-x"}, "", ""},
        {"the second character of a name counts", {"xc.rom"}, "", "checksum"},
        {"one option only", {"-c", "-v"}, "", "checksum"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NvBench b("nv");
        auto r = b.run(c.words);
        EXPECT_EQ(r.status, 0);
        // An empty created name marks a run without a save: it must print the mapping text, plus
        // the sum where one is asked for, and still exit with status 0.
        if (std::string(c.created).empty()) {
            // The tail is a keyword, not literal text. The real line depends on the image the
            // preset wrote, so it can be worked out only after the bench exists.
            std::string tail = c.tail == "checksum" ? checksum_line(b.file("m-nv0.rom")) : "";
            EXPECT_EQ(r.out, kNvMapped + tail);
            EXPECT_FALSE(b.has("a.rom"));
            EXPECT_FALSE(b.has("x.rom"));
        } else {
            EXPECT_EQ(r.out, kNvMapped + kSerialChip + "Opened " + c.created +
                                 " successfully.\nChecking for supported EEPROM...\n" +
                                 kSerialCodes + "ROM size = 32768 bytes\nSuccessfully created " +
                                 c.created + ".\n");
            EXPECT_TRUE(b.has(c.created));
            // Names that were given but lost to a.rom must not leave a file, not even an empty
            // one.
            EXPECT_FALSE(b.has("b.rom"));
            EXPECT_FALSE(b.has("z.rom"));
        }
    }
}

TEST(NvCommands, UsageWithoutTouchingTheBoard) {
    // Covers no words at all, the help option, and help followed by a command, where -c must not
    // run. The first element spells out the vector type so that the loop can deduce it for the
    // others.
    for (auto words : {std::vector<std::string>{}, {"-?"}, {"/?", "-c"}}) {
        NvBench b("nv");
        auto r = b.run(words, {"--trace", "trace.txt"});
        EXPECT_EQ(r.out, kNv + kUsage);
        EXPECT_EQ(r.status, 0);
        // f0000000 is the base of the board's registers, so its absence from the trace shows that
        // the program stopped before mapping them.
        EXPECT_FALSE(b.has_line_with("trace.txt", "f0000000")) << "nothing mapped";
    }
}

TEST(NvCommands, ProgramOfAMissingFileTouchesNothing) {
    NvBench b("nv");
    std::string before = b.file("m-nv0.rom");
    for (auto words : {std::vector<std::string>{"-p", "bios.rom"}, {"-u", "bios.rom"}}) {
        auto r = b.run(words, {"--state-out", "state.toml"});
        // The chip is named before the file is opened, and a missing input file gives no beep,
        // unlike a save file that cannot be created, which gives three.
        EXPECT_EQ(r.out, kNvMapped + kSerialChip + "Cannot open file: bios.rom.\n");
        expect_beeps(b.file("state.toml"), 0);
    }
    // Checked once after the loop, since both runs used the same bench and a change by either
    // would remain in the image.
    EXPECT_EQ(b.file("m-nv0.rom"), before);
}

TEST(NvCommands, SaveWithoutANameAndWithALongName) {
    NvBench b("nv");
    // The scan stops at -c: the save has an empty name, which cannot be created.
    auto r = b.run({"-s", "-c", "x.rom"}, {"--state-out", "state.toml"});
    // The full stop belongs to the message; the name before it is empty.
    EXPECT_EQ(r.out, kNvMapped + kSerialChip + "Cannot open file: .\n");
    expect_beeps(b.file("state.toml"), 3);

    // 124 characters with the extension, which both messages must show uncut.
    std::string name(120, 'n');
    name += ".rom";
    auto l = b.run({"-s", name});
    EXPECT_NE(l.out.find("Opened " + name + " successfully.\n"), std::string::npos);
    EXPECT_NE(l.out.find("Successfully created " + name + ".\n"), std::string::npos);

    // A file name is data, never a format.
    auto f = b.run({"-s", "a%s%n%x.rom"});
    EXPECT_NE(f.out.find("Opened a%s%n%x.rom successfully.\n"), std::string::npos) << f.out;
    EXPECT_TRUE(b.has("a%s%n%x.rom"));
    // The directory does not exist, so this takes the name with its percent signs through the
    // failure message as well.
    auto bad = b.run({"-s", "no/%s%n/x.rom"});
    EXPECT_NE(bad.out.find("Cannot open file: no/%s%n/x.rom.\n"), std::string::npos) << bad.out;
}

// The trace and the state file are both needed: the end value alone would also pass if the
// register had not been touched, and the trace alone would not show that it was put back.
TEST(NvCommands, HostClockClearedForTheRunAndRestoredOnEveryWayOut) {
    struct Case {
        const char* preset;
        std::vector<std::string> words;
        bool override_list;
        const char* end_value;
    } cases[] = {
        {"nv", {"-c"}, true, "\"0xC040\" = 0x30000000"},
        {"nv", {"-s", "saved.rom"}, true, "\"0xC040\" = 0x30000000"},
        // A failing command returns at once, and still gives the register its bits back.
        {"nv", {"-s", "no/such/dir/x.rom"}, true, "\"0xC040\" = 0x30000000"},
        {"nv-parallel", {"-c"}, false, "\"0xC040\" = 0x30000000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.preset) + " " + c.words[0] + " " + c.end_value);
        NvBench b(c.preset);
        auto r = b.run(c.words, {"--state-out", "state.toml", "--trace", "trace.txt"});
        EXPECT_EQ(r.status, 0);
        // f000c040 is the register base f0000000 plus C040h. The comparison works both ways: the
        // parallel board must show no such clearing write.
        EXPECT_EQ(b.has_line_with("trace.txt", "mem-wr f000c040 32 00000000"), c.override_list);
        EXPECT_NE(b.file("state.toml").find(c.end_value), std::string::npos);
    }
}

TEST(NvCommands, BypassSequenceOnTheSerialPins) {
    NvBench b("nv");
    b.run({"-s", "saved.rom"}, {"--trace", "trace.txt"});
    const std::string write = "mem-wr f0001204 32 ";
    std::string first, last;  // the values written
    each_line(b.dir.path / "trace.txt", [&](const std::string& l) {
        const std::size_t at = l.find(write);
        if (at != std::string::npos) {
            // Takes the eight hex digits after the address and width. Each match replaces the last
            // value, while the first is kept from the first match.
            last = l.substr(at + write.size(), 8);
            if (first.empty()) first = last;
        }
        // Reads on to the end of the trace, because the last write is not known until then.
        return true;
    });
    // Bypass on from the power-on value 0, chip deselected, clock low.
    ASSERT_FALSE(first.empty());
    // 3 is bit 0 for the bypass plus bit 1 for the deselected chip. In the closing 12h, bit 0 is
    // gone, bit 1 remains, and 10h is the data-in bit that was read back.
    EXPECT_EQ(first, "00000003");
    // Off again at the end; the read-modify-write carries the data-in bit as it was read (the
    // pulled-up line of a deselected part).
    EXPECT_EQ(last, "00000012");
}

// In TOML a key belongs to the table header above it, so device_extra must come before eeprom,
// which opens a table of its own. Each piece has to end in a newline; an empty eeprom describes a
// board without that table.
std::string nv_machine(const std::string& device_extra, const std::string& eeprom) {
    return "[[device]]\ntype = \"nv\"\nbus = 2\ndevice = 0\n" + device_extra +
           "link = \"pcie\"\nbars = { regs = 0xf0000000 }\n" + eeprom;
}

TEST(NvCommands, FailuresBeepBeforeTheirMessage) {
    // These cases do not write nv0.rom, so the part reads as erased. That gives the last case its
    // size: a length byte of FFh is 255 * 512 = 130560 bytes.
    const std::string eeprom = "[device.eeprom]\npart = \"m25p05\"\nimage = \"nv0.rom\"\n";
    struct Case {
        const char* name;
        std::string machine;
        std::vector<std::string> words;
        std::size_t beeps;
        std::string tail;  // output after the mapping line
    } cases[] = {
        {"PROM pins that will not open, -v",
         nv_machine("device_id = 0x0141\nprom_enable_fails = true\n", eeprom),
         {"-v"},
         2,
         kPromRefused + kNvAccessError},
        {"PROM pins that will not open, -c",
         nv_machine("device_id = 0x0141\nprom_enable_fails = true\n", eeprom),
         {"-c"},
         2,
         kPromRefused + kNvAccessError},
        {"PROM pins that will not open, -s",
         nv_machine("device_id = 0x0141\nprom_enable_fails = true\n", eeprom),
         {"-s", "o.rom"},
         2,
         kSerialChip + "Opened o.rom successfully.\nChecking for supported EEPROM...\n" +
             kPromRefused + kNvAccessError},
        {"unsupported serial part, -s",
         nv_machine("device_id = 0x0141\n",
                    "[device.eeprom]\npart = \"pm25lv010\"\nimage = \"nv0.rom\"\n"),
         {"-s", "o.rom"},
         2,
         kSerialChip + "Opened o.rom successfully.\nChecking for supported EEPROM...\n"
                       "EEPROM man.ID,devcode (9D,7C) : Supported EEPROM not found.\n"
                       "ERROR: Supported EEPROM not found.\n"},
        {"erased part: length byte FFh saves 130560 bytes",
         nv_machine("device_id = 0x0141\n", eeprom),
         {"-s", "o.rom"},
         0,
         kSerialChip + "Opened o.rom successfully.\nChecking for supported EEPROM...\n"
                       "EEPROM man.ID,devcode (20,05) : ST M25P05 Flash EEPROM\n"
                       "ROM size = 130560 bytes\nSuccessfully created o.rom.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NvBench b(c.machine, true);
        auto r = b.run(c.words, {"--state-out", "state.toml"});
        // The save opens its output file before it looks at the EEPROM, so its lines come ahead of
        // the refusal; -v and -c go straight to it. The exit status stays 0 in either case,
        // leaving text and beeps to tell a failure.
        EXPECT_EQ(r.out, kNvMapped + c.tail);
        EXPECT_EQ(r.status, 0);
        expect_beeps(b.file("state.toml"), c.beeps);
    }
}

TEST(NvCommands, NoSupportedDeviceListsTheTable) {
    NvBench b(nv_machine("device_id = 0x002A\n", ""), true);
    auto r = b.run({"-c"}, {"--state-out", "state.toml"});
    // Only the start of the output is compared in full, as the device table follows it; the checks
    // below sample that table.
    const std::string head =
        kNv + kNvWarning + "\nSupported device not found. Supported devices are:\n";
    EXPECT_EQ(r.out.substr(0, head.size()), head);
    // This entry has to be left out of the printed list, while plain TNT2 must appear with its
    // leading blanks and PCI ID.
    EXPECT_EQ(r.out.find("TNT2(Unk)"), std::string::npos);
    EXPECT_NE(r.out.find("           TNT2 (PCI ID=0x28)\n"), std::string::npos);
    expect_beeps(b.file("state.toml"), 3);
}

}  // namespace
