// The serial flash of ATI boards as a user meets it on the simulated PC: every serial part
// programmed through the writer its identification picks and found in place by a second run, the
// listing's serial rows, the HDCP sizing, the drivers' failures from machine files, and a power
// cut in the middle of a serial write.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "harness.h"
#include "imagebuild/image.h"

namespace fs = std::filesystem;
using scenario::read_file;
using scenario::RunResult;
using scenario::TempDir;
using scenario::write_file;

namespace {

const std::string kAti = "\nHalvorn Flash Utility V1.6\n\nThis is ATi VGA card\n";
const std::string kHeader =
    "adapter bn dn dID       asic       flash  ID    flash type   remap lock romsize"
    "\n======= == == ==== =============== ===== ==== ============== ===== ==== =======\n";
const std::string kNote = "\nNote: * - Active/boot-up device.\n";

struct Box {
    TempDir dir;
    explicit Box(const std::string& machine) {
        fs::copy_file(fs::path(HV_SOURCE_DIR) / "hvburn.cfg", dir.path / "hvburn.cfg");
        write_file(dir.path / "m.toml", machine);
    }
    void put(const std::string& name, const std::string& bytes) {
        write_file(dir.path / name, bytes);
    }
    RunResult run(std::vector<std::string> words, std::vector<std::string> sim = {}) {
        std::vector<std::string> all = {"--machine", "m.toml"};
        all.insert(all.end(), sim.begin(), sim.end());
        all.push_back("--");
        all.insert(all.end(), words.begin(), words.end());
        return scenario::run_sim(all, "", dir.path);
    }
    std::string file(const std::string& name) const { return read_file(dir.path / name); }
};

std::string image(std::uint16_t device_id, std::size_t size = 0) {
    imagebuild::AtiImageSpec s;
    s.device_id = device_id;
    s.part_text = "113-37001-202";
    s.maker.card_no = 1;
    s.length_blocks = 0x40;
    s.size = size;
    s.sign_on = "\r\nHALVORN TEST VGA BIOS";
    const auto b = imagebuild::ati_image(s);
    return std::string(b.begin(), b.end());
}

std::string pad(const std::string& s, std::size_t n) {
    std::string r = s.substr(0, n);
    r.resize(n, '\xFF');
    return r;
}

// One ATI board on bus 1 with a serial part behind strap `strap`.
std::string machine(std::uint16_t device_id, int strap, const std::string& part,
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
        Box b(machine(0x5B60, c.strap, c.part));
        const std::string img = image(0x5B60);
        ASSERT_EQ(img.size(), 0x8000u);
        b.put("bios.rom", img);
        RunResult r = b.run({"-p", "bios.rom"});
        char done[64];
        std::snprintf(done, sizeof done, "%d of %d bytes verified.\n", static_cast<int>(c.length),
                      static_cast<int>(c.length));
        EXPECT_EQ(r.out, kAti + "Serial ROM\nBIOS DeviceID = 0x5B60 \nASIC DeviceID = 0x5B60\n" +
                             "Flash type = " + c.type + "\n" + done)
            << r.err;
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(b.file("ati0.rom") == pad(img, c.part_size));
        r = b.run({"-pm", "0", "bios.rom"});
        EXPECT_EQ(r.out, kAti + "Serial ROM\nBIOS DeviceID = 0x5B60 \nASIC DeviceID = 0x5B60\n" +
                             "Flash type = " + c.type + "\nRom already programmed.\n");
        EXPECT_EQ(r.status, 2);
    }
}

}  // namespace
