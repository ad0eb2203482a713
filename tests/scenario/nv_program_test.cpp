// The NV program command as a user meets it on the simulated PC: -p and -u onto boards with each
// family of EEPROM, bundle files, two adapters, every failure row from a machine file, and a power
// cut in the middle of an erase or a write followed by a second run.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "harness.h"
#include "imagebuild/image.h"
#include "imagebuild/nv.h"

namespace fs = std::filesystem;
using scenario::each_line;
using scenario::kNoMatch;
using scenario::kNvAccessError;
using scenario::kNvMapped;
using scenario::kNvNoMiscompares;
using scenario::kNvUpdated;
using scenario::kNvUpdateFailed;
using scenario::kPromRefused;
using scenario::read_file;
using scenario::run_sim;
using scenario::TempDir;
using scenario::write_file;

namespace {

const std::string kChip = "Chip name=NV43(GeForce 6600), VendorID=0x10DE, DeviceID=0x141\n";
const std::string kWriteWarning =
    "\nThe screen will go *BLANK* for several seconds during EEPROM write.\n";
const std::string kEraseDone =
    "\nThe screen will go *BLANK* for about 10 seconds during software EEPROM erase\n"
    ".........."
    "\nSoftware EEPROM erase finished.\n";
const std::string kNoErase = "Software EEPROM erase unnecessary.\n";
const std::string kSerialTimeout = "Exceeded maximum wait time to program a single page";

std::string to_string(const imagebuild::Bytes& b) {
    return std::string(b.begin(), b.end());
}

// The image on the board before the run: the same card, an older BIOS.
std::string old_image() {
    imagebuild::NvImageSpec s;
    s.bios_version = {0x11, 0x00, 0x16, 0x05};
    return to_string(imagebuild::nv_image(s));
}

std::string new_image(std::uint8_t card_no = 0) {
    imagebuild::NvImageSpec s;
    s.maker.card_no = card_no;
    return to_string(imagebuild::nv_image(s));
}

// An NV board on bus 2 (registers at F0000000h) or 3 (F4000000h, clear of the first board's
// 32 MiB window).
std::string board(unsigned bus, const std::string& part, const std::string& image,
                  const std::string& device_extra = "", const std::string& eeprom_extra = "") {
    return "[[device]]\ntype = \"nv\"\nbus = " + std::to_string(bus) +
           "\ndevice = 0\ndevice_id = 0x0141\nlink = \"pcie\"\ncommand = 0x0003\n"
           "bars = { regs = 0xf" +
           std::to_string(4 * (bus - 2)) + "000000 }\n" + device_extra +
           "[device.eeprom]\npart = \"" + part + "\"\nimage = \"" + image + "\"\n" + eeprom_extra;
}

struct FlashBench {
    TempDir dir;
    explicit FlashBench(const std::string& machine, const std::string& eeprom = old_image(),
                        const std::string& eeprom1 = "") {
        write_file(dir.path / "m.toml", machine);
        if (!eeprom.empty()) write_file(dir.path / "nv0.rom", eeprom);
        if (!eeprom1.empty()) write_file(dir.path / "nv1.rom", eeprom1);
    }
    scenario::RunResult run(std::vector<std::string> words, std::vector<std::string> opts = {},
                            const std::string& keys = "", bool piped = false) {
        std::vector<std::string> a = {"--machine", "m.toml", "--state-out", "state.toml"};
        a.insert(a.end(), opts.begin(), opts.end());
        a.push_back("--");
        a.insert(a.end(), words.begin(), words.end());
        return run_sim(a, keys, dir.path, 0, piped);
    }
    std::string file(const std::string& name) const { return read_file(dir.path / name); }
    bool has(const std::string& name) const { return fs::exists(dir.path / name); }
    void put(const std::string& name, const std::string& data) const {
        write_file(dir.path / name, data);
    }
    std::string state() const { return file("state.toml"); }
};

// Tone lengths of the speaker log, in ms, in order.
std::vector<unsigned> tone_lengths(const std::string& state) {
    std::vector<unsigned> t;
    for (const scenario::Tone& tone : scenario::speaker_tones(state)) {
        EXPECT_EQ(tone.hz, 4000u);
        t.push_back(static_cast<unsigned>(tone.ms));
    }
    return t;
}

std::vector<unsigned> with(std::vector<unsigned> a, const std::vector<unsigned>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
const std::vector<unsigned> kErrorBeeps2 = {10, 10};
const std::vector<unsigned> kErrorBeeps3 = {10, 10, 10};
const std::vector<unsigned> kEraseTones = {60, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5};

std::uint64_t state_value(const std::string& state, const std::string& key) {
    std::size_t at = state.find(key + " = ");
    if (at == std::string::npos) return 0;
    return std::stoull(state.substr(at + key.size() + 3));
}

// What one adapter's write sequence prints up to the version line, for a 32 KiB image.
std::string written(const std::string& codes, const std::string& erase,
                    const std::string& before_marks, const std::string& marks,
                    const std::string& rom_size = "32768") {
    return "Opened a.rom successfully.\nChecking for supported EEPROM...\n" + codes +
           "ROM file and chip PCI Vendor, Device IDs match.\n" + erase +
           "Writing Flash with file a.rom.\n" + before_marks + marks + "\n" + kNvUpdated +
           "Comparing entire ROM.\nROM size = " + rom_size + " bytes\nCompared EEPROM with a.rom " +
           kNvNoMiscompares + "Getting ROM version and checksum.\nROM size = " + rom_size +
           " bytes\nEEPROM BIOS version is :  5.17.00.26\n";
}

TEST(NvProgram, EachFamilyProgramsByItsMethodAndVerifies) {
    const std::string marks16(16, '.');
    struct Case {
        const char* part;
        std::string codes;
        std::string erase;
        std::string before_marks;
        std::string marks;
        std::vector<unsigned> tones;
    } cases[] = {
        {"sst29ee010",
         "EEPROM man.ID,devcode (BF,07) : SST 5.0V-only 29EE010 Page Mode EEPROM\n",
         kNoErase,
         kWriteWarning + kWriteWarning,
         marks16,
         {60, 60, 10}},
        {"at29c512",
         "EEPROM man.ID,devcode (1F,5D) : Atmel 5.0,3.0,2.7V 29C512 Flash ROM\n",
         kNoErase,
         kWriteWarning + kWriteWarning,
         marks16,
         {60, 60, 10}},
        // The Winbond page part is erased first, then written page by page.
        {"w29c011a", "EEPROM man.ID,devcode (DA,C1) : WINBOND 5V W29C011A/W29EE011 Flash EEPROM\n",
         kEraseDone, kWriteWarning + kWriteWarning, marks16, with(kEraseTones, {60, 60, 10})},
        {"sst39vf512", "EEPROM man.ID,devcode (BF,D4) : SST 2.7-3.6V 39VF512 Flash EEPROM\n",
         kEraseDone, kWriteWarning, marks16, with(kEraseTones, {60, 10})},
        {"am29lv010", "EEPROM man.ID,devcode (01,6E) : AMD 2.7V-only 29LV010 Page Mode EEPROM\n",
         kEraseDone, kWriteWarning, marks16, with(kEraseTones, {60, 10})},
        // Auto-increment: the first byte does not count towards the marks.
        {"sst25vf512",
         "EEPROM man.ID,devcode (BF,48) : SST 2.7-3.6V 25VF512 Flash EEPROM\n",
         "",
         kWriteWarning,
         std::string(15, '.'),
         {60, 10}},
        // The status stream's 1000 reads end before the 70 ms chip erase does; the fixed 100 ms
        // after them lets it finish before the first byte.
        {"sst45lf010",
         "EEPROM man.ID,devcode (BF,42) : SST 2.7-3.6V 45LF010 Flash EEPROM\n",
         "",
         kWriteWarning + kSerialTimeout,
         marks16,
         {60, 10}},
        {"at25f512",
         "EEPROM man.ID,devcode (1F,40) : Atmel S2.7-3.6V AT25F512 Flash EEPROM\n",
         "",
         kWriteWarning,
         marks16,
         {60, 10}},
        {"at25f1024",
         "EEPROM man.ID,devcode (1F,60) : Atmel S2.7-3.6V AT25F1024 Flash EEPROM\n",
         "",
         kWriteWarning,
         marks16,
         {60, 10}},
        {"m25p05",
         "EEPROM man.ID,devcode (20,05) : ST M25P05 Flash EEPROM\n",
         "",
         kWriteWarning,
         marks16,
         {60, 10}},
        {"pm25lv512",
         "EEPROM man.ID,devcode (9D,7B) : PMC 3.3V Pm25LV512 Flash EEPROM\n",
         "",
         kWriteWarning,
         marks16,
         {60, 10}},
    };
    const std::string image = new_image();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.part);
        FlashBench b(board(2, c.part, "nv0.rom"));
        b.put("a.rom", image);
        auto r = b.run({"-p", "a.rom"});
        EXPECT_EQ(r.status, 0);
        const std::string head =
            kNvMapped + kChip + written(c.codes, c.erase, c.before_marks, c.marks);
        EXPECT_EQ(r.out.substr(0, head.size()), head);
        if (r.out.size() < head.size()) continue;
        EXPECT_EQ(r.out.find("EEPROM BIOS ~CRC32  is : ", head.size()), head.size()) << r.out;
        EXPECT_EQ(r.out.size(), head.size() + 35) << "the CRC line ends the output";
        std::string rom = b.file("nv0.rom");
        EXPECT_TRUE(rom.substr(0, image.size()) == image) << "the EEPROM holds the image";
        EXPECT_EQ(rom.find_first_not_of('\xff', image.size()), std::string::npos)
            << "the rest of the part is erased or untouched FFh";
        EXPECT_EQ(tone_lengths(b.state()), c.tones);
    }
}

