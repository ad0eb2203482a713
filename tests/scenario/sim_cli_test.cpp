// hvburn-sim's own command line: its options, its machine files, its power cuts and its state
// file. What hvburn itself prints is the front end's business and is not looked at here.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"
#include "imagebuild/image.h"

namespace {

using scenario::kBanner;
using scenario::read_file;
using scenario::run_sim;
using scenario::TempDir;
using scenario::write_file;

const char* kMachine = R"([[device]]
type = "ati"
bus = 1
device = 0
device_id = 0x5159
link = "agp"
strap = 4
bars = { fb = 0xd0000000, io = 0xc000, regs = 0xfe000000, rom = 0x0 }
[device.flash]
part = "sst39sf010"
image = "ati.rom"
)";

// Counts occurrences, not lines: two matches on one line count twice, and since the search resumes
// one character further on, overlapping matches count too. The result is a line count only for a
// needle that stands once on each line, such as "\n" or a trace's operation word.
int count_lines(const std::string& text, const std::string& needle) {
    int n = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos;
         at = text.find(needle, at + 1))
        ++n;
    return n;
}

TEST(SimCli, PresetListGoesToStandardOutput) {
    TempDir d;
    auto r = run_sim({"--preset", "list"}, "", d.path);
    EXPECT_EQ(r.status, 0);
    std::vector<std::string> names;
    std::istringstream lines(r.out);
    // Only the first word of each line is kept. A line without a space is kept whole, because find
    // then gives npos and substr runs to the end.
    for (std::string line; std::getline(lines, line);)
        names.push_back(line.substr(0, line.find(' ')));
    // Order is compared as well as content, so adding, renaming or moving a preset means changing
    // this list too.
    EXPECT_EQ(names,
              (std::vector<std::string>{"ati", "ati-serial", "nv", "nv-parallel", "dual-nv",
                                        "ati-nv", "dual-ati", "onboard-pci", "ati-hdcp", "ati-r200",
                                        "nv-page", "nv-45lf010", "nv-at25f", "nv-m25p"}));
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(std::filesystem::exists(d.path / "hvburn-machine.toml"));
}

// Both runs share one directory: the first finds it empty and makes the machine, the second must
// find that file and say nothing about creating it.
TEST(SimCli, DefaultMachineIsCreatedOnFirstUseOnly) {
    TempDir d;
    auto first = run_sim({"-c"}, "", d.path);
    EXPECT_NE(first.err.find("hvburn-sim: created the default machine " +
                             (d.path / "hvburn-machine.toml").string()),
              std::string::npos)
        << first.err;
    // The notice belongs on standard error alone, so that standard output carries just what hvburn
    // prints.
    EXPECT_EQ(first.out.find("hvburn-sim"), std::string::npos);
    ASSERT_TRUE(std::filesystem::exists(d.path / "hvburn-machine.toml"));
    // The image is named after the machine file's stem plus the adapter, and has the full 131072
    // bytes of the part.
    EXPECT_EQ(std::filesystem::file_size(d.path / "hvburn-machine-ati0.rom"), 128u * 1024);
    auto second = run_sim({"-c"}, "", d.path);
    EXPECT_EQ(second.err.find("created the default machine"), std::string::npos);
}

