// The serial flash of ATI boards as a user meets it on the simulated PC: every serial part
// programmed through the writer its identification picks and found in place by a second run, the
// listing's serial rows, the HDCP sizing, the drivers' failures from machine files, and a power
// cut in the middle of a serial write.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "box.h"
#include "harness.h"
#include "imagebuild/image.h"

namespace fs = std::filesystem;
using scenario::Box;
using scenario::each_line;
using scenario::kAlreadyProgrammed;
using scenario::kAti;
using scenario::kBytesVerified;
using scenario::kFlashType;
using scenario::kHeader;
using scenario::kNote;
using scenario::kSerial;
using scenario::pad;
using scenario::read_file;
using scenario::RunResult;
using scenario::TempDir;
using scenario::write_file;

namespace {

std::string serial_image(std::uint16_t device_id, std::size_t size = 0,
                         std::uint8_t blocks = 0x40) {
    imagebuild::AtiImageSpec s;
    s.device_id = device_id;
    s.part_text = "113-37001-202";
    s.maker.card_no = 1;
    s.length_blocks = blocks;
    s.size = size;
    s.sign_on = "\r\nHALVORN TEST VGA BIOS";
    const auto b = imagebuild::ati_image(s);
    return std::string(b.begin(), b.end());
}

// One ATI board on bus 1 with a serial part behind strap `strap`.
std::string serial_board(std::uint16_t device_id, int strap, const std::string& part,
                         const std::string& faults = "", const std::string& extra = "") {
    char b[768];
    std::snprintf(b, sizeof b,
                  "[[device]]\ntype = \"ati\"\nbus = 1\ndevice = 0\ndevice_id = 0x%04X\n"
                  "link = \"pcie\"\ncommand = 0x0003\nstrap = %d\n"
                  "bars = { fb = 0xd0000000, io = 0xc000, regs = 0xfe000000, rom = 0x0 }\n%s"
                  "[device.flash]\npart = \"%s\"\nimage = \"ati0.rom\"\nfaults = { %s }\n",
                  device_id, strap, extra.c_str(), part.c_str(), faults.c_str());
    return b;
}

// A board maker's hvburn.cfg that gives both HDCP controllers serial flash.
const char* const kHdcpSerialCfg =
    "asic_sf 5157 FFFF RV200-SF FFFF 0 0\n"
    "asic_sf 4C57 FFFF M7-SF FFFF 0 0\n"
    "rom B5BF SST39SF010 20000 0\n";

struct PartCase {
    const char* part;
    int strap;
    const char* type;    // the name the identification settles on
    std::size_t length;  // what the writer programs
    std::size_t part_size;
};

const PartCase kParts[] = {
    {"m25p05", 6, "ST M25P05", 0x10000, 0x10000},
    {"at25f512", 6, "AT25F512", 0x10000, 0x10000},       // 15h answers 1Fh: strap 9
    {"sst25vf512", 6, "SST 25VF512", 0x10000, 0x10000},  // ABh answers BF 48: strap 7
    {"pm25lv512", 6, "Pm25LV512", 0x10000, 0x10000},     // ABh answers 9D 7B: strap 10
    {"pm25lv010", 6, "Pm25LV010", 0x20000, 0x20000},     // 9D 7C: strap 15
    {"issi25", 6, "No ROM", 0x8000, 0x10000},  // 9D 7E: strap 13, ISSI writer, file length
};

TEST(AtiSerialProgram, EveryPartProgrammedThenFoundInPlace) {
    for (const PartCase& c : kParts) {
        SCOPED_TRACE(c.part);
        Box b(serial_board(0x5B60, c.strap, c.part));
        const std::string img = serial_image(0x5B60);
        ASSERT_EQ(img.size(), 0x8000u);
        b.put("bios.rom", img);
        RunResult r = b.run({"-p", "bios.rom"});
        char done[64];
        std::snprintf(done, sizeof done, "%d of %d bytes verified.\n", static_cast<int>(c.length),
                      static_cast<int>(c.length));
        EXPECT_EQ(r.out, kAti + kSerial + "BIOS DeviceID = 0x5B60 \nASIC DeviceID = 0x5B60\n" +
                             "Flash type = " + c.type + "\n" + done)
            << r.err;
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(b.file("ati0.rom") == pad(img, c.part_size));
        r = b.run({"-pm", "0", "bios.rom"});
        EXPECT_EQ(r.out, kAti + kSerial + "BIOS DeviceID = 0x5B60 \nASIC DeviceID = 0x5B60\n" +
                             kFlashType + c.type + "\n" + kAlreadyProgrammed);
        EXPECT_EQ(r.status, 2);
    }
}

std::string row(const char* type, const char* lock, const char* size) {
    char b[160];
    std::snprintf(b, sizeof b, "   0*   01 00 5B60 RV370             -    -   %-14s   -   %s  %s\n",
                  type, lock, size);
    return b;
}

// A recognisable content, so that a listing that disturbs the part shows.
std::string content(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 7 + (i >> 8));
    return s;
}

