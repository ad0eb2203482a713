// The ATI read commands as a user meets them on the simulated PC: -s, -v and -c on every ATI
// preset and on boards built for one rule each, with the shipped hvburn.cfg. Each run is checked
// for its exact output and exit status, the saved file byte for byte, and the board's state
// afterwards: command register, BARs 10h and 30h, and the registers the family's init entries
// change, as they were at power-on.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "harness.h"
#include "imagebuild/image.h"

namespace fs = std::filesystem;
using imagebuild::Bytes;
using scenario::kAti;
using scenario::read_file;
using scenario::RunResult;
using scenario::TempDir;
using scenario::text_of;
using scenario::write_file;

namespace {

// The checksum the commands show, from its definition: the 16-bit sum of n bytes plus FFh for
// every position from n up to FFFFh.
unsigned fill_checksum(const std::string& bytes, std::size_t n) {
    // The first loop indexes bytes without a bounds check, so n must not be larger than
    // bytes.size(). Callers either assert the image size first or build an image that is long
    // enough.
    unsigned s = 0;
    for (std::size_t i = 0; i < n; ++i) s += static_cast<unsigned char>(bytes[i]);
    // For n = 32768 this adds FFh 32768 times, 7F8000h, which shifts the 16-bit result by 8000h.
    // From n = 65536 upwards there are no positions left to fill, and the guard also keeps the
    // unsigned subtraction from wrapping.
    if (n < 0x10000) s += 0xFF * static_cast<unsigned>(0x10000 - n);
    // The mask comes last because the running sum may exceed 16 bits. Even 128 KiB of FFh adds up
    // to only 1FE0000h, so the 32-bit total does not overflow before it.
    return s & 0xFFFF;
}

// Builds the two lines -s prints. The sum must already be reduced to 16 bits, since %04X sets a
// minimum width and would print more than four digits for a larger value.
std::string save_lines(const std::string& fn, std::size_t n, unsigned sum) {
    char b[160];
    std::snprintf(b, sizeof b, "File '%s':\n     Size = %zu Bytes      Checksum = 0x%04X\n",
                  fn.c_str(), n, sum);
    return b;
}

std::string checksum_line(unsigned sum) {
    char b[80];
    std::snprintf(b, sizeof b, "\nROM Check Sum (fill unused with ffh) = %04X\n", sum);
    return b;
}

// What the controller reads through a 128 KiB ROM window from a part of `part_size` bytes.
std::string window_bytes(const std::string& image, std::size_t part_size, std::size_t n) {
    // Short images are extended with FFh to the full part, so positions the image file does not
    // cover count as FFh in the expected bytes.
    std::string padded = image;
    padded.resize(part_size, '\xFF');
    std::string out;
    // The modulo repeats a part smaller than the window. With a 10000h-byte part and n = 131072,
    // offset 10000h yields byte 0 again, so the output is the part twice over.
    for (std::size_t i = 0; i < n; ++i) out += padded[i % part_size];
    return out;
}

// One function's volatile state in a --state-out file: its configuration dwords and registers.
struct FnState {
    // Indexed by dword, so an entry's index is its configuration offset divided by four: 1 is 04h,
    // 4 is 10h and 12 is 30h.
    std::vector<std::uint32_t> config;
    std::map<std::uint32_t, std::uint32_t> regs;
    // A register missing from the state file reads as 0, so a register that is not listed and one
    // listed with value 0 compare equal.
    std::uint32_t reg(std::uint32_t off) const {
        auto it = regs.find(off);
        return it == regs.end() ? 0 : it->second;
    }
};

// Finds one function by searching the text for its address line and reads the arrays that follow
// it. An unknown address gives an empty FnState, which callers can tell by the size of config.
FnState function_state(const std::string& st, const std::string& address) {
    FnState f;
    std::size_t at = st.find("address = \"" + address + "\"");
    if (at == std::string::npos) return f;
    std::size_t c = st.find("config = [", at);
    // The 10 is the length of "config = [", so p starts at the first value.
    const char* p = st.c_str() + c + 10;
    // The loop pushes 64 entries whenever the address was found, so a config size of 64 tells the
    // caller that the function is present in the state file.
    for (int i = 0; i < 64; ++i) {
        while (*p == ' ' || *p == '\n' || *p == ',') ++p;
        char* end = nullptr;
        // Base 0 lets strtoul take the 0x prefix, and end is left just past the number, where the
        // next turn skips separators and line breaks.
        f.config.push_back(static_cast<std::uint32_t>(std::strtoul(p, &end, 0)));
        p = end;
    }
    // registers = { "0x0030" = 0x00001000, ... } on one line
    std::size_t r = st.find("registers = {", c);
    if (r == std::string::npos) return f;
    // The 13 is the length of "registers = {"; the substring stops before the closing brace, so
    // the loop below cannot run on into a later table.
    const std::string line = st.substr(r + 13, st.find('}', r) - r - 13);
    // At the top of each turn k stands on the opening quote of a key. The body moves it to the
    // equals sign, beyond the closing quote, so the next search lands on the next key. The entry
    // "0x0030" = 0x00001000 becomes regs[30h] = 1000h.
    for (std::size_t k = line.find('"'); k != std::string::npos; k = line.find('"', k + 1)) {
        auto off = static_cast<std::uint32_t>(std::strtoul(line.c_str() + k + 1, nullptr, 0));
        k = line.find('=', k);
        f.regs[off] = static_cast<std::uint32_t>(std::strtoul(line.c_str() + k + 1, nullptr, 0));
    }
    return f;
}

// Reads the simulator's write counter from a state file, where 13 is the length of "bus_writes =
// ". A missing counter gives 0, so the figure is only useful when compared with that of another
// run.
std::uint32_t bus_writes(const std::string& st) {
    std::size_t at = st.find("bus_writes = ");
    return at == std::string::npos
               ? 0
               : static_cast<std::uint32_t>(std::strtoul(st.c_str() + at + 13, nullptr, 10));
}

// A working directory with the shipped configuration and a machine, written directly or from a
// preset by the first run.
struct StateBox {
    TempDir dir;
    std::string baseline;  // state after a run that touches no adapter