// Status 124 marks a known option with a bad value, or a machine or output file that cannot be
// used. An unknown option or one lacking its value gives status 2 instead, as OptionConvention
// checks.
TEST(SimCli, SetupErrorsExit124WithOneLineOnStandardError) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string machine;  // written to m.toml when not empty
        std::string want_err;
    };
    const Case cases[] = {
        {"unknown key",
         {"--machine", "m.toml", "-c"},
         std::string(kMachine) + "devce_id = 1\n",
         "hvburn-sim: m.toml:12: unknown key 'devce_id' in [device.flash]\n"},
        {"missing machine", {"--machine", "none.toml"}, "", "hvburn-sim: none.toml: cannot read"},
        {"bad count", {"--cut-after-writes", "x"}, "", "hvburn-sim: --cut-after-writes needs"},
        {"bad time", {"--cut-at-us", "-3"}, "", "hvburn-sim: --cut-at-us needs"},
        {"unknown preset", {"--preset", "s3"}, "", "hvburn-sim: no preset 's3'"},
        {"bad signal", {"--signal-at-us", "5:KILL"}, "", "hvburn-sim: --signal-at-us needs"},
        {"bad cut phase", {"--cut-during", "write"}, "", "hvburn-sim: --cut-during needs"},
        {"bad cut count", {"--cut-during", "erase:0"}, "", "hvburn-sim: --cut-during needs"},
        {"dump that cannot be written",
         {"--machine", "m.toml", "--vcd", "no/such/dir/w.vcd", "-c"},
         kMachine,
         "hvburn-sim: cannot write no/such/dir/w.vcd: No such file or directory\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh directory for each case, so that an m.toml from an earlier case cannot serve a
        // later one.
        TempDir d;
        if (!c.machine.empty()) write_file(d.path / "m.toml", c.machine);
        auto r = run_sim(c.args, "", d.path);
        EXPECT_EQ(r.status, 124);
        EXPECT_EQ(r.out, "");
        // rfind with position 0 can match only at the start, so this is a prefix test. Several
        // wanted texts stop before the end of the message; the newline count below still holds the
        // whole output to one line.
        EXPECT_EQ(r.err.rfind(c.want_err, 0), 0u) << r.err;
        EXPECT_EQ(count_lines(r.err, "\n"), 1);
    }
}

// The convention of the Linux tools: help and version on standard output with status 0, the
// =value form, and a command line that is wrong as such refused with status 2. A refused line
// never makes the default machine.
TEST(SimCli, OptionConvention) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int status;
        std::string out_starts;  // standard output begins with this
        std::string err;         // standard error, exactly
    };
    const Case cases[] = {
        {"help", {"--help"}, 0, "usage: hvburn-sim [OPTION]... [--] HVBURN-WORD...\n", ""},
        {"short help", {"-h"}, 0, "usage: hvburn-sim", ""},
        {"version", {"--version"}, 0, "hvburn-sim (hvburn V1.6) board maker 0x1C7A\n", ""},
        {"unknown option",
         {"--machin", "m.toml", "-v"},
         2,
         "",
         "hvburn-sim: unknown option --machin (hvburn's words go after --; --help lists ours)\n"},
        {"unknown option in = form",
         {"--machin=m.toml", "--", "-v"},
         2,
         "",
         "hvburn-sim: unknown option --machin (hvburn's words go after --; --help lists ours)\n"},
        {"missing value", {"--machine"}, 2, "", "hvburn-sim: option --machine needs a value\n"},
        // These two reach hvburn, which finds no hvburn.cfg here and ends with status 1.
        {"= form", {"--machine=m.toml", "--", "-c"}, 1, kBanner, ""},
        // hvburn's own words after --, even those that look like ours.
        {"words after --", {"--machine=m.toml", "--", "--help"}, 1, kBanner, ""},
    };
    // The machine file is written for each case, also those that must be refused before reading
    // it, since the two status 1 cases need it to get as far as hvburn.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir d;
        write_file(d.path / "m.toml", kMachine);
        auto r = run_sim(c.args, "", d.path);
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        EXPECT_EQ(r.out.rfind(c.out_starts, 0), 0u) << r.out;
        // With status 1 the run got through to hvburn, whose standard error is not this test's
        // concern, so the empty err of those two rows is not compared.
        if (c.status != 1) {
            EXPECT_EQ(r.err, c.err);
        }
        EXPECT_FALSE(std::filesystem::exists(d.path / "hvburn-machine.toml"));
    }
}

TEST(SimCli, WordsAfterTheOptionsBelongToTheProgram) {
    TempDir d;
    write_file(d.path / "m.toml", kMachine);
    // "--trace" after "--" and after the program's first word is the program's, not ours.
    for (std::vector<std::string> args :
         {std::vector<std::string>{"--machine", "m.toml", "--", "--trace", "t1"},
          std::vector<std::string>{"--machine", "m.toml", "-c", "--trace", "t2"}}) {
        run_sim(args, "", d.path);
        // The last word is the file name after --trace. Had the simulator taken the option for
        // itself, a file of that name would now exist.
        EXPECT_FALSE(std::filesystem::exists(d.path / args.back()));
    }
    // The counterpart: the same option ahead of the program's first word does make its file, so
    // the absences above are not due to --trace doing nothing.
    run_sim({"--machine", "m.toml", "--trace", "t3", "-c"}, "", d.path);
    EXPECT_TRUE(std::filesystem::exists(d.path / "t3"));
}