TEST(AtiSerialListing, EachPartByItsRepliesWithLockAndSize) {
    struct Case {
        const char* part;
        int strap;
        const char* faults;
        const char* type;
        const char* lock;
        const char* size;
    };
    const Case cases[] = {
        {"m25p05", 6, "", "ST M25P05", "yes", "0x10000"},
        {"m25p05", 11, "", "ST M25P05", "yes", "0x10000"},  // 11 is taken as 12
        {"at25f512", 6, "", "AT25F512", "yes", "0x10000"},  // 15h: 1Fh, strap 9
        {"sst25vf512", 5, "", "SST 25VF512", "yes", "0x10000"},
        {"pm25lv512", 6, "", "Pm25LV512", "yes", "0x10000"},
        {"pm25lv010", 6, "", "Pm25LV010", "yes", "0x20000"},
        {"issi25", 6, "", "No ROM", "yes", "0"},
        // A part whose write protection does not work takes the probe's complements.
        {"m25p05", 6, "takes_plain_stores = true", "ST M25P05", " no", "0x10000"},
        {"pm25lv512", 6, "takes_plain_stores = true", "Pm25LV512", " no", "0x10000"},
        {"issi25", 6, "takes_plain_stores = true", "No ROM", " no", "0"},
        // The strap, not the replies, picks the probe: with the latch reading set, the probe of
        // strap 5 sees the part write-enabled; that of strap 7 reads the other status layout.
        {"sst25vf512", 5, "wel_stuck = \"set\"", "SST 25VF512", " no", "0x10000"},
        {"sst25vf512", 7, "wel_stuck = \"set\"", "SST 25VF512", "yes", "0x10000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.part) + " " + c.faults);
        Box b(serial_board(0x5B60, c.strap, c.part, c.faults));
        const std::size_t size = std::string(c.part) == "pm25lv010" ? 0x20000 : 0x10000;
        const std::string before = content(size);
        b.put("ati0.rom", before);
        RunResult r = b.run({"-i"});
        EXPECT_EQ(r.out, kAti + kHeader + row(c.type, c.lock, c.size) + kNote);
        EXPECT_EQ(r.status, 0);
        // The lock probe puts back what it found, also on a part that took its stores.
        EXPECT_TRUE(b.file("ati0.rom") == before);
    }
}

// The lock probe of an HDCP board stops below the top 1 KiB: on a part that takes the probe's
// stores, the only ones that reach the keys are those that put them back after the erase.
TEST(AtiSerialListing, HdcpBoardsAreNeverProbedInTheirTopKilobyte) {
    // The put-back of the probed content polls every erase and page to its end; on a PC whose
    // tick count is slow to read it polls less, and the trace holds the same stores.
    Box b("[host]\nclock_read_us = 500\n" +
          serial_board(0x5157, 6, "m25p05", "takes_plain_stores = true"));
    b.put("hvburn.cfg", "asic_sf 5157 FFFF RV200-SF FFFF 0 0\nrom B5BF SST39SF010 20000 0\n");
    const std::string before = content(0x10000);
    b.put("ati0.rom", before);
    RunResult r = b.run({"-i"}, "", {"--trace", "t.txt"});
    EXPECT_EQ(r.status, 0) << r.out;
    // The ROM answers where the frame buffer was (its own BAR is unassigned).
    std::size_t stores = 0, foreign = 0;
    std::istringstream trace(b.file("t.txt"));
    for (std::string line; std::getline(trace, line);) {
        std::uint32_t phys = 0, bits = 0, v = 0;
        const std::size_t at = line.find(" mem-wr ");
        if (at == std::string::npos ||
            std::sscanf(line.c_str() + at, " mem-wr %x %u %x", &phys, &bits, &v) != 3)
            continue;
        const std::uint32_t off = phys - 0xd0000000u;
        if (off >= 0x20000 || bits != 8) continue;
        ++stores;
        const std::uint32_t cell = off & 0xFFFF;
        if (cell >= 0xFC00 && v != static_cast<std::uint8_t>(before[cell])) ++foreign;
    }
    EXPECT_GT(stores, 0xF000u) << "the probe's stores were not seen";
    EXPECT_EQ(foreign, 0u) << "stores of other bytes than the keys into the top 1 KiB";
    EXPECT_TRUE(b.file("ati0.rom") == before);
}

TEST(AtiSerialProgram, DriverFailuresFromMachineFiles) {
    struct Case {
        const char* part;
        const char* faults;
        const char* extra;
        const char* message;
    };
    const Case cases[] = {
        {"m25p05", "", "seprom_never_idle = true\n",
         "Error: timeout 1: poll idle after write enable\n"},
        {"sst25vf512", "protection_stuck = true", "",
         "Error: error: cannot disable block protection\n"},
        {"m25p05", "stuck_bits = [{ offset = 0x1234, mask = 0x01 }]", "",
         "Error: write error at 4660\n"},
        {"at25f512", "stuck_bits = [{ offset = 0x0202, mask = 0x80 }]", "",
         "Error: write error at 514\n"},
        {"pm25lv512", "erase_fails = true", "", "Error: data not erased\n"},
        {"issi25", "stuck_bits = [{ offset = 0x0300, mask = 0x10 }]", "",
         "Error: write error at 768\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.part) + " " + c.faults + c.extra);
        Box b(serial_board(0x5B60, 6, c.part, c.faults, c.extra));
        if (std::string(c.faults).find("erase_fails") != std::string::npos)
            b.put("ati0.rom", content(0x10000));
        std::string img = serial_image(0x5B60);
        img[0x1234] = '\x00';
        img[0x0202] = '\x00';
        img[0x0300] = '\x00';
        b.put("bios.rom", img);
        RunResult r = b.run({"-f", "-p", "bios.rom"});
        EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find(kBytesVerified), std::string::npos) << r.out;
    }
}

// HDCP controllers keep the top 1 KiB of the part: never part of the image, kept across the
// erase of the whole part.
TEST(AtiSerialProgram, HdcpBoardsKeepTheirTopKilobyte) {
    struct Case {
        std::uint16_t did;
        const char* part;
        std::size_t size;
        int length;
    };
    const Case cases[] = {{0x5157, "m25p05", 0x10000, 0xFC00},
                          {0x4C57, "pm25lv010", 0x20000, 0x1FC00},
                          {0x5157, "sst25vf512", 0x10000, 0xFC00}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.part);
        Box b(serial_board(c.did, 6, c.part));
        b.put("hvburn.cfg", kHdcpSerialCfg);
        const std::string old = content(c.size);
        b.put("ati0.rom", old);
        const std::string img = serial_image(c.did);
        b.put("bios.rom", img);
        RunResult r = b.run({"-p", "bios.rom"});
        char done[96];
        std::snprintf(done, sizeof done, "%d of %d bytes verified (top 1k HDCP ROM area skipped)\n",
                      c.length, c.length);
        EXPECT_NE(r.out.find(done), std::string::npos) << r.out;
        EXPECT_EQ(r.status, 0);
        const std::string now = b.file("ati0.rom");
        EXPECT_TRUE(now.substr(0, c.length) == pad(img, c.length));
        EXPECT_TRUE(now.substr(c.length) == old.substr(c.length)) << "HDCP area lost";

        // An image reaching into the HDCP area is refused, also with -f, and nothing is written.
        b.put("big.rom", serial_image(c.did, c.size, c.size == 0x10000 ? 0x80 : 0xFF));
        for (const char* f : {"-nw", "-f"}) {
            r = b.run({f, "-p", "big.rom"});
            EXPECT_NE(r.out.find("File too large, can't write to HDCP area!\n"), std::string::npos)
                << r.out;
            EXPECT_TRUE(b.file("ati0.rom") == now);
        }
        // An image exactly as long as the area below the keys fills it.
        const std::string full = serial_image(c.did, 0, static_cast<std::uint8_t>(c.length / 512));
        b.put("full.rom", full);
        r = b.run({"-p", "full.rom"});
        EXPECT_NE(r.out.find(done), std::string::npos) << r.out;
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(b.file("ati0.rom") == full + old.substr(c.length));
    }
}