    // With a machine text the baseline is taken at once, before the caller adds an image or
    // replaces hvburn.cfg. Without one, m.toml does not exist yet and preset() has to be called
    // before run().
    explicit StateBox(const std::string& machine = "") {
        fs::copy_file(fs::path(HV_SOURCE_DIR) / "hvburn.cfg", dir.path / "hvburn.cfg");
        if (!machine.empty()) {
            write_file(dir.path / "m.toml", machine);
            take_baseline({});
        }
    }
    // Writes the preset and takes the power-on state in the same run.
    void preset(const std::string& name) { take_baseline({"--preset", name}); }
    // The words in pre go ahead of the "--", so they are options for the simulator; what follows
    // it, here -nl, goes to the program under test.
    void take_baseline(std::vector<std::string> pre) {
        pre.insert(pre.end(), {"--machine", "m.toml", "--state-out", "base.toml", "--", "-nl"});
        scenario::run_sim(pre, "", dir.path);
        baseline = read_file(dir.path / "base.toml");
    }
    void image(const std::string& name, const Bytes& b) { write_file(dir.path / name, text_of(b)); }
    // Each call overwrites st.toml, so the checks on the state file describe the latest run only.
    // A test with several commands has to check after each one.
    RunResult run(std::vector<std::string> words) {
        words.insert(words.begin(), {"--machine", "m.toml", "--state-out", "st.toml", "--"});
        return scenario::run_sim(words, "", dir.path);
    }
    std::string file(const std::string& name) const { return read_file(dir.path / name); }
    bool has(const std::string& name) const { return fs::exists(dir.path / name); }