// The digest stands for the trace in comparisons of whole test runs: it must be the digest of the
// very bytes --trace writes, at the end of a run and at a power cut alike.
TEST(SimCli, TraceDigestIsTheDigestOfTheTrace) {
    TempDir d;
    write_file(d.path / "m.toml", kMachine);
    // Recomputes the expected digest file: 16 hex digits, a space, the byte count and a newline.
    // The start value, the multiplier and the order (xor first, then multiply, modulo 2^64) must
    // stay equal to the simulator's, or the comparison fails. The loop takes unsigned char because
    // a signed byte of 80h or more would be sign-extended and flip the upper bits of h as well.
    const auto fnv = [](const std::string& t) {
        std::uint64_t h = 1469598103934665603ull;
        for (unsigned char c : t) h = (h ^ c) * 1099511628211ull;
        // Room for the longest line: 16 digits, a space, up to 20 digits of a 64-bit size, the
        // newline and the terminating zero make 39.
        char b[40];
        std::snprintf(b, sizeof b, "%016llx %zu\n", static_cast<unsigned long long>(h), t.size());
        return std::string(b);
    };
    // One run goes to its end and one is cut after 40 bus writes. Each is done twice, once per
    // option, which works only because the same machine and words give the same trace both times.
    for (const std::vector<std::string>& tail :
         {std::vector<std::string>{"-c"}, {"--cut-after-writes", "40", "-c"}}) {
        std::vector<std::string> traced = {"--machine", "m.toml", "--trace", "t"};
        std::vector<std::string> digested = {"--machine", "m.toml", "--trace-digest", "dg"};
        traced.insert(traced.end(), tail.begin(), tail.end());
        digested.insert(digested.end(), tail.begin(), tail.end());
        const auto a = scenario::run(HVBURN_SIM_BIN, traced, "", d.path);
        const auto b = scenario::run(HVBURN_SIM_BIN, digested, "", d.path);
        EXPECT_EQ(a.status, b.status);
        const std::string trace = read_file(d.path / "t");
        // Keeps the comparison from passing on an empty or nearly empty trace.
        EXPECT_GT(trace.size(), 1000u);
        EXPECT_EQ(read_file(d.path / "dg"), fnv(trace)) << tail.front();
    }
    // The two options exclude each other, and asking for both is a setup error.
    EXPECT_EQ(
        run_sim({"--machine", "m.toml", "--trace", "t", "--trace-digest", "dg", "-c"}, "", d.path)
            .status,
        124);
}

TEST(SimCli, StateFileAfterTheRun) {
    TempDir d;
    write_file(d.path / "m.toml", kMachine);
    auto r = run_sim({"--machine", "m.toml", "--state-out", "st.toml", "-c"}, "", d.path);
    std::string st = read_file(d.path / "st.toml");
    EXPECT_NE(st.find("virtual_time_ns = "), std::string::npos);
    // The newline in the needle limits the match to a value of exactly zero.
    EXPECT_EQ(st.find("virtual_time_ns = 0\n"), std::string::npos);  // the program did something
    // Bus 1, device 0 of kMachine in the usual PCI notation, bus:device.function.
    EXPECT_NE(st.find("address = \"01:00.0\""), std::string::npos);
    // The first configuration dword: device ID 5159h from kMachine in the upper half, ATI's vendor
    // ID 1002h in the lower.
    EXPECT_NE(st.find("0x51591002"), std::string::npos);
    EXPECT_NE(st.find("registers = {"), std::string::npos);
}