TEST(AtiSerialProgram, APowerCutIsMendedByTheNextRun) {
    for (const char* part : {"m25p05", "sst25vf512"}) {
        for (const char* cut : {"3000", "60000"}) {
            SCOPED_TRACE(std::string(part) + " after " + cut);
            Box b(serial_board(0x5B60, 6, part));
            const std::string img = serial_image(0x5B60);
            b.put("bios.rom", img);
            RunResult r = b.run({"-p", "bios.rom"}, "", {"--cut-after-writes", cut});
            ASSERT_EQ(r.status, 125) << r.err;
            EXPECT_TRUE(b.file("ati0.rom") != pad(img, 0x10000));
            r = b.run({"-p", "bios.rom"});
            EXPECT_EQ(r.status, 0) << r.out;
            EXPECT_TRUE(b.file("ati0.rom") == pad(img, 0x10000));
        }
    }
}

}  // namespace

namespace {

// The bus write of the trace that selects the first 256-byte page program, counted as the
// simulator counts writes for a power cut (port outputs, configuration and memory writes).
std::uint64_t first_page_write(const std::filesystem::path& trace) {
    std::uint64_t writes = 0, page = 0;
    each_line(trace, [&](const std::string& line) {
        if (line.find(" mem-wr ") == std::string::npos &&
            line.find(" cfg-wr ") == std::string::npos && line.find(" out ") == std::string::npos)
            return true;
        ++writes;
        if (line.find(" mem-wr ") != std::string::npos &&
            line.find("09ff0200") != std::string::npos)
            page = writes;
        return page == 0;
    });
    return page;
}

// A power cut while the controller collects a page: the part has none of it, and the state file
// of the cut shows the instruction, the bytes collected so far and the page's address.
TEST(AtiSerialProgram, APowerCutMidPageShowsInTheStateFile) {
    Box b(serial_board(0x5B60, 6, "issi25"));
    b.put("bios.rom", serial_image(0x5B60));
    RunResult r = b.run({"-p", "bios.rom"}, "", {"--trace", "t.txt", "--cut-after-writes", "1500"});
    ASSERT_EQ(r.status, 125) << r.err;
    const std::uint64_t page = first_page_write(b.dir.path / "t.txt");
    ASSERT_GT(page, 0u);
    b.put("ati0.rom", std::string(0x10000, '\xFF'));  // the traced run went past the page
    r = b.run({"-p", "bios.rom"}, "",
              {"--cut-state-out", "st.toml", "--cut-after-writes", std::to_string(page + 100)});
    ASSERT_EQ(r.status, 125) << r.err;
    const std::string st = b.file("st.toml");
    const std::string seprom = st.substr(std::min(st.find("[function.seprom]"), st.size()));
    for (const char* line : {"instruction = 0x09FF0200\n", "page_bytes = 100\n",
                             "page_size = 256\n", "page_address = 0x000000\n"})
        EXPECT_NE(seprom.find(line), std::string::npos) << line << seprom;
    EXPECT_TRUE(b.file("ati0.rom") == std::string(0x10000, '\xFF'));
}

}  // namespace

