// The serial links as a logic analyser sees them: every serial flow of both engines run with
// --vcd and --spi-log, the dump decoded by sigrok's SPI decoder, and the decoded frames compared,
// byte for byte, with the log the part models keep of the commands they received. The decoder
// and the models were written by different people; where they agree on every frame, the lines
// in the dump are the lines the part sees.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "box.h"
#include "harness.h"
#include "imagebuild/image.h"
#include "imagebuild/nv.h"

namespace fs = std::filesystem;
using scenario::Box;
using scenario::RunResult;

namespace {

// One command on the link: the bytes to the part and the bytes it drove back.
struct Frame {
    std::string in;
    std::string out;
    bool operator==(const Frame&) const = default;
};

std::string where_is(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
    for (std::string d; std::getline(dirs, d, ':');) {
        const fs::path p = fs::path(d) / program;
        if (!d.empty() && ::access(p.c_str(), X_OK) == 0) return p;
    }
    return "";
}

// The part models' log (--spi-log): "<ns> <board> IN... | OUT...", one line per command.
std::vector<Frame> logged(const std::string& log, const std::string& board) {
    std::vector<Frame> v;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream w(line);
        std::string ns, name;
        w >> ns >> name;
        if (name != board) continue;
        Frame f;
        std::string* side = &f.in;
        for (std::string b; w >> b;) {
            if (b == "|") {
                side = &f.out;
                continue;
            }
            *side += (side->empty() ? "" : " ") + b;
        }
        v.push_back(f);
    }
    return v;
}

// The boards the dump holds, by their scopes.
std::vector<std::string> scopes(const std::string& vcd) {
    std::vector<std::string> v;
    for (std::size_t at = vcd.find("$scope module "); at != std::string::npos;
         at = vcd.find("$scope module ", at + 1))
        v.push_back(vcd.substr(at + 14, vcd.find(' ', at + 14) - at - 14));
    return v;
}

// The value of "key": "..." in one line of sigrok's JSON trace.
std::string json_value(const std::string& line, const std::string& key) {
    const std::size_t at = line.find("\"" + key + "\": \"");
    if (at == std::string::npos) return "";
    const std::size_t from = at + key.size() + 5;
    return line.substr(from, line.find('"', from) - from);
}

// sigrok's SPI decoder on one board's lines: a frame per chip-select assertion.
std::vector<Frame> decoded(const fs::path& dir, const std::string& vcd, const std::string& board,
                           std::string* error) {
    const std::string sigrok = where_is("sigrok-cli");
    // One sample per 100 ns on an NV board (every bus access costs a multiple of it), per 25 ns
    // on an ATI board (half a bit of the controller's 20 MHz clock); idle stretches (erase waits)
    // shortened to 1000 samples. The decoder follows the clock edges, not the time between them.
    const std::string rate = board.rfind("nv_", 0) == 0 ? "100" : "25";
    RunResult r =
        scenario::run(sigrok,
                      {"-I", "vcd:downsample=" + rate + ":compress=1000", "-i", vcd, "-P",
                       "spi:clk=" + board + "_clk:mosi=" + board + "_mosi:miso=" + board +
                           "_miso:cs=" + board + "_cs_n",
                       "-A", "spi=mosi-transfer:miso-transfer", "--protocol-decoder-jsontrace"},
                      "", dir);
    if (r.status != 0) *error = "sigrok-cli failed (" + std::to_string(r.status) + "): " + r.err;
    std::vector<Frame> v;
    std::vector<std::string> in, out;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        if (line.find("\"ph\": \"B\"") == std::string::npos) continue;
        const std::string tid = json_value(line, "tid");
        (tid == "MOSI transfer" ? in : out).push_back(json_value(line, "name"));
    }
    for (std::size_t i = 0; i < std::max(in.size(), out.size()); ++i)
        v.push_back({i < in.size() ? in[i] : "(none)", i < out.size() ? out[i] : "(none)"});
    return v;
}

std::string shorten(const std::string& bytes) {
    return bytes.size() > 72
               ? bytes.substr(0, 72) + " ... (" + std::to_string((bytes.size() + 1) / 3) + " bytes)"
               : bytes;
}