TEST(SimCli, PowerCutAfterWritesStopsDeadWithStatus125) {
    TempDir d;
    write_file(d.path / "m.toml", kMachine);
    // A uniform 5Ah pattern that differs from erased flash (FFh), so a stray erase or program
    // would show in the image file afterwards.
    std::string image(128 * 1024, '\x5A');
    write_file(d.path / "ati.rom", image);
    for (int n : {1, 3}) {
        SCOPED_TRACE(n);
        auto r = run_sim({"--machine", "m.toml", "--trace", "t.txt", "--state-out", "st.toml",
                          "--cut-after-writes", std::to_string(n), "-c"},
                         "", d.path);
        EXPECT_EQ(r.status, 125);
        EXPECT_NE(r.err.find("hvburn-sim: power cut after bus write " + std::to_string(n) + " ("),
                  std::string::npos)
            << r.err;
        EXPECT_FALSE(std::filesystem::exists(d.path / "st.toml"));  // nothing else is saved
        std::string trace = read_file(d.path / "t.txt");
        // Port, configuration and memory writes together make up the bus writes that the option
        // counts. The sum is exactly n, so the trace is kept despite the cut, includes the n-th
        // write and has none after it.
        EXPECT_EQ(count_lines(trace, " out ") + count_lines(trace, " cfg-wr ") +
                      count_lines(trace, " mem-wr "),
                  n);
        EXPECT_EQ(read_file(d.path / "ati.rom"), image);
    }
}

// The time is given in whole microseconds and reported with three decimals; the newline in the
// needle shows that nothing follows the unit.
TEST(SimCli, PowerCutAtAVirtualTime) {
    TempDir d;
    write_file(d.path / "m.toml", kMachine);
    auto r = run_sim({"--machine", "m.toml", "--cut-at-us", "20", "-c"}, "", d.path);
    EXPECT_EQ(r.status, 125);
    EXPECT_NE(r.err.find("hvburn-sim: power cut at 20.000 us\n"), std::string::npos) << r.err;
}

// A cut asked for by what the part is doing: in the middle of its chip erase, or of its N-th
// byte program, with no trace needed to find them.
TEST(SimCli, PowerCutDuringAPartsOwnOperation) {
    TempDir d;
    write_file(d.path / "m.toml", kMachine);
    // Without a configuration hvburn ends with status 1, and the part would never reach an erase
    // or a program.
    std::filesystem::copy_file(std::filesystem::path(HV_SOURCE_DIR) / "hvburn.cfg",
                               d.path / "hvburn.cfg");
    const imagebuild::Bytes image = imagebuild::ati_image(imagebuild::AtiImageSpec{});
    write_file(d.path / "new.rom", std::string(image.begin(), image.end()));
    // The cell in work at the cut already holds its byte: "program" alone means the first one and
    // leaves 1 cell, program:40 leaves 40. For "busy" the chip erase counts too, so busy:41 is the
    // erase plus 40 byte programs, again 40 cells. The counts need the bytes programmed up to
    // there to differ from FFh, as a cell holding FFh is not counted.
    struct Case {
        const char* phase;
        std::size_t programmed;  // cells that hold anything but FFh after the cut
    } cases[] = {{"erase", 0}, {"program", 1}, {"program:40", 40}, {"busy:41", 40}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.phase);
        // Each case starts from a full 5Ah chip. If the erase left a cell alone, it would count as
        // programmed, so the 0 of the erase case means that all 131072 cells read FFh.
        write_file(d.path / "ati.rom", std::string(128 * 1024, '\x5A'));
        auto r = run_sim(
            {"--machine", "m.toml", "--cut-during", c.phase, "--", "-pm", "0", "new.rom", "-f"}, "",
            d.path);
        EXPECT_EQ(r.status, 125) << r.err;
        EXPECT_NE(r.err.find("hvburn-sim: power cut at "), std::string::npos) << r.err;
        const std::string flash = read_file(d.path / "ati.rom");
        std::size_t programmed = 0;
        for (std::size_t i = 0; i < flash.size(); ++i) {
            if (flash[i] == '\xFF') continue;
            ++programmed;
            // Whatever was programmed must be the new image's byte at the same offset, not just
            // some value. The cast brings both sides to char, so that bytes from 80h up compare
            // equal where char is signed.
            EXPECT_EQ(flash[i], static_cast<char>(image[i])) << "at " << i;
        }
        EXPECT_EQ(programmed, c.programmed);
    }
}

}  // namespace
