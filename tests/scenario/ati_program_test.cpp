// The program command as a user meets it on the simulated PC: every parallel preset programmed
// through its own programmer and wiring, every refusal with its "error.log" text, the write
// failures from machine files, the retries and banner of an adapter that cannot be set up, a
// real option ROM, and a power cut in the middle of programming.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "box.h"
#include "harness.h"
#include "imagebuild/image.h"

namespace fs = std::filesystem;
using imagebuild::Bytes;
using scenario::Box;
using scenario::config_of;
using scenario::kAlreadyProgrammed;
using scenario::kAti;
using scenario::kBytesVerified;
using scenario::kErrorBanner;
using scenario::kFlashType;
using scenario::kForce;
using scenario::kNoMatch;
using scenario::kParallel;
using scenario::kSerial;
using scenario::kVerifyError;
using scenario::pad;
using scenario::read_file;
using scenario::RunResult;
using scenario::TempDir;
using scenario::text_of;
using scenario::write_file;

namespace {

// A board maker's image for a board of `device_id`, with part number `pn` and card number.
std::string image(std::uint16_t device_id, const std::string& pn, std::uint8_t card = 1,
                  std::uint8_t blocks = 0x40, std::size_t size = 0) {
    imagebuild::AtiImageSpec s;
    s.device_id = device_id;
    s.part_text = pn;
    s.maker.card_no = card;
    s.length_blocks = blocks;
    s.size = size;
    s.sign_on = "\r\nHALVORN TEST VGA BIOS";
    return text_of(imagebuild::ati_image(s));
}

// One ATI board on bus 1 carrying `part`; `extra` lines go into its [[device]] table.
std::string machine(std::uint16_t device_id, const std::string& part,
                    const std::string& faults = "", const std::string& wiring = "direct",
                    const std::string& extra = "") {
    char b[512];
    std::snprintf(b, sizeof b,
                  "[[device]]\ntype = \"ati\"\nbus = 1\ndevice = 0\ndevice_id = 0x%04X\n"
                  "link = \"agp\"\ncommand = 0x0003\nstrap = 4\n"
                  "bars = { fb = 0xd0000000, io = 0xc000, regs = 0xfe000000, rom = 0x0 }\n%s"
                  "[device.flash]\npart = \"%s\"\nimage = \"ati0.rom\"\nwiring = \"%s\"\n"
                  "faults = { %s }\n",
                  device_id, extra.c_str(), part.c_str(), wiring.c_str(), faults.c_str());
    return b;
}

std::string checks(const std::string& rom_pn, std::uint16_t file_did, std::uint16_t did,
                   const std::string& file_pn) {
    char b[160];
    std::snprintf(b, sizeof b, "   BIOS DeviceID = 0x%04X \n   ASIC DeviceID = 0x%04X\n", file_did,
                  did);
    std::string s = kParallel;
    if (!rom_pn.empty()) s += "ROM BiosP/N  = " + rom_pn + "\n";
    s += b;
    if (!file_pn.empty()) s += "   File BiosP/N = " + file_pn + "\n";
    return s;
}

// Every parallel preset takes a newer image of its own board, through its own programmer and
// wiring; the same command again finds it in place.
TEST(AtiProgramPresets, EachPresetIsProgrammedAndVerified) {
    struct Case {
        const char* preset;
        std::vector<std::string> words;  // before the file name
        std::uint16_t did;
        const char* rom_pn;
        const char* file_pn;
        std::uint8_t card;
        std::string after_checks;  // the lines between the checks and the flash-type line
        const char* flash_type;
        const char* checksum;  // the installed image's check, mode 0 only
        std::size_t part;
        std::size_t size;  // the write size
        const char* written;
        std::uint8_t blocks = 0x70;  // the image's length byte, in 512-byte blocks
    };
    const Case cases[] = {
        {"ati",
         {"-p"},
         0x5159,
         "113-71591-103",
         "113-71591-104",
         1,
         "",
         "Flash type = B5BF, SST39SF010\n",
         "Flash ROM checksum OK.\n",
         0x20000,
         0x10000,
         "65536 of 65536 bytes written\n"},
        {"ati-hdcp",
         {"-p"},
         0x5157,
         "113-75001-110",
         "113-75001-111",
         0,
         "",
         "Flash type = D4BF, SST39VF512\n",
         "Flash ROM checksum OK.\n",
         0x10000,
         0xFC00,
         "64512 of 64512 bytes written (top 1k HDCP ROM area skipped)\n"},
        // An image of exactly FC00h bytes, the length the HDCP boards carry, fills the area
        // below the keys: it fits.
        {"ati-hdcp",
         {"-p"},
         0x5157,
         "113-75001-110",
         "113-75001-111",
         0,
         "",
         "Flash type = D4BF, SST39VF512\n",
         "Flash ROM checksum OK.\n",
         0x10000,
         0xFC00,
         "64512 of 64512 bytes written (top 1k HDCP ROM area skipped)\n",
         0x7E},
        {"ati-r200",
         {"-pi"},
         0x514C,
         "113-85001-104",
         "113-85001-105",
         1,
         "R200 Parallel ROM: TVO/DVO inverted.\n",
         "Flash type = 6E01, Am29LV010B\n",
         "",
         0x20000,
         0x10000,
         "65536 of 65536 bytes written\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.preset);
        Box b;
        b.preset(c.preset);
        const std::string before = b.file("m-ati0.rom");
        const std::string img = image(c.did, c.file_pn, c.card, c.blocks);
        b.put("new.rom", img);
        std::vector<std::string> words = c.words;
        words.push_back("new.rom");
        b.run({"-nl"}, "", {"--state-out", "base.toml"});
        RunResult r = b.run(words, "", {"--state-out", "st.toml"});
        // Command register and BARs as they were at power-on.
        EXPECT_EQ(config_of(b.file("st.toml"), "01:00.0"),
                  config_of(b.file("base.toml"), "01:00.0"));
        EXPECT_FALSE(config_of(b.file("base.toml"), "01:00.0").empty());
        char verified[64];
        std::snprintf(verified, sizeof verified, "%zu of %zu bytes verified.\n", c.size, c.size);
        EXPECT_EQ(r.out, kAti + checks(c.rom_pn, c.did, c.did, c.file_pn) + c.after_checks +
                             c.flash_type + c.written + "Flash ROM is locked.\n" + c.checksum +
                             verified);
        EXPECT_EQ(r.status, 0);
        const std::string after = b.file("m-ati0.rom");
        ASSERT_EQ(after.size(), c.part);
        EXPECT_EQ(after.substr(0, c.size), pad(img, c.size));
        // The HDCP board's top 1 KB is its own, whoever erased the part.
        if (c.size == 0xFC00) {
            EXPECT_EQ(after.substr(0xFC00), before.substr(0xFC00, 0x400));
        }
        EXPECT_FALSE(b.has("error.log"));

        r = b.run(words);
        EXPECT_EQ(r.out, kAti + checks(c.file_pn, c.did, c.did, c.file_pn) + c.after_checks +
                             c.flash_type + kAlreadyProgrammed);
        EXPECT_EQ(r.status, 0);
    }
}

// The refusals before anything is written: their lines, their "error.log" and their status.
TEST(AtiProgramChecks, RefusalsAndTheirLog) {
    const std::string rom = image(0x5159, "113-12345-101");
    struct Case {
        const char* name;
        std::string file;  // the file's bytes; empty: no file
        std::vector<std::string> words;
        std::string out;  // after the vendor line
        const char* log;  // nullptr: no error.log
    };
    const std::string pre = checks("113-12345-101", 0x5159, 0x5159, "");
    std::string bad_sum = image(0x5159, "113-12345-101");
    bad_sum[0x300] ^= 0x01;
    const Case cases[] = {
        {"no such file",
         "",
         {"-p", "bios.rom"},
         kParallel + "ROM BiosP/N  = 113-12345-101\n\"bios.rom\" File open error.\n\n",
         "\"bios.rom\" File open error.\n"},
        {"other device",
         image(0x5144, "113-12345-101"),
         {"-p", "bios.rom"},
         checks("113-12345-101", 0x5144, 0x5159, "") +
             "\nError: ASIC DeviceID does not match with BIOS file \"bios.rom\" DeviceID!\n",
         "Error: ASIC DeviceID does not match with BIOS file \"bios.rom\" DeviceID!\n"},
        {"other family",
         image(0x5159, "113-12400-101"),
         {"-p", "bios.rom"},
         pre + "   File BiosP/N = 113-12400-101\n\nError: BIOS P/N doesn't match.\n" + kForce,
         "Error: BIOS P/N doesn't match.\n"},
        {"file without part number",
         image(0x5159, ""),
         {"-p", "bios.rom"},
         pre + "\nError: BIOS P/N doesn't match.\n" + kForce,
         "Error: BIOS P/N doesn't match.\n"},
        {"older",
         image(0x5159, "113-12345-096"),
         {"-p", "bios.rom"},
         pre +
             "   File BiosP/N = 113-12345-096\n\nError: BIOS '113-12345-096' is older than BIOS "
             "'113-12345-101'.\n" +
             kForce,
         "Error: BIOS '113-12345-096' is older than BIOS '113-12345-101'.\n"},
        {"checksum, also with -f",
         bad_sum,
         {"-f", "-p", "bios.rom"},
         pre + "   File BiosP/N = 113-12345-101\nRom file data checksum error.\n\n",
         "Rom file data checksum error.\n"},
        {"card number",
         image(0x5159, "113-12345-101", 2),
         {"-p", "bios.rom"},
         kParallel + "ROM BiosP/N  = 113-12345-101\n" + kNoMatch,
         nullptr},
        {"no file name",
         "",
         {"-nw", "-pm", "0"},
         "Format : hvburn -pm <filename> [r]\n" + kErrorBanner + "0FL01",
         nullptr},
        {"adapter number not a number",
         "",
         {"-nw", "-pm", "x", "bios.rom"},
         "Format : hvburn -pm <filename> [r]\n" + kErrorBanner + "0FL01",
         nullptr},
        {"adapter past the table",
         "",
         {"-nw", "-pm", "1", "bios.rom"},
         "Adapter 1 not found.\n" + kErrorBanner + "0FL01",
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Box b(machine(0x5159, "sst39sf010"));
        b.put("ati0.rom", rom);
        if (!c.file.empty()) b.put("bios.rom", c.file);
        RunResult r = b.run(c.words, "y");
        EXPECT_EQ(r.out, kAti + c.out);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(b.file("ati0.rom").substr(0, rom.size()), rom) << "the ROM was touched";
        if (c.log != nullptr)
            EXPECT_EQ(b.file("error.log"), c.log);
        else
            EXPECT_FALSE(b.has("error.log"));
    }
}

// A BIOS file is read at chosen positions, once for the card number and again for the image: a
// FIFO, a directory, a device or a pipe is refused as a file that cannot be opened, by every
// program command and by both flash engines, before the flash is touched.
TEST(AtiProgramChecks, FilesThatCannotBeReadBackAreRefused) {
    using scenario::Unreadable;
    const std::string rom = image(0x5159, "113-12345-101");
    struct Command {
        std::vector<std::string> words;  // the file name follows
        const char* keys;
        bool serial;
    };
    const Command commands[] = {
        {{"-nw", "-p"}, "", false},  {{"-nw", "-u"}, "y", false}, {{"-nw", "-pm", "0"}, "", false},
        {{"-nw", "-pi"}, "", false}, {{"-nw", "-p"}, "", true},
    };
    for (Unreadable k :
         {Unreadable::kFifo, Unreadable::kDirectory, Unreadable::kDevice, Unreadable::kPipe}) {
        for (const Command& c : commands) {
            const std::string name = scenario::name_of(k);
            SCOPED_TRACE(name + " " + c.words[1] + (c.serial ? " serial" : ""));
            Box b(c.serial ? "" : machine(0x5159, "sst39sf010"));
            if (c.serial)
                b.preset("ati-serial");
            else
                b.put("ati0.rom", rom);
            const std::string flash = c.serial ? "m-ati0.rom" : "ati0.rom";
            const std::string before = b.file(flash);
            ASSERT_TRUE(scenario::make_unreadable(k, b.dir.path));
            std::vector<std::string> words = c.words;
            words.push_back(name);
            // Through the pipe comes the very image, after the answer to the question of -u.
            const bool piped = k == Unreadable::kPipe;
            RunResult r = b.run(words, piped ? c.keys + rom : c.keys, {}, piped);
            const std::string refusal = "\"" + name + "\" File open error.\n";
            const std::string head =
                c.serial ? kSerial : kParallel + "ROM BiosP/N  = 113-12345-101\n";
            EXPECT_NE(r.out.find(head + refusal), std::string::npos) << r.out;
            EXPECT_EQ(r.out.find(kFlashType), std::string::npos);
            EXPECT_EQ(r.status, 1);
            // The simulator extends a short image file with the part's erased cells.
            const std::string after = b.file(flash);
            EXPECT_TRUE(after.substr(0, before.size()) == before) << "the flash was touched";
            EXPECT_EQ(after.find_first_not_of('\xFF', before.size()), std::string::npos);
            if (c.serial)
                EXPECT_FALSE(b.has("error.log"));
            else
                EXPECT_EQ(b.file("error.log"), refusal);
        }
    }
}

// -f lifts the device, family and age refusals; the image is then programmed.
TEST(AtiProgramChecks, ForceLiftsDeviceFamilyAndAge) {
    for (const char* pn : {"113-12400-101", "113-12345-096"}) {
        SCOPED_TRACE(pn);
        Box b(machine(0x5159, "sst39sf010"));
        b.put("ati0.rom", image(0x5159, "113-12345-101"));
        const std::string img = image(0x5144, pn);
        b.put("bios.rom", img);
        RunResult r = b.run({"-f", "-p", "bios.rom"});
        EXPECT_EQ(r.status, 0) << r.out;
        // With -f the installed image's checksum line is left out.
        EXPECT_NE(r.out.find("Flash ROM is locked.\n65536 of 65536 bytes verified.\n"),
                  std::string::npos)
            << r.out;
        EXPECT_EQ(b.file("ati0.rom").substr(0, 0x10000), pad(img, 0x10000));
    }
}

// Sizes, parts and faults that end the command after identification.
TEST(AtiProgramWrite, SizingAndWriteFailures) {
    struct Case {
        const char* name;
        std::string machine;
        std::string file;
        std::vector<std::string> words;
        std::string tail;  // output from the flash-type line (or its stand-in) on
        int status;
    };
    // The installed ROM is blank: no part number, so the file carries none either.
    const std::string pn = "";
    const Case cases[] = {
        {"HDCP, image into the HDCP area",
         machine(0x5157, "sst39vf512"),
         image(0x5157, pn, 1, 0x7F),
         {"-p", "bios.rom"},
         "File too large, can't write to HDCP area!\n",
         1},
        {"HDCP, forced: nothing written",
         machine(0x5157, "sst39vf512"),
         image(0x5157, pn, 1, 0x7F),
         {"-f", "-p", "bios.rom"},
         "Flash type = D4BF, SST39VF512\nFile too large.\n",
         1},
        {"HDCP, mode 1, 64 KB image cut",
         machine(0x5157, "sst39vf512"),
         image(0x5157, pn, 1, 0x80, 0x10000),
         {"-pm", "0", "bios.rom"},
         "Flash type = D4BF, SST39VF512\n64512 of 64512 bytes written (top 1k HDCP ROM area "
         "skipped)\nFlash ROM is locked.\n64512 of 64512 bytes verified.\n",
         0},
        {"128 KB part, image past 64 KB",
         machine(0x5159, "sst39sf010"),
         image(0x5159, pn, 1, 0x90),
         {"-p", "bios.rom"},
         "Flash type = B5BF, SST39SF010\nFile too large.\n",
         1},
        {"mode 1 takes it",
         machine(0x5159, "sst39sf010"),
         image(0x5159, pn, 1, 0x90),
         {"-pm", "0", "bios.rom"},
         "Flash type = B5BF, SST39SF010\n131072 of 131072 bytes written\nFlash ROM is "
         "locked.\n131072 of 131072 bytes verified.\n",
         0},
        {"write gate never opens",
         machine(0x5159, "sst39sf010", "", "direct", "write_gate_fails = true\n"),
         image(0x5159, pn),
         {"-p", "bios.rom"},
         "Flash type unknown.1\n",
         1},
        {"erase never completes",
         machine(0x5159, "sst39sf010", "never_ready = true"),
         image(0x5159, pn),
         {"-p", "bios.rom"},
         "Flash type = B5BF, SST39SF010\nWrite Error 11: 0 of 65536 bytes written\n",
         1},
        {"a byte never confirms",
         machine(0x5159, "sst39sf010", "stuck_bits = [{ offset = 0x0100, mask = 0x01 }]"),
         image(0x5159, pn),
         {"-p", "bios.rom"},
         "Flash type = B5BF, SST39SF010\nWrite Error 12: 256 of 65536 bytes written\n",
         1},
        {"a sector never completes",
         machine(0x5159, "sst29ee512", "never_ready = true"),
         image(0x5159, pn),
         {"-p", "bios.rom"},
         "THIS IS SEGMENT PROGRAMFlash type = 5DBF, SST29EE512\nWrite Error 01: 0 of 65536 "
         "bytes written\n",
         1},
        {"takes plain stores",
         machine(0x5159, "sst39sf010", "takes_plain_stores = true"),
         image(0x5159, pn),
         {"-p", "bios.rom"},
         "Flash type = B5BF, SST39SF010\n65536 of 65536 bytes written\nFlash ROM is unlocked.\n",
         1},
        {"found only through the remapped wiring",
         machine(0x5159, "sst39sf010", "", "remapped"),
         image(0x5159, pn),
         {"-p", "bios.rom"},
         "Flash type = B5BF, SST39SF010\n65536 of 65536 bytes written\nFlash ROM is "
         "locked.\nFlash ROM checksum OK.\n65536 of 65536 bytes verified.\n",
         0},
        {"R200 in mode 0",
         machine(0x514C, "am29lv010", "", "inverted"),
         image(0x514C, pn),
         {"-p", "bios.rom"},
         "R200 Parallel ROM: TVO/DVO inverted.\nUse '-pi' option to write inverted BIOS image.\n",
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Box b(c.machine);
        b.put("ati0.rom", image(0, ""));  // a blank-looking ROM: no part number to compare
        b.put("ati0.rom", std::string());
        b.put("bios.rom", c.file);
        RunResult r = b.run(c.words);
        const std::size_t at = r.out.find("   ASIC DeviceID");
        ASSERT_NE(at, std::string::npos) << r.out;
        std::string tail = r.out.substr(r.out.find('\n', at) + 1);
        if (tail.rfind("   File BiosP/N", 0) == 0) tail = tail.substr(tail.find('\n') + 1);
        EXPECT_EQ(tail, c.tail);
        EXPECT_EQ(r.status, c.status);
    }
}

// On an HDCP controller the top kilobyte of the 64 KB holds the board's keys: every program mode
// leaves it as it was, whatever the ROM-type strap says ("Parallel" or one of the "No ROM"
// values), and the written-bytes line says so.
TEST(AtiProgramWrite, HdcpTopKilobyteKeptWhateverTheStrap) {
    const std::string file = image(0x5157, "113-75001-111", 0, 0x7E);
    for (const char* strap : {"4", "0", "13"}) {
        for (const std::vector<std::string>& words :
             {std::vector<std::string>{"-p", "bios.rom"}, {"-pm", "0", "bios.rom"}}) {
            SCOPED_TRACE(std::string("strap ") + strap + " " + words[0]);
            Box b;
            b.preset("ati-hdcp");
            std::string m = b.file("m.toml");
            m.replace(m.find("strap = 4"), 9, std::string("strap = ") + strap);
            b.put("m.toml", m);
            b.put("bios.rom", file);
            const std::string before = b.file("m-ati0.rom");
            RunResult r = b.run(words);
            EXPECT_NE(r.out.find("64512 of 64512 bytes written (top 1k HDCP ROM area skipped)\n"),
                      std::string::npos)
                << r.out;
            EXPECT_EQ(r.status, 0) << r.out;
            const std::string after = b.file("m-ati0.rom");
            EXPECT_EQ(after.substr(0, file.size()), file);
            EXPECT_TRUE(after.substr(0xFC00) == before.substr(0xFC00)) << "HDCP area changed";
        }
    }
}

TEST(AtiProgramWrite, PartNotConfigured) {
    Box b(machine(0x5159, "w39l010"));
    std::string cfg = b.file("hvburn.cfg");
    cfg.erase(cfg.find("rom 31DA"), cfg.find('\n', cfg.find("rom 31DA")) - cfg.find("rom 31DA"));
    b.put("hvburn.cfg", cfg);
    b.put("bios.rom", image(0x5159, ""));
    RunResult r = b.run({"-p", "bios.rom"});
    EXPECT_EQ(r.out, kAti + checks("", 0x5159, 0x5159, "") + "Flash type unknown.1\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(b.file("ati0.rom"), std::string(0x20000, '\xFF'));
}

// Programming that reports success but leaves a ROM that does not check out.
TEST(AtiProgramWrite, ReportsAfterTheWriteThatFailTheCommand) {
    struct Case {
        const char* name;
        std::string machine;
        std::string file;
        std::vector<std::string> words;
        std::string tail;
    };
    const Case cases[] = {
        // The image's length byte reaches into the HDCP area, which keeps the board's own bytes.
        {"installed image runs into the HDCP area",
         machine(0x5157, "sst39vf512"),
         image(0x5157, "", 1, 0x7F, 0xF000),
         {"-p", "bios.rom"},
         "Flash type = D4BF, SST39VF512\n64512 of 64512 bytes written (top 1k HDCP ROM area "
         "skipped)\nFlash ROM is locked.\nFlash ROM checksum error.\n"},
        // A 64 KB part answers twice in the 128 KB window: the upper half cannot verify.
        {"mode 1 past a 64 KB part",
         machine(0x5159, "sst29ee512"),
         image(0x5159, "", 1, 0x90),
         {"-nw", "-pm", "0", "bios.rom"},
         "THIS IS SEGMENT PROGRAMFlash type = 5DBF, SST29EE512\n65536 of 131072 bytes "
         "written\nFlash ROM is locked.\n" +
             kVerifyError + ": 65536 of 131072" + kBytesVerified + "\n" + kErrorBanner + "0FL01"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Box b(c.machine);
        std::string hdcp(0x10000, '\xFF');
        for (std::size_t i = 0xFC00; i < 0x10000; ++i) hdcp[i] = static_cast<char>(i * 7 + 3);
        hdcp[0xFC00] ^= 1;  // so that the area does not happen to sum to 0
        b.put("ati0.rom", hdcp);
        b.put("bios.rom", c.file);
        RunResult r = b.run(c.words);
        const std::size_t at = r.out.find("   ASIC DeviceID");
        ASSERT_NE(at, std::string::npos) << r.out;
        EXPECT_EQ(r.out.substr(r.out.find('\n', at) + 1), c.tail);
        EXPECT_EQ(r.status, 1);
    }
}

// Five set-ups that fail: the banner with its error ID, errorid.tmp, the wait for '1'.
TEST(AtiProgramRetries, FiveFailedSetupsEndInTheBanner) {
    const std::string m = machine(0x5159, "sst39sf010", "", "direct", "refuse_map = [\"regs\"]\n");
    std::string five;
    for (int i = 0; i < 5; ++i) five += kParallel + "Reg mapping error.\n";
    {
        Box b(m);
        RunResult r = b.run({"-p", "bios.rom", "-ps"}, "x1");
        EXPECT_EQ(r.out, kAti + five + kErrorBanner + "0FL01 : press '1' to continue\n");
        EXPECT_EQ(r.status, 3);
        EXPECT_EQ(b.file("errorid.tmp"), "0FL01\n");
    }
    {
        Box b(m);
        RunResult r = b.run({"-nw", "-p", "bios.rom"});
        EXPECT_EQ(r.out, kAti + five + kErrorBanner + "0FL01");
        EXPECT_EQ(r.status, 3);
        EXPECT_FALSE(b.has("errorid.tmp"));
    }
}

// Two boards of device 5159h: adapter 0 on bus 1, the boot device, with ati0.rom, and adapter 1
// on bus 2 with ati1.rom.
std::string two_boards() {
    std::string second = machine(0x5159, "sst39sf010");
    second.replace(second.find("bus = 1"), 7, "bus = 2");
    second.replace(second.find("command = 0x0003"), 16, "command = 0x0000");
    second.replace(second.find("ati0.rom"), 8, "ati1.rom");
    second.replace(second.find("0xd0000000"), 10, "0xc0000000");
    second.replace(second.find("0xc000,"), 7, "0xb000,");
    second.replace(second.find("0xfe000000"), 10, "0xfc000000");
    return machine(0x5159, "sst39sf010") + second;
}

TEST(AtiProgramBoot, BootCardOfSeveralIsRefusedWithoutForce) {
    Box b(two_boards());
    const std::string img = image(0x5159, "");
    b.put("bios.rom", img);
    RunResult r = b.run({"-p", "bios.rom"});
    EXPECT_EQ(r.out, kAti + kParallel + "Boot card! Cannot be flashed.\n" + kForce);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(b.file("ati0.rom"), std::string(0x20000, '\xFF'));
    r = b.run({"-f", "-p", "bios.rom"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(b.file("ati0.rom").substr(0, 0x10000), pad(img, 0x10000));
}

// With two boards of different card numbers, an image is judged by the card number of the board
// it is written to: the one made for that board is programmed, the other board's is refused.
TEST(AtiProgramCardNumber, EachBoardIsJudgedByItsOwnCardNumber) {
    const std::string rom0 = image(0x5159, "113-12345-101", 1);
    const std::string rom1 = image(0x5159, "113-12345-101", 3);
    struct Case {
        const char* adapter;
        int card;  // of the file
        bool fits;
    };
    const Case cases[] = {{"1", 3, true}, {"1", 1, false}, {"0", 1, true}, {"0", 3, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("adapter ") + c.adapter + ", card " + std::to_string(c.card));
        Box b(two_boards());
        b.put("ati0.rom", rom0);
        b.put("ati1.rom", rom1);
        const std::string file = image(0x5159, "113-12345-102", static_cast<std::uint8_t>(c.card));
        b.put("bios.rom", file);
        // -f lets adapter 0, the boot device of two, be written; it lifts no card number.
        RunResult r = b.run({"-nw", "-f", "-pm", c.adapter, "bios.rom"});
        const std::string target = std::string("ati") + c.adapter + ".rom";
        const std::string other = c.adapter[0] == '0' ? "ati1.rom" : "ati0.rom";
        const std::string other_before = c.adapter[0] == '0' ? rom1 : rom0;
        if (c.fits) {
            EXPECT_EQ(r.status, 0) << r.out;
            EXPECT_EQ(b.file(target).substr(0, file.size()), file);
        } else {
            EXPECT_NE(r.out.find(kNoMatch), std::string::npos) << r.out;
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(b.file(target).substr(0, file.size()), c.adapter[0] == '0' ? rom0 : rom1);
        }
        EXPECT_EQ(b.file(other).substr(0, other_before.size()), other_before);
    }
}

TEST(AtiProgramSerial, SerialBoardsGoToTheSerialEngine) {
    Box b;
    b.preset("ati-serial");
    b.put("bios.rom", image(0x5B60, "113-37001-202", 2));
    RunResult r = b.run({"-nw", "-pm", "0", "bios.rom"});
    EXPECT_EQ(r.out, kAti + kSerial + "BIOS DeviceID = 0x5B60 \nASIC DeviceID = 0x5B60\n" +
                         kFlashType + "ST M25P05\n65536 of 65536" + kBytesVerified + ".\n");
    EXPECT_EQ(r.status, 0);
}

// A VGA BIOS nobody here wrote, onto a blank board of its family.
TEST(AtiProgramRealRom, SeabiosVgaBiosOntoABlankBoard) {
    const fs::path path = "/usr/share/seabios/vgabios-ati.bin";
    if (!fs::exists(path)) GTEST_SKIP() << path << " is missing (scripts/setup installs seabios)";
    const std::string rom = read_file(path);
    Box b(machine(0x5159, "sst39sf010"));
    b.put("bios.rom", rom);
    RunResult r = b.run({"-p", "bios.rom"});
    EXPECT_EQ(r.out,
              kAti + checks("", 0x5159, 0x5159, "") +
                  "Flash type = B5BF, SST39SF010\n65536 of 65536 bytes written\nFlash ROM is "
                  "locked.\nFlash ROM checksum OK.\n65536 of 65536 bytes verified.\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(b.file("ati0.rom"), pad(rom, 0x20000));
    r = b.run({"-p", "bios.rom"});
    EXPECT_EQ(r.out, kAti + checks("", 0x5159, 0x5159, "") + kFlashType + "B5BF, SST39SF010\n" +
                         kAlreadyProgrammed);
    EXPECT_EQ(r.status, 0);
}

// Power lost half-way: the flash keeps what was written; the next run programs it whole, with -f
// when the half-written ROM has lost its part number.
TEST(AtiProgramPowerCut, NextRunProgramsTheHalfWrittenBoard) {
    struct Case {
        const char* preset;
        const char* flag;
        std::uint16_t did;
        const char* pn;
        const char* cut;   // bus writes before the power goes
        bool needs_force;  // the part number was not back yet
    };
    const Case cases[] = {
        {"ati", "-p", 0x5159, "113-71591-104", "1100", true},
        {"ati", "-p", 0x5159, "113-71591-104", "40000", false},
        {"ati-r200", "-pi", 0x514C, "113-85001-105", "1100", true},
        {"ati-r200", "-pi", 0x514C, "113-85001-105", "40000", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.preset) + " after " + c.cut);
        Box b;
        b.preset(c.preset);
        imagebuild::AtiImageSpec s;
        s.device_id = c.did;
        s.part_text = c.pn;
        s.maker.card_no = 1;
        s.length_blocks = 0x70;
        // Code all through the image, so that programming takes many bus writes.
        std::string code;
        for (int i = 0; i < 0x8000; ++i) code += static_cast<char>('A' + i % 23);
        s.texts.push_back({0x1000, code});
        const std::string img = text_of(imagebuild::ati_image(s));
        b.put("new.rom", img);
        RunResult r = b.run({c.flag, "new.rom"}, "", {"--cut-after-writes", c.cut});
        ASSERT_EQ(r.status, 125) << r.err;
        const std::string half = b.file("m-ati0.rom");
        EXPECT_TRUE(half.substr(0, 0x10000) != pad(img, 0x10000));
        r = b.run({c.flag, "new.rom"});
        if (c.needs_force) {
            EXPECT_EQ(r.status, 1);
            EXPECT_NE(r.out.find(kForce), std::string::npos) << r.out;
            EXPECT_TRUE(b.file("m-ati0.rom") == half) << "a refused run wrote";
            r = b.run({"-f", c.flag, "new.rom"});
        }
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_NE(r.out.find("65536 of 65536" + kBytesVerified + ".\n"), std::string::npos)
            << r.out;
        EXPECT_TRUE(b.file("m-ati0.rom").substr(0, 0x10000) == pad(img, 0x10000));
    }
}

}  // namespace