namespace {

// A serial part that never wakes from its ABh command stops the listing at its row: the rows
// before it are printed, then nothing (no row, comment or note), and the result is 1.
TEST(AtiSerialListing, APartThatNeverWakesEndsTheListingAtItsRow) {
    std::string second = serial_board(0x5B60, 6, "m25p05", "never_ready_after = [0xAB]");
    second.replace(second.find("bus = 1"), 7, "bus = 2");
    second.replace(second.find("fb = 0xd0000000, io = 0xc000, regs = 0xfe000000"), 47,
                   "fb = 0xc0000000, io = 0xb000, regs = 0xfd000000");
    second.replace(second.find("command = 0x0003"), 16, "command = 0x0002");
    second.replace(second.find("ati0.rom"), 8, "ati1.rom");
    Box b(serial_board(0x5B60, 6, "m25p05") + "\n" + second);
    b.put("ati1.rom", content(0x10000));
    RunResult r = b.run({"-i"});
    EXPECT_EQ(r.out, kAti + kHeader + row("ST M25P05", "yes", "0x10000")) << r.err;
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(b.file("ati1.rom") == content(0x10000));
}

}  // namespace

namespace {

// The one backup file a run left, or "" when it left none or several.
std::string only_backup(const Box& b) {
    std::string found;
    int n = 0;
    if (!b.has("hvburn-backup")) return "";
    for (const auto& e : fs::directory_iterator(b.dir.path / "hvburn-backup"))
        if (e.path().extension() == ".rom") {
            found = read_file(e.path());
            ++n;
        }
    return n == 1 ? found : "";
}

}  // namespace

