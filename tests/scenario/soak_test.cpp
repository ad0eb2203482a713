// The pieces the soak stands on: hvburn-sim's virtual-time bound, which ends a run that would poll
// for ever with a status of its own, and the soak's reproduction of one run from its numbers.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "harness.h"

namespace {

using scenario::kAti;
using scenario::read_file;
using scenario::run_sim;
using scenario::TempDir;
using scenario::write_file;

// A serial ROM controller that never reports idle: the listing waits 5 s for the part's reply.
const char* kBusyBoard = R"([[device]]
type = "ati"
bus = 1
device = 0
device_id = 0x5B60
link = "pcie"
strap = 6
seprom_never_idle = true
[device.flash]
part = "m25p05"
image = "ati.rom"
)";

TEST(SimTimeBound, EndsALongRunWithItsOwnLineAndStatus) {
    struct Case {
        std::vector<std::string> opts;
        int status;
        std::string err;
    };
    const Case cases[] = {
        // The identification waits 455 ticks (5 s) before it gives up.
        {{"--max-virtual-ms", "1000"}, 123, "hvburn-sim: virtual time bound of 1000 ms reached\n"},
        // Under the bound the run is hvburn's own (-1: whatever the listing returns).
        {{"--max-virtual-ms", "60000"}, -1, ""},
        // The earlier of a timed power cut and the bound wins.
        {{"--max-virtual-ms", "1000", "--cut-at-us", "500000"},
         125,
         "hvburn-sim: power cut at 500000.000 us\n"},
        {{"--max-virtual-ms", "1000", "--cut-at-us", "2000000"},
         123,
         "hvburn-sim: virtual time bound of 1000 ms reached\n"},
        // A cut at the bound's own instant is the cut: the clock alone cannot tell them apart.
        {{"--max-virtual-ms", "1000", "--cut-at-us", "1000000"},
         125,
         "hvburn-sim: power cut at 1000000.000 us\n"},
        {{"--max-virtual-ms", "1000", "--cut-after-writes", "3"}, 125, ""},
        {{"--max-virtual-ms", "0"},
         124,
         "hvburn-sim: --max-virtual-ms needs a count of 1 or more, not '0'\n"},
        {{"--max-virtual-ms", "1s"},
         124,
         "hvburn-sim: --max-virtual-ms needs a count of 1 or more, not '1s'\n"},
    };
    for (const Case& c : cases) {
        std::string what;
        for (const std::string& o : c.opts) what += o + " ";
        SCOPED_TRACE(what);
        TempDir d;
        write_file(d.path / "m.toml", kBusyBoard);
        write_file(d.path / "hvburn.cfg", read_file(std::string(HV_SOURCE_DIR) + "/hvburn.cfg"));
        std::vector<std::string> args = {"--machine", "m.toml"};
        args.insert(args.end(), c.opts.begin(), c.opts.end());
        args.push_back("-i");
        auto r = run_sim(args, "", d.path);
        // The listing backs the part up before its lock probe and names the file; the lines this
        // test is about are the simulator's.
        const std::string named = "hvburn: the flash of 01:00.0 is backed up in ";
        if (r.err.rfind(named, 0) == 0) r.err.erase(0, r.err.find('\n') + 1);
        if (c.status == -1)
            EXPECT_TRUE(r.status >= 0 && r.status <= 9) << r.status;
        else
            EXPECT_EQ(r.status, c.status);
        if (c.status == 125 && c.err.empty())
            EXPECT_EQ(r.err.rfind("hvburn-sim: power cut after bus write 3 ", 0), 0u) << r.err;
        else
            EXPECT_EQ(r.err, c.err);
        // What the program printed before the bound stays on standard output, nothing more.
        if (c.status == 123) {
            EXPECT_EQ(r.out.rfind(kAti, 0), 0u);
            EXPECT_EQ(r.out.find("hvburn-sim"), std::string::npos);
        }
    }
}

}  // namespace

#ifdef HVBURN_SOAK_BIN
namespace {

// A run of the soak is made again from its seed and number alone: the same files every time,
// and the command it leaves behind prints what the run printed.
TEST(SoakReproduce, ARunIsMadeAgainFromItsNumbers) {
    for (const char* run : {"3", "17", "40"}) {
        SCOPED_TRACE(run);
        TempDir a, b;
        auto keep = [&](const std::filesystem::path& dir) {
            return scenario::run(HVBURN_SOAK_BIN,
                                 {"--seed", "5", "--run", run, "--keep", dir.string()}, "", dir);
        };
        auto ra = keep(a.path);
        auto rb = keep(b.path);
        ASSERT_EQ(ra.status, 0) << ra.out;
        EXPECT_EQ(ra.out.substr(0, ra.out.find(':')), rb.out.substr(0, rb.out.find(':')));
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(a.path / "fresh")) {
            const std::string name = e.path().filename().string();
            names.push_back(name);
            EXPECT_EQ(read_file(e.path()), read_file(b.path / "fresh" / name)) << name;
        }
        EXPECT_TRUE(std::find(names.begin(), names.end(), "machine.toml") != names.end());
        const std::string printed = read_file(a.path / "stdout");
        ASSERT_FALSE(printed.empty());
        auto again = scenario::run("/bin/sh", {(a.path / "command.sh").string()}, "", a.path);
        EXPECT_EQ(again.out, printed);
    }
}

}  // namespace
#endif