    // The board at `address` is as it was at power-on, in every register the commands may
    // change and must put back.
    void expect_restored(const std::string& address, bool serial_family) {
        // Compares the power-on state with that of the last run. Call it after run(), since it
        // reads st.toml.
        FnState before = function_state(baseline, address);
        FnState after = function_state(file("st.toml"), address);
        // These stop the comparison if the address is missing from either state, before the
        // vectors are indexed. A fatal assertion here leaves only this helper, so the calling test
        // carries on.
        ASSERT_EQ(before.config.size(), 64u);
        ASSERT_EQ(after.config.size(), 64u);
        // The dword at 04h holds the command register in its low half and the status register in
        // its high half. The mask leaves status out of the comparison.
        EXPECT_EQ(after.config[1] & 0xFFFF, before.config[1] & 0xFFFF) << "command register";
        EXPECT_EQ(after.config[4], before.config[4]) << "BAR 10h";
        EXPECT_EQ(after.config[12], before.config[12]) << "ROM BAR 30h";
        // The two kinds of family change different registers on access: 1C4h for the serial ones,
        // 30h for the others. Passing the wrong flag would check a register the run had no reason
        // to change.
        const std::uint32_t init = serial_family ? 0x1C4 : 0x30;
        EXPECT_EQ(after.reg(init), before.reg(init)) << "register of the init entry";
    }
};

// An ATI board on bus 1 for the single-rule cases. Register 30h and 1C4h hold bits the shipped
// families' init entries clear for the access, so a missing restoration shows.
std::string read_board(std::uint16_t device_id, int strap, const std::string& part,
                       const std::string& extra = "", const std::string& wiring = "direct") {
    // The ROM BAR starts at 0, so a read command must first give the ROM an address. That makes
    // the comparison of BAR 30h in expect_restored meaningful for these boards.
    char b[512];
    std::snprintf(b, sizeof b,
                  "[[device]]\ntype = \"ati\"\nbus = 1\ndevice = 0\ndevice_id = 0x%04X\n"
                  "link = \"agp\"\ncommand = 0x0003\nstrap = %d\n"
                  "bars = { fb = 0xd0000000, io = 0xc000, regs = 0xfe000000, rom = 0x0 }\n"
                  "registers = { 0x30 = 0x00001000, 0x1C4 = 0x00AB0000 }\n",
                  device_id, strap);
    std::string t = b;
    // The extra keys must come before the [device.flash] header, because in TOML a key after a
    // table header belongs to that table. For the same reason the wiring key, which describes the
    // flash, is appended last.
    t += extra;
    t += "[device.flash]\npart = \"" + part + "\"\nimage = \"ati0.rom\"\n";
    if (wiring != "direct") t += "wiring = \"" + wiring + "\"\n";
    return t;
}

TEST(AtiReadPresets, SaveInfoAndChecksumOnEveryAtiPreset) {
    // One row per preset. The value of serial selects which init register expect_restored
    // compares, and info starts with the newline that comes before the model line.
    struct Case {
        const char* preset;
        std::size_t saved;  // bytes -s writes without a size
        bool serial;
        std::string info;  // -v output after the vendor line
    };
    const Case cases[] = {
        {"ati", 32768, false,
         "\nVGA card Model name: HV7000\n\nBIOS version: F3a\n\nPart Number: 113-71591-103"
         "\n\nOEM message: HX-7000 DDR 64M AGP"},
        {"ati-serial", 32768, true,
         "\nVGA card Model name: HV3700\n\nBIOS version: B1b\n\nPart Number: 113-37001-201"
         "\n\nOEM message: HALVORN HV3700 PCI-E VGA BIOS"},
        {"ati-hdcp", 64512, false,
         "\nVGA card Model name: HV7500\n\nBIOS version: F2\n\nPart Number: 113-75001-110"
         "\n\nOEM message: HALVORN HV7500 DVI VGA BIOS"},
        {"ati-r200", 49152, false,
         "\nVGA card Model name: HV8500LE-128M\n\nBIOS version: F5\n\nPart Number: "
         "113-85001-104\n\nOEM message: HALVORN HV8500LE 128MB VGA BIOS"},
        {"dual-ati", 32768, true,
         "\nVGA card Model name: HV3700\n\nBIOS version: B1b\n\nPart Number: 113-37001-201"
         "\n\nOEM message: HALVORN HV3700 PCI-E VGA BIOS"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.preset);
        StateBox b;
        b.preset(c.preset);
        const std::string image = b.file("m-ati0.rom");
        // Keeps fill_checksum and substr within the image; a shorter file ends the test here.
        ASSERT_GE(image.size(), c.saved);
        // One sum serves both -s and -c, because without a size word both work on the length the
        // image itself declares.
        const unsigned sum = fill_checksum(image, c.saved);

        RunResult r = b.run({"-s", "out.rom"});
        EXPECT_EQ(r.out, kAti + save_lines("out.rom", c.saved, sum));
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(b.file("out.rom"), image.substr(0, c.saved));
        b.expect_restored("01:00.0", c.serial);

        r = b.run({"-v"});
        EXPECT_EQ(r.out, kAti + c.info);
        EXPECT_EQ(r.status, 0);
        b.expect_restored("01:00.0", c.serial);

        r = b.run({"-c"});
        EXPECT_EQ(r.out, kAti + checksum_line(sum));
        EXPECT_EQ(r.status, 0);
        b.expect_restored("01:00.0", c.serial);
        // The second board of the two-board machine is never touched.
        if (std::string(c.preset) == "dual-ati") b.expect_restored("02:00.0", true);
        EXPECT_EQ(b.file("m-ati0.rom"), image);  // reading leaves the flash as it was
    }
}

TEST(AtiReadSave, EveryWiringSavesWhatTheControllerReads) {
    imagebuild::AtiImageSpec s;
    // FFh blocks of 512 bytes make 1FE00h bytes, the most the length byte can express, which is
    // 512 bytes short of the 128 KiB part.
    s.length_blocks = 0xFF;
    s.size = 0x20000;
    Bytes img = imagebuild::ati_image(s);
    // Gives the last 512 bytes, which lie beyond the declared length, a pattern of their own. The
    // file then matches only if the size word 128 made the command read the whole part.
    for (std::size_t i = 0x1FE00; i < img.size(); ++i) img[i] = static_cast<std::uint8_t>(i * 7);
    for (const char* wiring : {"direct", "remapped", "inverted"}) {
        SCOPED_TRACE(wiring);
        StateBox b(read_board(0x5159, 4, "sst39sf010", "", wiring));
        b.image("ati0.rom", img);
        RunResult r = b.run({"-s", "out.rom", "128"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(b.file("out.rom"), text_of(img));
        // At 128 KiB the checksum is a plain sum, as no position up to FFFFh is left to fill.
        EXPECT_EQ(r.out,
                  kAti + save_lines("out.rom", 0x20000, fill_checksum(text_of(img), 0x20000)));
        b.expect_restored("01:00.0", false);
    }
}

TEST(AtiReadSave, SizeFromTheLengthByteOrTheWordWithTheHdcpLimits) {
    // size_word is the optional KiB argument, left empty to take the size from length_blocks;
    // saved is the resulting byte count.
    struct Case {
        const char* name;
        std::uint16_t device_id;
        int strap;
        const char* part;
        std::size_t part_size;
        std::uint8_t length_blocks;
        std::vector<std::string> size_word;
        std::size_t saved;
    };
    // The HDCP rows cap the size 1 KiB below the capacity their strap stands for: 65536 - 1024 =
    // 64512 and 131072 - 1024 = 130048. Strap 0 has no capacity to cap by, so 128 stays 131072,
    // and 32 KiB is below the limit and passes unchanged. Device ids 5157h and 4C57h take this
    // path, while 5159h does not.
    const Case cases[] = {
        {"length byte 80h, no fill", 0x5159, 4, "sst39sf010", 0x20000, 0x80, {}, 65536},
        {"size above 128 is limited to it",
         0x5159,
         4,
         "sst39sf010",
         0x20000,
         0x40,
         {"200"},
         131072},
        {"size 0 gives an empty file", 0x5159, 4, "sst39sf010", 0x20000, 0x40, {"0"}, 0},
        {"a negative size counts as above 128",
         0x5159,
         4,
         "sst39sf010",
         0x20000,
         0x40,
         {"-5"},
         131072},
        {"64 KiB part mirrored in the window",
         0x5159,
         4,
         "sst39vf512",
         0x10000,
         0x40,
         {"128"},
         131072},
        {"HDCP, parallel strap, size 64", 0x5157, 4, "sst39vf512", 0x10000, 0x40, {"64"}, 64512},
        {"HDCP, parallel strap, length byte 80h",
         0x5157,
         8,
         "sst39vf512",
         0x10000,
         0x80,
         {},
         64512},
        {"HDCP, 128 KiB serial strap", 0x4C57, 5, "at25f1024", 0x20000, 0x40, {"128"}, 130048},
        {"HDCP, 64 KiB serial strap", 0x4C57, 6, "m25p05", 0x10000, 0x40, {"128"}, 64512},
        {"HDCP, no-ROM strap keeps the size",
         0x5157,
         0,
         "sst39sf010",
         0x20000,
         0x40,
         {"128"},
         131072},
        {"HDCP limit only above it", 0x5157, 4, "sst39vf512", 0x10000, 0x40, {"32"}, 32768},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        imagebuild::AtiImageSpec s;
        s.device_id = c.device_id;
        s.length_blocks = c.length_blocks;
        s.size = c.part_size;
        Bytes img = imagebuild::ati_image(s);
        // Fills the area after the declared length with bytes that vary by position, so saving too
        // little, too much or from the wrong offset shows. When the length byte already covers the
        // part, as with 80h on a 64 KiB part, the loop does nothing.
        for (std::size_t i = c.length_blocks * 512u; i < img.size(); ++i)
            img[i] = static_cast<std::uint8_t>(i * 13 + 5);
        StateBox b(read_board(c.device_id, c.strap, c.part));
        b.image("ati0.rom", img);
        // At 200000 bytes the old file is longer than the largest save of 131072, so leftovers at
        // its end would show as well.
        write_file(b.dir.path / "out.rom", std::string(200000, 'x'));  // replaced, not kept
        std::vector<std::string> words{"-s", "out.rom"};
        words.insert(words.end(), c.size_word.begin(), c.size_word.end());
        RunResult r = b.run(words);
        // For size 0 this is an empty string, and the expected checksum is 0000: 65536 fill bytes
        // of FFh add up to FF0000h, whose low 16 bits are zero.
        const std::string want = window_bytes(text_of(img), c.part_size, c.saved);
        EXPECT_EQ(r.out, kAti + save_lines("out.rom", c.saved, fill_checksum(want, c.saved)));
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(b.file("out.rom"), want);
        b.expect_restored("01:00.0", false);
    }
}

TEST(AtiReadChecksum, FillFollowsTheLengthByte) {
    // The values lie around the point where the fill ends. 7Fh gives 65024 bytes and leaves 512 to
    // fill, 80h gives exactly 65536 and leaves none, and FFh gives 130560, past the 64 KiB the
    // fill covers.
    for (std::uint8_t blocks : {0x01, 0x40, 0x7F, 0x80, 0xFF}) {
        SCOPED_TRACE(static_cast<int>(blocks));
        imagebuild::AtiImageSpec s;
        s.length_blocks = blocks;
        s.size = 0x20000;
        if (blocks < 2) s.tag = false;  // a 512-byte image has no room for the rest
        if (blocks < 2) s.sign_on = "";
        Bytes img = imagebuild::ati_image(s);
        // Bytes beyond the declared length must not be counted. With 7Fh blocks, the 512 bytes up
        // to FFFFh hold 0 to 255 twice and add up to FF00h, whereas the expected fill adds 1FE00h,
        // so summing the real bytes would give another result.
        for (std::size_t i = blocks * 512u; i < img.size(); ++i)
            img[i] = static_cast<std::uint8_t>(i);
        StateBox b(read_board(0x5159, 4, "sst39sf010"));
        b.image("ati0.rom", img);
        RunResult r = b.run({"-c"});
        EXPECT_EQ(r.out, kAti + checksum_line(fill_checksum(text_of(img), blocks * 512u)));
        EXPECT_EQ(r.status, 0);
        b.expect_restored("01:00.0", false);
    }
}

TEST(AtiReadInfo, ModelVersionAndTextsFromTheTagOrTheBuiltInRows) {
    using imagebuild::Placed;
    struct Case {
        const char* name;
        // Changes a default image specification in place, so a row names only what differs from
        // the default.
        std::function<void(imagebuild::AtiImageSpec&)> edit;
        std::string out;  // after the vendor line
    };
    // The part number and OEM text come from the default specification and do not depend on the
    // tag, so tagged and untagged rows share this ending.
    const std::string tail = "\nPart Number: 113-12345-101\n\nOEM message: HALVORN HV9250 VGA BIOS";
    // Removes the maker tag so that model and version have to come from the built-in rows, which
    // go by the device id in the image and by strings placed at given offsets.
    auto no_tag = [](imagebuild::AtiImageSpec& s, std::uint16_t device, std::vector<Placed> texts) {
        s.tag = false;
        s.device_id = device;
        s.texts = std::move(texts);
    };
    // Output taken from the tag starts with a newline before the model line, while output from the
    // built-in rows does not. The expected texts keep that difference.
    const Case cases[] = {
        {"short tag",
         [](auto& s) {
             // At revision 17 the version shows as F2 without the suffix, where the default tag in
             // the next row shows F2a.
             s.maker.revision = 17;
             s.maker.model = "KW16RX";
         },
         "\nVGA card Model name: KW16RX\n\nBIOS version: F2\n" + tail},
        {"tag with suffix", [](auto&) {},
         "\nVGA card Model name: HV9250\n\nBIOS version: F2a\n" + tail},
        {"full model name continues",
         [](auto& s) {
             // The model fills all eight characters of its field, so the continuation is appended
             // and ABCDEFGH plus XY prints as one name.
             s.maker.revision = 18;
             s.maker.model = "ABCDEFGH";
             s.maker.model_more = "XY";
         },
         "\nVGA card Model name: ABCDEFGHXY\n\nBIOS version: F2\n" + tail},
        {"short model name hides the continuation",
         [](auto& s) {
             // ABC ends before the field is full, so XY is not shown although the image holds it.
             s.maker.revision = 21;
             s.maker.model = "ABC";
             s.maker.model_more = "XY";
         },
         "\nVGA card Model name: ABC\n\nBIOS version: F2\n" + tail},
        {"version number in decimal",
         [](auto& s) {
             s.maker.version_letter = 'B';
             s.maker.version_number = 200;
             s.maker.version_suffix = 'z';
         },
         "\nVGA card Model name: HV9250\n\nBIOS version: B200z\n" + tail},
        {"514Ch build string",
         [&](auto& s) {
             no_tag(s, 0x514C, {{0x200, "rqtaw3kd.kd7"}});
         },
         "VGA card Model name: KP48NM\n\nBIOS version: F3\n" + tail},
        {"514Ch: the build string found first",
         [&](auto& s) {
             // First means the lowest offset, not the first in this list: the f01 string at 200h
             // decides and gives F5, even though the one at 220h is listed ahead of it.
             no_tag(s, 0x514C, {{0x220, "rqtaw3kd.002"}, {0x200, "rqtaw3kd.f01"}});
         },
         "VGA card Model name: KP48NM\n\nBIOS version: F5\n" + tail},
        {"514Ch: build string past 27Fh not seen",
         [&](auto& s) {
             // Only the version becomes UNKNOWN; the model still follows from the device id.
             no_tag(s, 0x514C, {{0x280, "rqtaw3kd.kd4"}});
         },
         "VGA card Model name: KP48NM\n\nBIOS version: UNKNOWN\n" + tail},
        {"5159h with 8x16 and its name",
         [&](auto& s) {
             // The name string raises the version from 1.0 to 1.1; the row after this one has the
             // same memory string without it.
             no_tag(s, 0x5159, {{0x200, "8x16"}, {0x270, "$KW48RX"}});
         },
         "VGA card Model name: KW48RX\n\nBIOS version: 1.1\n" + tail},
        {"5159h with 8x16 only",
         [&](auto& s) {
             no_tag(s, 0x5159, {{0x200, "8x16"}});
         },
         "VGA card Model name: KW48RX\n\nBIOS version: 1.0\n" + tail},
        {"5159h: the memory string found first",
         [&](auto& s) {
             // As with the build string, the lower offset wins, so 8x16 at 200h selects KW48RX
             // over 4x16 at 210h.
             no_tag(s, 0x5159, {{0x210, "4x16"}, {0x200, "8x16"}});
         },
         "VGA card Model name: KW48RX\n\nBIOS version: 1.0\n" + tail},
        {"5159h with 4x16",
         [&](auto& s) {
             // Four characters from 27Ch end at 27Fh, the last byte of the searched area, so this
             // is the highest place where the string is still found.
             no_tag(s, 0x5159, {{0x27C, "4x16"}});
         },
         "VGA card Model name: KW16RX\n\nBIOS version: 1.0\n" + tail},
        {"5159h with neither", [&](auto& s) { no_tag(s, 0x5159, {}); }, tail},
        {"5046h", [&](auto& s) { no_tag(s, 0x5046, {}); },
         "VGA card Model name: KT16R\n\nBIOS version: 1.0\n" + tail},
        {"another device", [&](auto& s) { no_tag(s, 0x1234, {}); },
         "VGA card Model name: UNKNOWN\n\nBIOS version: UNKNOWN\n" + tail},
        {"PCIR past 3FFh is not found",
         [&](auto& s) {
             no_tag(s, 0x5046, {});
             // Without a PCIR in the first 1 KB the device id is not known, so 5046h yields
             // UNKNOWN and not the KT16R of the row above.
             s.pcir_offset = 0x400;
         },
         "VGA card Model name: UNKNOWN\n\nBIOS version: UNKNOWN\n" + tail},
        {"sign-on skip 3 after a blank at 82h",
         [](auto& s) {
             s.part_text = "";
             // The text starts at 80h, which puts the blank at 82h. Output begins three bytes in,
             // at 83h, leaving CD.
             s.sign_on = "AB CD";
         },
         "\nVGA card Model name: HV9250\n\nBIOS version: F2a\n\nSign on message: CD"},
        {"CR LF wins over the blank",
         [](auto& s) {
             s.part_text = "";
             // CR and LF at 80h and 81h skip two bytes only, so the blank at 82h is printed as the
             // first character of the message.
             s.sign_on = "\r\n EF";
         },
         "\nVGA card Model name: HV9250\n\nBIOS version: F2a\n\nSign on message:  EF"},
        {"sign-on of 128 characters at most",
         [](auto& s) {
             s.part_text = "";
             s.sign_on = "";
             // Placed directly at 80h with 130 characters, so that the cut after 128 drops exactly
             // the TU.
             s.texts = {{0x80, std::string(128, 'S') + "TU"}};
         },
         "\nVGA card Model name: HV9250\n\nBIOS version: F2a\n\nSign on message: " +
             std::string(128, 'S')},
        {"part number cut at the blank, OEM text found first",
         [](auto& s) {
             s.part_text = "113-12345-101 R1";
             // The explicit length 7 keeps the terminating NUL in the string; building it from the
             // literal alone would stop before it. Again the lower offset, 2C0h, is the one shown.
             s.texts = {{0x2D0, std::string("HX-def\0", 7)}, {0x2C0, std::string("QM-abc\0", 7)}};
         },
         "\nVGA card Model name: HV9250\n\nBIOS version: F2a\n\nPart Number: 113-12345-101"
         "\n\nOEM message: QM-abc"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        imagebuild::AtiImageSpec s;
        c.edit(s);
        // The board keeps device id 5159h in all rows, so the differing results come from the
        // image contents and not from the device's configuration space.
        StateBox b(read_board(0x5159, 4, "sst39sf010"));
        b.image("ati0.rom", imagebuild::ati_image(s));
        RunResult r = b.run({"-v"});
        EXPECT_EQ(r.out, kAti + c.out);
        EXPECT_EQ(r.status, 0);
        b.expect_restored("01:00.0", false);
    }
}

TEST(AtiReadFailures, EachRowWithItsMessageAndTheBoardUntouched) {
    const std::string ineligible_ati =  // keeps the vendor decision on ATI
        "\n[[device]]\ntype = \"ati\"\nbus = 2\ndevice = 0\ndevice_id = 0x7000\n";
    // Carries the device id of a configured family under a foreign vendor id, so a match on the
    // device id alone would wrongly accept it.
    const std::string other_vendor =
        "[[device]]\ntype = \"pci\"\nbus = 1\ndevice = 0\nvendor_id = 0x1234\n"
        "device_id = 0x5159\nclass = 0x030000\nlink = \"agp\"\n" +
        ineligible_ati;
    struct Case {
        const char* name;
        std::string machine;
        // The two texts differ when no adapter is selected, where -s names adapter 0 and -v and -c
        // print the general message. For set-up errors they are the same.
        std::string save_out, info_out;  // after the vendor line
        bool untouched;                  // no bus write at all beyond vendor detection
    };
    const std::string none = "ATI video adapter not found.\n";
    const std::string none_save = "Adapter 0 not found.\n";
    // The replace calls look up their position in a board text with an empty part name. The part
    // is written near the end, so everything before it is identical and the offset holds for the
    // real text too. The counts 7, 17 and 15 are the lengths of the replaced settings. Rows with
    // untouched = false fail after set-up has begun writing, so they are checked for restoration
    // instead.
    const Case cases[] = {
        {"another vendor with a configured device id", other_vendor, none_save, none, true},
        {"device id of no family", read_board(0x7000, 4, "sst39sf010"), none_save, none, true},
        {"another subsystem vendor id",
         read_board(0x5159, 4, "sst39sf010", "subsystem_vendor_id = 0x1002\n"), none_save, none,
         true},
        {"bus 8",
         read_board(0x5159, 4, "sst39sf010")
             .replace(read_board(0x5159, 4, "").find("bus = 1"), 7, "bus = 8"),
         none_save, none, true},
        {"register window refused",
         read_board(0x5159, 4, "sst39sf010", "refuse_map = [\"regs\"]\n"), "Reg mapping error.\n",
         "Reg mapping error.\n", false},
        {"ROM window refused", read_board(0x5159, 4, "sst39sf010", "refuse_map = [\"rom\"]\n"),
         "Rom mapping error.\n", "Rom mapping error.\n", false},
        // What set-up would write back or map is read first: nothing is written at all.
        {"register BAR read fails",
         read_board(0x5159, 4, "sst39sf010", "config_read_fails = [0x18]\n"),
         "PCI config read error.\n", "PCI config read error.\n", true},
        {"command register read fails",
         read_board(0x5159, 4, "sst39sf010", "config_read_fails = [0x04]\n"),
         "PCI config read error.\n", "PCI config read error.\n", true},
        {"ROM BAR read fails", read_board(0x5159, 4, "sst39sf010", "config_read_fails = [0x30]\n"),
         "PCI config read error.\n", "PCI config read error.\n", true},
        {"register BAR unassigned",
         read_board(0x5159, 4, "sst39sf010")
             .replace(read_board(0x5159, 4, "").find("regs = 0xfe000000"), 17, "regs = 0x0"),
         "Reg base not assigned.\n", "Reg base not assigned.\n", true},
        {"no frame buffer to move the ROM to",
         read_board(0x5159, 4, "sst39sf010")
             .replace(read_board(0x5159, 4, "").find("fb = 0xd0000000"), 15, "fb = 0x0"),
         "Rom mapping error.\n", "Rom mapping error.\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StateBox b(c.machine);
        b.image("ati0.rom", imagebuild::ati_image(imagebuild::AtiImageSpec{}));
        // All three commands run on one box. Since out.rom must not be created by the failing -s,
        // its absence can be checked after each word.
        for (const char* word : {"-s", "-v", "-c"}) {
            SCOPED_TRACE(word);
            RunResult r = word[1] == 's' ? b.run({word, "out.rom"}) : b.run({word});
            EXPECT_EQ(r.out, kAti + (word[1] == 's' ? c.save_out : c.info_out));
            // Only -s reports the failure in its exit status; -v and -c print the message and
            // still return 0.
            EXPECT_EQ(r.status, word[1] == 's' ? 1 : 0);
            EXPECT_FALSE(b.has("out.rom"));
            if (c.untouched) {
                // The baseline run includes the writes of vendor detection, so an equal count
                // means the command added none of its own.
                EXPECT_EQ(bus_writes(b.file("st.toml")), bus_writes(b.baseline));
                EXPECT_EQ(function_state(b.file("st.toml"), "00:00.0").config,
                          function_state(b.baseline, "00:00.0").config);
            } else {
                b.expect_restored("01:00.0", false);
            }
        }
    }
}

TEST(AtiReadFailures, SaveCommandRows) {
    const std::string image_text = text_of(imagebuild::ati_image(imagebuild::AtiImageSpec{}));
    struct Case {
        const char* name;
        std::vector<std::string> words;
        std::string out;
        int status;
    };
    // In the second row the size and checksum lines come before the error, because the ROM is read
    // before the output file is opened. The board must therefore be restored although nothing was
    // saved.
    const Case cases[] = {
        {"no file name", {"-s"}, "Format : hvburn -s <filename> [kbytes]\n", 1},
        {"file cannot be created",
         {"-s", "no/such/dir/x.rom"},
         save_lines("no/such/dir/x.rom", 32768, fill_checksum(image_text, 32768)) +
             "\"no/such/dir/x.rom\" File open error.\n",
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StateBox b(read_board(0x5159, 4, "sst39sf010"));
        b.image("ati0.rom", imagebuild::ati_image(imagebuild::AtiImageSpec{}));
        RunResult r = b.run(c.words);
        EXPECT_EQ(r.out, kAti + c.out);
        EXPECT_EQ(r.status, c.status);
        b.expect_restored("01:00.0", false);
    }
}

// Read access skips the presence test: a board whose test fails is still read.
TEST(AtiReadFailures, PresenceTestDoesNotStopTheReadCommands) {
    StateBox b(read_board(0x5159, 4, "sst39sf010",
                          "presence_reg = 0x100\npresence_value = 0x42\npresence_fails = true\n"));
    // Replaces the shipped configuration with one whose asic row names register 100 and value 42,
    // matching presence_reg and presence_value of the board, so that a presence test would apply
    // to it.
    write_file(b.dir.path / "hvburn.cfg",
               "asic 5159 FFFF RV100 100 FF 42\nrom B5BF SST39SF010 20000 0\n");
    Bytes img = imagebuild::ati_image(imagebuild::AtiImageSpec{});
    b.image("ati0.rom", img);
    RunResult r = b.run({"-s", "out.rom"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(b.file("out.rom"), text_of(img));
    EXPECT_EQ(b.run({"-c"}).out, kAti + checksum_line(fill_checksum(text_of(img), 32768)));
}

// The debug lines of discovery and set-up, in the order they come, with -d.
TEST(AtiReadDebug, DiscoveryAndSetUpLines) {
    StateBox b(read_board(0x5159, 8, "sst39sf010"));
    // Two rows for the same device id give nasic:2. The asic_sf row comes first, and the debug
    // output lists the matches in that order.
    write_file(b.dir.path / "hvburn.cfg",
               "asic_sf 5159 FFFF SF FFFF 0 0\nasic 5159 FFFF RV100 FFFF 0 0\n"
               "rom B5BF SST39SF010 20000 0\n");
    b.image("ati0.rom", imagebuild::ati_image(imagebuild::AtiImageSpec{}));
    RunResult r = b.run({"-d", "-c"});
    // Slots are numbered from 1 with 32 per bus, so bus 1 device 0 is 33 and the last one is 256,
    // where dev:0xF8 is device 31 shifted left by three. The raddr values go from 0 to 1, the ROM
    // BAR's enable bit, then to d0000001h, the frame buffer's former address with that bit set;
    // only then does the first byte read 55 instead of ff.
    const std::vector<std::string> lines = {
        "1 bus:0x0 dev:0x0 \n",
        "33 bus:0x1 dev:0x0 \n",
        "[Init] bus:0x1 dev:0x0 nasic:2\n",
        "RomType: Parallel par/ser:1\n",
        "5159 FFFF 5159 asic_sf\n",
        "5159 FFFF 5159 asic\n",
        "[Parallel] bus:0x1 dev:0x0 asictype:0x1 na:0 nasic:2 match#:1\n",
        "256 bus:0x7 dev:0xF8 \n",
        "bus:0x1 dev:0x0 asictype:0x1 na:1 nasic:2 match#:0\n",
        "maddr:0xd0000000 raddr:         0\n",
        "maddr:0xd0000000 raddr:       0x1 crom:          0 *crom:ff\n",
        "maddr:0x80000000 raddr:0xd0000001 crom: 0xd0000000 *crom:55\n",
        "55 aa 40 cb ff ff ff ff ff ff ff ff ff ff ff ff ff ff ff ff ff \n",
        "\nROM Check Sum (fill unused with ffh) = ",
    };
    // Searching from the end of the previous match enforces the order while allowing other lines
    // in between. A missing line leaves the position where it was, so the lines after it are still
    // checked.
    std::size_t at = 0;
    for (const std::string& l : lines) {
        std::size_t found = r.out.find(l, at);
        EXPECT_NE(found, std::string::npos) << "missing or out of order: " << l << r.out;
        if (found != std::string::npos) at = found + l.size();
    }
    // One line per slot scanned: buses 0-7, 32 devices each.
    EXPECT_EQ(r.out.find("257 bus:"), std::string::npos);
}

// A VGA BIOS nobody here wrote: the ATI one of Debian's seabios package.
TEST(AtiReadRealRom, SeabiosVgaBiosIsSavedAndShown) {
    const fs::path path = "/usr/share/seabios/vgabios-ati.bin";
    if (!fs::exists(path)) GTEST_SKIP() << path << " is missing (scripts/setup installs seabios)";
    const std::string rom = read_file(path);
    // This and the signature check come before the header is indexed, so an unexpected file stops
    // the test with a clear reason.
    ASSERT_GE(rom.size(), 0x400u);
    ASSERT_EQ(rom.substr(0, 2), "\x55\xAA");
    // The third byte counts blocks of 512 bytes; it sets the size -s is expected to save.
    const std::size_t len = static_cast<unsigned char>(rom[2]) * 512u;
    // Its PCI data structure names the board it is for.
    const std::size_t pcir = rom.find("PCIR");
    ASSERT_NE(pcir, std::string::npos);
    // The device id is stored low byte first at offset 6 of the PCI data structure, after the four
    // signature bytes and the vendor id. The casts to unsigned char prevent sign extension of
    // bytes from 80h up.
    const auto device = static_cast<std::uint16_t>(static_cast<unsigned char>(rom[pcir + 6]) |
                                                   static_cast<unsigned char>(rom[pcir + 7]) << 8);
    ASSERT_EQ(device, 0x5159) << "a board of a configured family carries it";
    StateBox b(read_board(device, 4, "sst39sf010"));
    write_file(b.dir.path / "ati0.rom", rom);

    RunResult r = b.run({"-s", "out.rom"});
    EXPECT_EQ(r.out, kAti + save_lines("out.rom", len, fill_checksum(rom, len)));
    EXPECT_EQ(b.file("out.rom"), rom.substr(0, len));
    EXPECT_EQ(r.status, 0);
    b.expect_restored("01:00.0", false);

    r = b.run({"-c"});
    EXPECT_EQ(r.out, kAti + checksum_line(fill_checksum(rom, len)));

    // No maker tag; its PCIR lies past the first 1 KB, so the board is not recognised; the
    // sign-on area holds no text and no part number.
    ASSERT_GT(pcir, 0x3FFu);
    ASSERT_EQ(rom.find("$HX"), std::string::npos);
    ASSERT_EQ(rom[0x80], '\0');
    r = b.run({"-v"});
    // The NUL at 80h leaves the sign-on message empty, so the output ends right after its label.
    EXPECT_EQ(r.out, kAti +
                         "VGA card Model name: UNKNOWN\n\nBIOS version: UNKNOWN\n"
                         "\nSign on message: ");
    b.expect_restored("01:00.0", false);
}

}  // namespace