TEST(NvProgram, UncheckedAndBundleSlotsByCardNumber) {
    const std::string card3 = new_image(3);
    const std::string card5 = new_image(5);
    // An image of card 5 that carries a second tag, of card 3, behind its first; and a short
    // image without tag.
    std::string two_tags = card5 + std::string(0x1000, '\xff');
    two_tags.replace(0x8200, 3, "$HX");
    two_tags[0x8200 + 14] = 3;
    imagebuild::NvImageSpec untagged;
    untagged.tag = false;
    untagged.size = 0x1000;
    const std::string short_untagged = to_string(imagebuild::nv_image(untagged));
    const std::string mismatch = kNoMatch;
    struct Case {
        const char* what;
        std::vector<std::string> words;
        std::string file;
        std::string eeprom_after;  // empty: unchanged
        std::vector<std::string> texts;
        std::size_t mismatches;
    } cases[] = {
        {"plain image of another card", {"-p", "a.rom"}, card5, "", {"\n" + kNvUpdateFailed}, 1},
        {"-u takes it", {"-u", "a.rom"}, card5, card5, {kNvNoMiscompares}, 0},
        {"bundle: the first fitting slot",
         {"-p", "a.rom"},
         to_string(imagebuild::bundle(
             {{}, {card5.begin(), card5.end()}, {}, {card3.begin(), card3.end()}})),
         card3,
         {"\nThe current BIOS version is the newest.\n", kNvNoMiscompares},
         1},
        // The compare ends where the next image of the bundle begins.
        {"bundle: a fitting slot before others verifies",
         {"-p", "a.rom"},
         to_string(
             imagebuild::bundle({{card3.begin(), card3.end()}, {card5.begin(), card5.end()}})),
         card3,
         {"\nThe current BIOS version is the newest.\n", kNvNoMiscompares},
         0},
        {"bundle under -u: the first non-empty slot",
         {"-u", "a.rom"},
         to_string(
             imagebuild::bundle({{}, {card5.begin(), card5.end()}, {card3.begin(), card3.end()}})),
         card5,
         {"\nThe current BIOS version is the newest.\n", kNvNoMiscompares},
         0},
        {"bundle without a fitting slot stops before the erase",
         {"-p", "a.rom"},
         to_string(
             imagebuild::bundle({{card5.begin(), card5.end()}, {card5.begin(), card5.end()}})),
         "",
         {"\n" + kNvUpdateFailed},
         3},
        // The short slot is read over what the slot before left in the buffer: none of that
        // may count as its tag.
        {"a short slot takes no card number from the slot before",
         {"-p", "a.rom"},
         to_string(imagebuild::bundle(
             {{two_tags.begin(), two_tags.end()}, {short_untagged.begin(), short_untagged.end()}})),
         "",
         {"\n" + kNvUpdateFailed},
         3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The card carries card number 3 and an older BIOS; the file's images cards 3 and 5.
        imagebuild::NvImageSpec s;
        s.maker.card_no = 3;
        s.bios_version = {0x11, 0x00, 0x16, 0x05};
        std::string before = to_string(imagebuild::nv_image(s));
        // A byte part: an erase would show at once in the EEPROM.
        FlashBench b(board(2, "sst39vf512", "nv0.rom"), before);
        b.put("a.rom", c.file);
        auto r = b.run(c.words);
        for (const auto& t : c.texts) EXPECT_NE(r.out.find(t), std::string::npos) << t << r.out;
        std::size_t n = 0;
        for (std::size_t at = r.out.find(mismatch); at != std::string::npos;
             at = r.out.find(mismatch, at + 1))
            ++n;
        EXPECT_EQ(n, c.mismatches) << r.out;
        std::string rom = b.file("nv0.rom");
        if (c.eeprom_after.empty()) {
            EXPECT_TRUE(rom.substr(0, before.size()) == before) << "nothing erased or written";
            EXPECT_EQ(r.out.find("erase"), std::string::npos);
            EXPECT_EQ(tone_lengths(b.state()), kErrorBeeps2);
        } else {
            EXPECT_TRUE(rom.substr(0, c.eeprom_after.size()) == c.eeprom_after) << "written";
            EXPECT_EQ(tone_lengths(b.state()).back(), 10u);
        }
    }
}

TEST(NvProgram, TwoAdaptersOneAfterTheOther) {
    // A 4 KiB image: the trace of two whole serial writes of 32 KiB fills most of a gigabyte.
    imagebuild::NvImageSpec short_spec;
    short_spec.length_blocks = 8;
    const std::string image = to_string(imagebuild::nv_image(short_spec));
    FlashBench b(board(2, "sst25vf512", "nv0.rom") + board(3, "m25p05", "nv1.rom"), old_image(),
                 old_image());
    b.put("a.rom", image);
    auto r = b.run({"-p", "a.rom"}, {"--trace", "trace.txt"});
    const std::string first =
        written("EEPROM man.ID,devcode (BF,48) : SST 2.7-3.6V 25VF512 Flash EEPROM\n", "",
                kWriteWarning, std::string(1, '.'), "4096");
    const std::string second = written("EEPROM man.ID,devcode (20,05) : ST M25P05 Flash EEPROM\n",
                                       "", kWriteWarning, std::string(2, '.'), "4096");
    std::size_t at = r.out.find(first);
    ASSERT_NE(at, std::string::npos) << r.out;
    std::size_t mapped2 = r.out.find("NV PCI base address: 0xf4000000.\n", at);
    ASSERT_NE(mapped2, std::string::npos) << "the second is mapped after the first is shown";
    EXPECT_NE(r.out.find(second, mapped2), std::string::npos) << r.out;
    EXPECT_TRUE(b.file("nv0.rom").substr(0, image.size()) == image);
    EXPECT_TRUE(b.file("nv1.rom").substr(0, image.size()) == image);
    // One success beep at the very end.
    EXPECT_EQ(tone_lengths(b.state()), (std::vector<unsigned>{60, 60, 10}));

    // The first adapter's host clock is back before the second adapter is touched.
    std::size_t line = 0, restore = 0, restores = 0, touch2 = 0;  // line numbers from 1
    each_line(b.dir.path / "trace.txt", [&](const std::string& l) {
        ++line;
        if (l.find("mem-wr f000c040 32 30000000") != std::string::npos && restores++ == 0)
            restore = line;
        if (touch2 == 0 && l.find("mem-rd f4") != std::string::npos) touch2 = line;
        return true;
    });
    ASSERT_NE(restore, 0u);
    ASSERT_NE(touch2, 0u);
    EXPECT_LT(restore, touch2);
    EXPECT_EQ(restores, 1u);
    std::string state = b.state();
    std::size_t regs2 = state.find("address = \"03:00.0\"");
    ASSERT_NE(regs2, std::string::npos);
    EXPECT_NE(state.find("\"0xC040\" = 0x30000000"), std::string::npos);
    EXPECT_NE(state.find("\"0xC040\" = 0x30000000", regs2), std::string::npos);
}

// The image is read twice from chosen positions (the header, then the image for the write and
// the compare): a FIFO, a directory, a device or a pipe is refused as a file that cannot be
// opened, by -p and -u, before the EEPROM is touched. Through a pipe the write would start 36
// bytes into the image.
TEST(NvProgram, FilesThatCannotBeReadBackAreRefused) {
    using scenario::Unreadable;
    for (Unreadable k :
         {Unreadable::kFifo, Unreadable::kDirectory, Unreadable::kDevice, Unreadable::kPipe}) {
        for (const char* command : {"-p", "-u"}) {
            const std::string name = scenario::name_of(k);
            SCOPED_TRACE(name + " " + command);
            FlashBench b(board(2, "sst25vf512", "nv0.rom"));
            const std::string before = b.file("nv0.rom");
            ASSERT_TRUE(scenario::make_unreadable(k, b.dir.path));
            const bool piped = k == Unreadable::kPipe;
            scenario::RunResult r =
                b.run({command, name}, {}, piped ? new_image() + "y" : "y", piped);
            EXPECT_EQ(r.out, kNvMapped + kChip + "Cannot open file: " + name + ".\n");
            EXPECT_EQ(r.status, 0);
            EXPECT_TRUE(tone_lengths(b.state()).empty());
            // The simulator extends a short image file with the part's erased cells.
            const std::string after = b.file("nv0.rom");
            EXPECT_TRUE(after.substr(0, before.size()) == before) << "the EEPROM was touched";
            EXPECT_EQ(after.find_first_not_of('\xFF', before.size()), std::string::npos);
        }
    }
}

TEST(NvProgram, FailureRowsFromMachineFiles) {
    const std::string image = new_image();
    imagebuild::NvImageSpec bare;
    bare.control = imagebuild::NvControl::kNone;
    const std::string no_control = to_string(imagebuild::nv_image(bare));
    imagebuild::NvImageSpec other_id;
    other_id.device_id = 0x0040;
    const std::string other = to_string(imagebuild::nv_image(other_id));
    std::string zero_length = image;
    zero_length[2] = 0;
    // A part that never gets ready waits out the whole poll bound on every page: four pages show
    // it as well as the 128 of a full image.
    imagebuild::NvImageSpec short_spec;
    short_spec.length_blocks = 2;
    const std::string short_image = to_string(imagebuild::nv_image(short_spec));
    const std::string spi_unknown =
        "replies = { 0x15 = [0x12, 0x34], 0xab = [0x12, 0x34], 0x90 = [0x12, 0x34] }\n";
    struct Case {
        const char* what;
        std::string machine;
        std::string file;
        std::string keys;
        std::vector<std::string> texts;  // in this order
        std::vector<unsigned> tones;
        bool eeprom_changed;
    } cases[] = {
        {"register window refused",
         board(2, "sst25vf512", "nv0.rom", "refuse_map = [\"regs\"]\n"),
         image,
         "",
         {},
         kErrorBeeps3,
         false},
        {"PROM pins stay closed",
         board(2, "sst25vf512", "nv0.rom", "prom_enable_fails = true\n"),
         image,
         "",
         {kPromRefused, kNvAccessError},
         kErrorBeeps2,
         false},
        {"unknown part",
         board(2, "spi-custom", "nv0.rom", "", "size = 65536\n" + spi_unknown),
         image,
         "",
         {"ERROR: Supported EEPROM not found.\n"},
         kErrorBeeps2,
         false},
        {"empty file",
         board(2, "sst25vf512", "nv0.rom"),
         "",
         "",
         {"ERROR! Error reading file into buffer.\n"},
         {},
         false},
        {"PCI ids refused",
         board(2, "sst25vf512", "nv0.rom"),
         other,
         "n",
         {"doesn't match\n", "Continue anyway? [y|n]n\n"},
         {},
         false},
        {"PCI ids accepted",
         board(2, "sst25vf512", "nv0.rom"),
         other,
         "y",
         {"Continue anyway? [y|n]y\n", kNvNoMiscompares},
         {60, 10},
         true},
        {"page never reads back",
         board(2, "sst29ee010", "nv0.rom", "", "faults = { never_ready = true }\n"),
         image,
         "",
         {"\nError: Exceeded Max wait time to program a single page: 195 msec\n",
          "ERROR! 128 byte Sector programming failed ... Aborting.\n",
          "Error: Programming cycle had an error ... Aborting.\n", "\n" + kNvUpdateFailed},
         with({60, 60}, kErrorBeeps2),
         false},
        {"page reads back wrong",
         board(2, "sst29ee010", "nv0.rom", "",
               "faults = { stuck_bits = [{ offset = 0x180, mask = 0x01 }] }\n"),
         image,
         "",
         {"\nError: Miscompare in 128 byte page-mode programming.\n",
          "ERROR! 128 byte Sector programming failed ... Aborting.\n",
          "Error: Programming cycle had an error ... Aborting.\n", "\n" + kNvUpdateFailed},
         with({60, 60}, kErrorBeeps2),
         true},
        {"byte never reads back",
         board(2, "sst39vf512", "nv0.rom", "",
               "faults = { stuck_bits = [{ offset = 0x180, mask = 0x01 }] }\n"),
         image,
         "",
         {"failure at 0x0180, expected 0x50, got 0x51\n",
          "ERROR! Byte programming failed ... Aborting.\n",
          "Error: Programming cycle had an error ... Aborting.\n", "\n" + kNvUpdateFailed},
         with(with(kEraseTones, {60}), kErrorBeeps2),
         true},
        {"serial page wrong after three attempts",
         board(2, "m25p05", "nv0.rom", "",
               "faults = { stuck_bits = [{ offset = 0x180, mask = 0x01 }] }\n"),
         image,
         "",
         {"Mismatch in byte page-mode programming", "\n" + kNvUpdated,
          "Error: EEPROM miscompared with file\n", "Error: Miscompare at offset 384\n"},
         with({60}, kErrorBeeps2),
         true},
        {"serial part stays busy",
         board(2, "m25p05", "nv0.rom", "", "faults = { never_ready = true }\n"),
         short_image,
         "",
         {kSerialTimeout, "\n" + kNvUpdated, "Error: Miscompare at offset 0\n"},
         with({60}, kErrorBeeps2),
         true},
        // The erase is not polled: a part still busy with it takes no byte.
        {"parallel erase that never completes",
         board(2, "sst39vf512", "nv0.rom", "", "faults = { never_ready = true }\n"),
         image,
         "",
         {"Software EEPROM erase finished.\n", "failure at 0x0000, expected 0x55, got 0x",
          "ERROR! Byte programming failed ... Aborting.\n",
          "Error: Programming cycle had an error ... Aborting.\n", "\n" + kNvUpdateFailed},
         with(with(kEraseTones, {60}), kErrorBeeps2),
         true},
        // Programming only clears bits: over the old image the pages do not verify.
        {"serial erase that leaves the cells",
         board(2, "at25f512", "nv0.rom", "", "faults = { erase_fails = true }\n"),
         image,
         "",
         {"Mismatch in byte page-mode programming", "\n" + kNvUpdated,
          "Error: EEPROM miscompared with file\n", "Error: Miscompare at offset "},
         with({60}, kErrorBeeps2),
         true},
        {"image too short for the compare",
         board(2, "sst25vf512", "nv0.rom"),
         zero_length,
         "",
         {"Error: found zero ROM size.\n", "Error: Getting ROM size.\n",
          "ERROR: Comparing EEPROM with file.\n"},
         with({60}, kErrorBeeps2),
         true},
        {"no version to show",
         board(2, "sst25vf512", "nv0.rom"),
         no_control,
         "",
         {kNvNoMiscompares, "Getting ROM version and checksum.\n",
          "Error: Did not find EEPROM BIOS Control Block start signature.\n"},
         with({60}, kErrorBeeps2),
         true},
        {"second adapter cannot be mapped",
         board(2, "sst25vf512", "nv0.rom") +
             board(3, "sst25vf512", "nv1.rom", "refuse_map = [\"regs\"]\n"),
         image,
         "",
         {kNvNoMiscompares, "Getting ROM version and checksum.\n"},
         with({60}, kErrorBeeps3),
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FlashBench b(c.machine, old_image(), old_image());
        b.put("a.rom", c.file);
        auto r = b.run({"-p", "a.rom"}, {}, c.keys);
        EXPECT_EQ(r.status, 0) << "the NV engine's result is not the exit status";
        std::size_t at = 0;
        for (const auto& t : c.texts) {
            std::size_t f = r.out.find(t, at);
            EXPECT_NE(f, std::string::npos) << "'" << t << "' in\n" << r.out;
            if (f != std::string::npos) at = f + t.size();
        }
        EXPECT_EQ(r.out.find(kNvUpdateFailed, at), std::string::npos);
        EXPECT_EQ(tone_lengths(b.state()), c.tones);
        EXPECT_EQ(b.file("nv0.rom").substr(0, 32768) != old_image(), c.eeprom_changed);
    }
}

// With -ps the NV path leaves its result in errorid.tmp for a script, as the ATI path does: PASS
// when the command ran to its end, 0FL01 when it failed, nothing when no command ran. The switch
// is taken out before the NV engine reads its command line, wherever it stands, so everything the
// run prints is the same as without it, and so is the exit status (0, whatever the result).
TEST(NvProgram, ResultForScriptsWithPs) {
    // 4 KiB images: each case runs three times, and what -ps changes does not grow with the image.
    auto image = [](std::uint8_t card_no = 0) {
        imagebuild::NvImageSpec s;
        s.length_blocks = 8;
        s.maker.card_no = card_no;
        return to_string(imagebuild::nv_image(s));
    };
    const std::string stuck = "faults = { stuck_bits = [{ offset = 0x180, mask = 0x01 }] }\n";
    struct Case {
        const char* what;
        std::string machine;
        std::string file;  // a.rom, and s (the file "-p s" names)
        std::vector<std::string> words;
        std::string shown;   // a line the run prints
        const char* result;  // errorid.tmp with -ps; nullptr: none written
    } cases[] = {
        {"verified update",
         board(2, "sst25vf512", "nv0.rom"),
         image(),
         {"-p", "a.rom"},
         kNvNoMiscompares,
         "PASS\n"},
        {"unchecked update",
         board(2, "sst25vf512", "nv0.rom"),
         image(3),
         {"-u", "a.rom"},
         kNvNoMiscompares,
         "PASS\n"},
        {"card number mismatch",
         board(2, "sst25vf512", "nv0.rom"),
         image(3),
         {"-p", "a.rom"},
         "\n" + kNvUpdateFailed,
         "0FL01\n"},
        {"miscompare",
         board(2, "m25p05", "nv0.rom", "", stuck),
         image(),
         {"-p", "a.rom"},
         "Error: Miscompare at offset 384\n",
         "0FL01\n"},
        {"no such file",
         board(2, "sst25vf512", "nv0.rom"),
         "",
         {"-p", "none.rom"},
         "Cannot open file: none.rom.\n",
         "0FL01\n"},
        // Only the exact word is the switch: -p with the file "s" is still a program command.
        {"the file s",
         board(2, "sst25vf512", "nv0.rom"),
         image(),
         {"-p", "s"},
         "Compared EEPROM with s successfully",
         "PASS\n"},
        {"save",
         board(2, "sst25vf512", "nv0.rom"),
         "",
         {"-s", "out.rom"},
         "Successfully created out.rom.\n",
         "PASS\n"},
        {"version", board(2, "sst25vf512", "nv0.rom"), "", {"-v"}, "BIOS version: F3b\n", "PASS\n"},
        {"version, PROM closed",
         board(2, "sst25vf512", "nv0.rom", "prom_enable_fails = true\n"),
         "",
         {"-v"},
         kNvAccessError,
         "0FL01\n"},
        {"usage", board(2, "sst25vf512", "nv0.rom"), "", {"-?"}, "Example of use: ", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FlashBench plain(c.machine);
        plain.put("a.rom", c.file);
        plain.put("s", c.file);
        const auto want = plain.run(c.words);
        EXPECT_EQ(want.status, 0);
        EXPECT_NE(want.out.find(c.shown), std::string::npos) << want.out;
        EXPECT_FALSE(plain.has("errorid.tmp"));
        for (bool first : {true, false}) {
            SCOPED_TRACE(first ? "-ps first" : "-ps last");
            FlashBench b(c.machine);
            b.put("a.rom", c.file);
            b.put("s", c.file);
            std::vector<std::string> words = c.words;
            words.insert(first ? words.begin() : words.end(), "-ps");
            const auto r = b.run(words);
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.out, want.out);
            EXPECT_EQ(r.err, want.err);
            if (c.result != nullptr)
                EXPECT_EQ(b.file("errorid.tmp"), c.result);
            else
                EXPECT_FALSE(b.has("errorid.tmp"));
            EXPECT_EQ(b.file("nv0.rom"), plain.file("nv0.rom"));
        }
    }
}

// One ctest case per part and instant, so that they run side by side.
struct CutCase {
    const char* id;
    const char* part;
    double at;  // share of a whole run's virtual time
};
const CutCase kCutCases[] = {
    {"ParallelInEraseWait", "sst39vf512", 0.5},  // inside the fixed erase wait
    {"ParallelInBytes", "sst39vf512", 0.98},     // while the bytes are programmed
    {"PageBetweenPages", "sst29ee010", 0.9},     // between page writes
    {"W29c011a", "w29c011a", 0.97},
    {"Sst25vf512", "sst25vf512", 0.6},
    {"Sst45lf010InChipErase", "sst45lf010", 0.02},  // during the chip erase
    {"Sst45lf010", "sst45lf010", 0.5},
    {"M25p05", "m25p05", 0.5},
};
void PrintTo(const CutCase& c, std::ostream* os) {
    *os << c.part << " at " << c.at;
}
class NvPowerCut : public testing::TestWithParam<CutCase> {};

TEST_P(NvPowerCut, APowerCutIsMendedByTheNextRun) {
    const std::string image = new_image();
    const CutCase& c = GetParam();
    FlashBench whole(board(2, c.part, "nv0.rom"));
    whole.put("a.rom", image);
    whole.run({"-p", "a.rom"});
    const std::uint64_t total = state_value(whole.state(), "virtual_time_ns");
    ASSERT_GT(total, 0u);

    FlashBench b(board(2, c.part, "nv0.rom"));
    b.put("a.rom", image);
    const std::uint64_t cut_us =
        static_cast<std::uint64_t>(static_cast<double>(total) * c.at) / 1000;
    auto cut = b.run({"-p", "a.rom"}, {"--cut-at-us", std::to_string(cut_us)});
    EXPECT_EQ(cut.status, 125) << cut.err;
    EXPECT_FALSE(b.file("nv0.rom").substr(0, image.size()) == image) << "cut before the end";
    auto again = b.run({"-p", "a.rom"});
    EXPECT_NE(again.out.find("Compared EEPROM with a.rom " + kNvNoMiscompares), std::string::npos)
        << again.out;
    EXPECT_TRUE(b.file("nv0.rom").substr(0, image.size()) == image) << again.out;
}
INSTANTIATE_TEST_SUITE_P(NvProgram, NvPowerCut, testing::ValuesIn(kCutCases),
                         [](const testing::TestParamInfo<CutCase>& i) {
                             return std::string(i.param.id);
                         });

TEST(NvProgram, EveryNvPresetTakesANewImage) {
    struct Case {
        const char* preset;
        std::uint16_t device_id;
    } cases[] = {
        {"nv", 0x0141},       {"nv-parallel", 0x0040}, {"nv-page", 0x0141}, {"nv-45lf010", 0x0141},
        {"nv-at25f", 0x0141}, {"nv-m25p", 0x0141},     {"ati-nv", 0x0141},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.preset);
        TempDir dir;
        auto made =
            run_sim({"--preset", c.preset, "--machine", "m.toml", "--", "-?"}, "", dir.path);
        ASSERT_EQ(made.status, 0) << made.err;
        imagebuild::NvImageSpec s;
        s.device_id = c.device_id;
        s.bios_version = {0x40, 0x00, 0x18, 0x05};
        const std::string image = to_string(imagebuild::nv_image(s));
        write_file(dir.path / "new.rom", image);
        auto r =
            run_sim({"--machine", "m.toml", "--state-out", "state.toml", "--", "-p", "new.rom"}, "",
                    dir.path);
        EXPECT_NE(r.out.find("Compared EEPROM with new.rom " + kNvNoMiscompares +
                             "Getting ROM version and checksum.\nROM size = 32768 bytes\n"
                             "EEPROM BIOS version is :  5.18.00.40\n"),
                  std::string::npos)
            << r.out;
        EXPECT_TRUE(read_file(dir.path / "m-nv0.rom").substr(0, image.size()) == image);
        std::vector<unsigned> t = tone_lengths(read_file(dir.path / "state.toml"));
        ASSERT_FALSE(t.empty());
        EXPECT_EQ(t.back(), 10u) << "the success beep ends the run";
    }
}

}  // namespace
