// The adapter listing as a user meets it on the simulated PC: the header, one row per board with
// its part, wiring, lock state and size, the boot marker, the R200 comment, and the result that
// becomes the exit status. A listing never changes what the flash holds.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "box.h"
#include "harness.h"
#include "imagebuild/image.h"

namespace fs = std::filesystem;
using scenario::Box;
using scenario::config_of;
using scenario::kAti;
using scenario::kHeader;
using scenario::kNote;
using scenario::read_file;
using scenario::RunResult;
using scenario::TempDir;
using scenario::write_file;

namespace {

const std::string kR200 = "R200 Parallel ROM: TVO/DVO inverted.\n";

struct Board {
    unsigned bus;
    std::uint16_t device_id;
    const char* part;
    const char* wiring = "direct";
    bool boot = true;
    std::string extra = {};   // more lines of the [[device]] table
    std::string faults = {};  // the part's faults
};

std::string machine(const std::vector<Board>& boards) {
    std::string t;
    for (const Board& b : boards) {
        char s[768];
        std::snprintf(s, sizeof s,
                      "[[device]]\ntype = \"ati\"\nbus = %u\ndevice = 0\ndevice_id = 0x%04X\n"
                      "link = \"agp\"\ncommand = 0x%04X\nstrap = 4\n"
                      "bars = { fb = 0x%08X, io = 0x%04X, regs = 0x%08X, rom = 0x0 }\n%s"
                      "[device.flash]\npart = \"%s\"\nimage = \"ati%u.rom\"\nwiring = \"%s\"\n"
                      "faults = { %s }\n\n",
                      b.bus, b.device_id, b.boot ? 0x0003 : 0x0000,
                      0xD0000000u - b.bus * 0x10000000u, 0xC000 - b.bus * 0x1000,
                      0xFE000000u - b.bus * 0x100000u, b.extra.c_str(), b.part, b.bus, b.wiring,
                      b.faults.c_str());
        t += s;
    }
    return t;
}

std::string some_bios(std::uint16_t did) {
    imagebuild::AtiImageSpec s;
    s.device_id = did;
    imagebuild::Bytes b = imagebuild::ati_image(s);
    return std::string(b.begin(), b.end());
}

TEST(AtiInfoPresets, EachParallelPresetListsItsPart) {
    struct Case {
        const char* preset;
        std::string rows;
    };
    const Case cases[] = {
        {"ati",
         "   0*   01 00 5159 RV100             -   B5BF SST39SF010       no  yes  0x20000\n"},
        {"ati-hdcp",
         "   0*   01 00 5157 RV200             -   D4BF SST39VF512       no  yes  0x10000\n"},
        {"ati-r200",
         "   0*   01 00 514C R200              -   6E01 Am29LV010B       no  yes  0x20000\n" +
             kR200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.preset);
        Box b;
        b.preset(c.preset);
        scenario::run_sim({"--machine", "m.toml", "--state-out", "base.toml", "--", "-nl"}, "",
                          b.dir.path);
        const std::string before = b.file("m-ati0.rom");
        RunResult r = scenario::run_sim(
            {"--machine", "m.toml", "--state-out", "st.toml", "--", "-i"}, "", b.dir.path);
        EXPECT_EQ(r.out, kAti + kHeader + c.rows + kNote);
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(b.file("m-ati0.rom") == before);
        // Command register and BARs as they were at power-on.
        const std::string cfg = config_of(b.file("base.toml"), "01:00.0");
        ASSERT_FALSE(cfg.empty());
        EXPECT_EQ(config_of(b.file("st.toml"), "01:00.0"), cfg);
    }
}

// Rows for the wirings, parts and faults, and the result of the whole listing.
TEST(AtiInfoRows, RowsAndResults) {
    struct Case {
        const char* name;
        std::vector<Board> boards;
        std::string rows;  // between the header and the note, comment included
        int status;
        const char* cfg_drop = nullptr;  // a line of hvburn.cfg left out
    };
    const Case cases[] = {
        {"one board, not the boot device",
         {{1, 0x5159, "sst39sf010", "direct", false}},
         "   0    01 00 5159 RV100             -   B5BF SST39SF010       no  yes  0x20000\n",
         9},
        {"found only through the remapped wiring",
         {{1, 0x5159, "sst39sf010", "remapped"}},
         "   0*   01 00 5159 RV100             -   B5BF SST39SF010      yes  yes  0x20000\n",
         0},
        {"a part that takes plain stores is unlocked",
         {{1, 0x5159, "sst39sf010", "direct", true, "", "takes_plain_stores = true"}},
         "   0*   01 00 5159 RV100             -   B5BF SST39SF010       no   no  0x20000\n",
         0},
        {"a part that takes plain stores behind the remapped wiring: the stores of the direct "
         "try are put back",
         {{1, 0x5159, "sst39sf010", "remapped", true, "", "takes_plain_stores = true"}},
         "   0*   01 00 5159 RV100             -   B5BF SST39SF010      yes   no  0x20000\n",
         0},
        {"a serial part behind a parallel strap: what it programmed is erased and written back",
         {{1, 0x5159, "m25p05", "direct", true, "", "takes_plain_stores = true"}},
         "   0*   01 00 5159 RV100             -   FFFF unknown          -     -    -\n",
         0},
        {"a page-write part without data protection",
         {{1, 0x5159, "w29c011a"}},
         "   0*   01 00 5159 RV100             -   C1DA W29C011A         no   no  0x20000\n",
         0},
        {"part not configured",
         {{1, 0x5159, "w39l010"}},
         // The last word read: the image's first bytes through the remapped tables.
         "   0*   01 00 5159 RV100             -   FFA5 unknown          -     -    -\n",
         0,
         "rom 31DA"},
        {"access cannot be set up",
         {{1, 0x5159, "sst39sf010", "direct", true, "refuse_map = [\"rom\"]\n"}},
         "   0*   01 00 5159 RV100             no    -         -         -     -    -\n",
         0},
        {"two boards, the second the boot device",
         {{1, 0x5159, "sst39sf010", "direct", false}, {2, 0x5157, "sst39vf512"}},
         "   0    01 00 5159 RV100             -   B5BF SST39SF010       no  yes  0x20000\n"
         "   1*   02 00 5157 RV200             -   D4BF SST39VF512       no  yes  0x10000\n",
         1},
        {"two R200 boards: one comment",
         {{1, 0x514C, "am29lv010", "inverted"}, {2, 0x514C, "am29lv010", "inverted"}},
         "   0*   01 00 514C R200              -   6E01 Am29LV010B       no  yes  0x20000\n"
         "   1*   02 00 514C R200              -   6E01 Am29LV010B       no  yes  0x20000\n" +
             kR200,
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Box b(machine(c.boards));
        if (c.cfg_drop != nullptr) {
            std::string cfg = b.file("hvburn.cfg");
            const std::size_t at = cfg.find(c.cfg_drop);
            cfg.erase(at, cfg.find('\n', at) - at);
            b.put("hvburn.cfg", cfg);
        }
        std::vector<std::string> before;
        for (const Board& d : c.boards) {
            const std::string name = "ati" + std::to_string(d.bus) + ".rom";
            b.put(name, some_bios(d.device_id));
            before.push_back(b.file(name));
        }
        RunResult r = b.run({"-i"});
        EXPECT_EQ(r.out, kAti + kHeader + c.rows + kNote);
        EXPECT_EQ(r.status, c.status);
        // The lock probe puts back whatever a part took from it.
        for (std::size_t i = 0; i < c.boards.size(); ++i) {
            const std::string after = b.file("ati" + std::to_string(c.boards[i].bus) + ".rom");
            EXPECT_TRUE(after.substr(0, before[i].size()) == before[i]) << "board " << i;
            EXPECT_EQ(after.find_first_not_of('\xFF', before[i].size()), std::string::npos);
        }
    }
}

TEST(AtiInfoRows, FlashDetectColumnFollowsTheFamily) {
    Box b(machine({{1, 0x5159, "sst39sf010", "direct", true,
                    "presence_reg = 0x0070\n"
                    "presence_value = 0x00000001\n"}}));
    b.put("hvburn.cfg", "asic 5159 FFFF RV100 0070 1 1\nrom B5BF SST39SF010 20000 0\n");
    RunResult r = b.run({"-i"});
    EXPECT_EQ(
        r.out,
        kAti + kHeader +
            "   0*   01 00 5159 RV100            yes  B5BF SST39SF010       no  yes  0x20000\n" +
            kNote);
}

TEST(AtiInfoRows, NoAdapterAndSerialBoards) {
    {
        // An ATI board of no configured family.
        Box b("[[device]]\ntype = \"ati\"\nbus = 1\ndevice = 0\ndevice_id = 0x1234\n");
        RunResult r = b.run({"-i"});
        EXPECT_EQ(r.out, kAti + "ATI video adapter not found.\n");
        EXPECT_EQ(r.status, 1);
    }
    {
        Box b;
        b.preset("ati-serial");
        RunResult r = b.run({"-i"});
        EXPECT_EQ(r.out, kAti + kHeader +
                             "   0*   01 00 5B60 RV370             -    -   ST M25P05        -   "
                             "yes  0x10000\n" +
                             kNote);
        EXPECT_EQ(r.status, 0);
    }
}

}  // namespace