std::string nv_image(std::uint8_t blocks) {
    imagebuild::NvImageSpec s;
    s.length_blocks = blocks;
    const auto b = imagebuild::nv_image(s);
    return std::string(b.begin(), b.end());
}

std::string ati_image(std::uint8_t blocks) {
    imagebuild::AtiImageSpec s;
    s.device_id = 0x5B60;
    s.part_text = "113-37001-202";
    s.maker.card_no = 1;
    s.length_blocks = blocks;
    s.sign_on = "\r\nHALVORN TEST VGA BIOS";
    const auto b = imagebuild::ati_image(s);
    return std::string(b.begin(), b.end());
}

// Quick parts: the writers poll the status all through an erase, a 2 s erase polled at the
// bus's pace is a million frames, and the decoder takes some microseconds a bit.
const std::string kQuick =
    "timing = { program_us = 20, sector_erase_us = 200, chip_erase_us = 200 }\n";

std::string nv_board(const std::string& part) {
    return "[[device]]\ntype = \"nv\"\nbus = 2\ndevice = 0\ndevice_id = 0x0141\nlink = \"pcie\"\n"
           "command = 0x0003\nbars = { regs = 0xf0000000 }\n[device.eeprom]\npart = \"" +
           part + "\"\nimage = \"nv0.rom\"\n" + kQuick +
           (part == "spi-custom" ? "size = 0x10000\nreplies = { 0xAB = [0x7F, 0x9D, 0x7B] }\n"
                                 : "");
}

std::string ati_board(const std::string& part) {
    return "[[device]]\ntype = \"ati\"\nbus = 1\ndevice = 0\ndevice_id = 0x5B60\nlink = \"pcie\"\n"
           "command = 0x0003\nstrap = 6\n"
           "bars = { fb = 0xd0000000, io = 0xc000, regs = 0xfe000000, rom = 0x0 }\n"
           "[device.flash]\npart = \"" +
           part + "\"\nimage = \"ati0.rom\"\n" + kQuick;
}

struct Flow {
    const char* name;  // the test's name
    bool nv;           // the NV engine, else the ATI one
    const char* part;
    std::vector<std::string> words;
    // Opcodes that must head some command of the log: the flow really went through the
    // identification, erase, program, lock probe or write disable it stands for.
    std::vector<std::string> opcodes;
    // hvburn-sim's own options, and the exit status they give.
    std::vector<std::string> sim = {};
    int status = 0;
    const char* beside = nullptr;  // the part of an ATI board beside the one the flow is for
};

// The writers each program a small image where they program the file's length (NV and the ISSI
// writer), the whole part where they program the part (the other ATI writers); -s and -i for
// the identification and the lock probe. The ATI SST writer stores the part byte by byte, four
// million bits for 64 KiB: a power cut after its first 256 bytes keeps the decoding short.
const Flow kFlows[] = {
    {"NvSaveSst25vf512", true, "sst25vf512", {"-s", "saved.rom"}, {"15", "AB"}},
    {"NvProgramSst25vf512",
     true,
     "sst25vf512",
     {"-p", "bios.rom"},
     {"AB", "06", "50", "01", "05", "60", "AF", "04"}},
    {"NvProgramSst45lf010", true, "sst45lf010", {"-p", "bios.rom"}, {"90", "9F", "60", "10"}},
    {"NvProgramAt25f512", true, "at25f512", {"-p", "bios.rom"}, {"15", "06", "62", "05", "02"}},
    {"NvProgramAt25f1024", true, "at25f1024", {"-p", "bios.rom"}, {"15", "06", "62", "02"}},
    {"NvProgramM25p05", true, "m25p05", {"-p", "bios.rom"}, {"AB", "06", "C7", "05", "02"}},
    {"NvProgramPm25lv512", true, "pm25lv512", {"-p", "bios.rom"}, {"AB", "06", "02"}},
    // The parts the NV engine only identifies (or does not know).
    {"NvSaveM25p10", true, "m25p10", {"-s", "saved.rom"}, {"AB"}},
    {"NvSavePm25lv010", true, "pm25lv010", {"-s", "saved.rom"}, {"AB"}},
    {"NvSaveIce25p05", true, "ice25p05", {"-s", "saved.rom"}, {"AB"}},
    {"NvSaveIssi25", true, "issi25", {"-s", "saved.rom"}, {"AB"}},
    {"NvSaveSpiCustom", true, "spi-custom", {"-s", "saved.rom"}, {"15", "AB"}},
    // Two boards, two scopes: the NV engine runs, the ATI board's lines stay still.
    {"NvSaveBesideAnAtiBoard",
     true,
     "sst25vf512",
     {"-s", "saved.rom"},
     {"15", "AB"},
     {},
     0,
     "m25p05"},
    // ATI: the listing probes the lock of the part and disables writes after it.
    {"AtiListingM25p05", false, "m25p05", {"-i"}, {"15", "AB", "05", "02", "04"}},
    {"AtiProgramM25p05", false, "m25p05", {"-f", "-u", "bios.rom"}, {"06", "C7", "02", "04"}},
    {"AtiProgramAt25f512", false, "at25f512", {"-f", "-u", "bios.rom"}, {"15", "62", "02"}},
    {"AtiProgramSst25vf512",
     false,
     "sst25vf512",
     {"-f", "-u", "bios.rom"},
     {"50", "01", "06", "60", "05", "02"},
     {"--cut-during", "program:256"},
     125},
    {"AtiProgramPm25lv512", false, "pm25lv512", {"-f", "-u", "bios.rom"}, {"06", "C7", "02"}},
    {"AtiProgramIssi25", false, "issi25", {"-f", "-u", "bios.rom"}, {"06", "02", "04"}},
};