// The lock probe stores the complement of the content with page programs; a part that takes
// them loses its content until the probe's restore erases it and programs it back. On an HDCP
// board the restore's bulk erase also clears the top kilobyte, which the probe never covers: it
// is put back too (the restore used to write back only the probed length, leaving the keys FFh).
TEST(AtiSerialListing, AProbedHdcpPartIsLeftAsItWas) {
    struct Case {
        std::uint16_t did;
        const char* part;
        std::size_t size;
    };
    const Case cases[] = {{0x5157, "m25p05", 0x10000},
                          {0x5157, "at25f512", 0x10000},
                          {0x5157, "sst25vf512", 0x10000},
                          {0x5157, "pm25lv512", 0x10000},
                          {0x4C57, "pm25lv010", 0x20000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.part);
        Box b(serial_board(c.did, 6, c.part, "takes_plain_stores = true"));
        b.put("hvburn.cfg", kHdcpSerialCfg);
        const std::string old = content(c.size);
        b.put("ati0.rom", old);
        RunResult r = b.run({"-i"});
        EXPECT_TRUE(b.file("ati0.rom") == old) << "the part is not as it was\n" << r.out << r.err;
        EXPECT_TRUE(only_backup(b) == old) << r.err;
        // The kept kilobyte's journal entry is gone once it is back.
        for (const auto& e : fs::directory_iterator(b.dir.path / "hvburn-backup"))
            EXPECT_NE(e.path().extension(), ".hdcp") << e.path();
    }
}

// A strap that names an Atmel part on a board with an ST part fitted: the probe's page programs
// clear bits, the restore's Atmel erase is ignored, and programming the copy onto the cells the
// erase left would clear still more. The restore stops, says so on standard error and names the
// backup, which holds the part as it was before the probe.
TEST(AtiSerialListing, ARestoreWhoseEraseDidNotTakeStops) {
    Box b(serial_board(0x5B60, 9, "m25p05", "takes_plain_stores = true"));
    const std::string old = content(0x10000);
    b.put("ati0.rom", old);
    RunResult r = b.run({"-i"});
    EXPECT_NE(r.out.find("AT25F512         -    no  0x10000\n"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("took the lock probe's stores but not the erase that would put it back; "
                         "nothing more is written to it, its content before the probe is in "
                         "hvburn-backup/01.00.0-1002-5b60-"),
              std::string::npos)
        << r.err;
    EXPECT_TRUE(only_backup(b) == old);
    // Only the probe's own stores are on the part: each probed byte holds its value ANDed with
    // its complement, nothing programmed over it.
    const std::string now = b.file("ati0.rom");
    EXPECT_EQ(now.find_first_not_of('\0'), std::string::npos);
}