// Names the flow in the listing, where gtest would dump the table row's bytes.
void PrintTo(const Flow& f, std::ostream* os) {
    *os << f.name;
}

class Wires : public ::testing::TestWithParam<Flow> {};

TEST_P(Wires, DecodedFramesAreTheCommandsThePartReceived) {
    const Flow& f = GetParam();
    ASSERT_FALSE(where_is("sigrok-cli").empty())
        << "sigrok-cli is not installed: scripts/setup installs it (Debian package sigrok-cli)";
    const std::string machine = f.nv ? nv_board(f.part) : ati_board(f.part);
    Box b(f.beside != nullptr ? ati_board(f.beside) + machine : machine);
    b.put("bios.rom", f.nv ? nv_image(4) : ati_image(8));
    std::vector<std::string> sim = {"--vcd", "w.vcd", "--spi-log", "w.log"};
    sim.insert(sim.end(), f.sim.begin(), f.sim.end());
    RunResult r = b.run(f.words, "y\ny\ny\n", sim);
    ASSERT_EQ(r.status, f.status) << r.out << r.err;

    const std::string log = b.file("w.log");
    const std::vector<std::string> boards = scopes(b.file("w.vcd"));
    ASSERT_EQ(boards.size(), f.beside != nullptr ? 2u : 1u)
        << "one scope per board with a serial part";
    std::set<std::string> heads;
    for (const std::string& board : boards) {
        SCOPED_TRACE(board);
        const std::vector<Frame> want = logged(log, board);
        for (const Frame& fr : want) heads.insert(fr.in.substr(0, 2));
        std::string error;
        const std::vector<Frame> got = decoded(b.dir.path, "w.vcd", board, &error);
        ASSERT_TRUE(error.empty()) << error;
        for (std::size_t i = 0; i < std::min(got.size(), want.size()); ++i) {
            if (got[i] == want[i]) continue;
            ADD_FAILURE() << "frame " << i << " of " << want.size()
                          << " differs\n  decoded: " << shorten(got[i].in) << " | "
                          << shorten(got[i].out) << "\n  the part: " << shorten(want[i].in) << " | "
                          << shorten(want[i].out);
            break;
        }
        EXPECT_EQ(got.size(), want.size()) << "decoded frames against the part's commands";
    }
    for (const std::string& op : f.opcodes)
        EXPECT_TRUE(heads.count(op) != 0) << "no command " << op << "h in the parts' log";
}

INSTANTIATE_TEST_SUITE_P(EverySerialFlow, Wires, ::testing::ValuesIn(kFlows),
                         [](const ::testing::TestParamInfo<Flow>& i) {
                             return std::string(i.param.name);
                         });

}  // namespace
