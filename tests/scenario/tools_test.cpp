// The Linux-side tools as a user runs them: one option convention for all of them, and
// hvburn-mkimage's images (ATI, NV, bundles, copies of a saved ROM) on the boards they are for.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness.h"

#if defined(HVMKIMAGE_BIN) && defined(HVBURN_SOAK_BIN)
namespace {

using scenario::kAlreadyProgrammed;
using scenario::kBytesVerified;
using scenario::kNoMatch;
using scenario::kNvNoMiscompares;
using scenario::kNvUpdated;
using scenario::read_file;
using scenario::RunResult;
using scenario::TempDir;

#define HV_STR2(x) #x
#define HV_STR(x) HV_STR2(x)

struct OptionCase {
    const char* tool;  // path of the program
    const char* name;  // its name in its messages
    std::vector<std::string> args;
    int status;
    const char* out;  // exact; "usage:" means the tool's usage text
    const char* err;  // exact
};

// Every tool that takes the convention gets these rows: help and version on standard output with
// status 0, the = form, and the refusals as one line on standard error with status 2.
const OptionCase kOptionCases[] = {
    {HVMKIMAGE_BIN, "hvburn-mkimage", {"--help"}, 0, "usage:", ""},
    {HVMKIMAGE_BIN, "hvburn-mkimage", {"-h"}, 0, "usage:", ""},
    {HVMKIMAGE_BIN, "hvburn-mkimage", {"--card", "3", "--help"}, 0, "usage:", ""},
    {HVMKIMAGE_BIN,
     "hvburn-mkimage",
     {"--version"},
     0,
     "hvburn-mkimage (hvburn V1.6) board maker " HV_STR(HVBURN_BOARD_VENDOR_ID) "\n",
     ""},
    {HVMKIMAGE_BIN,
     "hvburn-mkimage",
     {"--card=3", "-o", "x.rom"},
     0,
     "",
     "hvburn-mkimage: wrote 32768 bytes to x.rom\n"},
    {HVMKIMAGE_BIN,
     "hvburn-mkimage",
     {"--bios-version=G4", "-o", "x.rom"},
     0,
     "",
     "hvburn-mkimage: wrote 32768 bytes to x.rom\n"},
    {HVMKIMAGE_BIN,
     "hvburn-mkimage",
     {"--frob", "-o", "x.rom"},
     2,
     "",
     "hvburn-mkimage: unknown option '--frob' (see hvburn-mkimage --help)\n"},
    {HVMKIMAGE_BIN,
     "hvburn-mkimage",
     {"--frob=1"},
     2,
     "",
     "hvburn-mkimage: unknown option '--frob' (see hvburn-mkimage --help)\n"},
    {HVMKIMAGE_BIN,
     "hvburn-mkimage",
     {"-o", "x.rom", "--card"},
     2,
     "",
     "hvburn-mkimage: option '--card' needs a value\n"},
    {HVMKIMAGE_BIN,
     "hvburn-mkimage",
     {"--no-tag=yes", "-o", "x.rom"},
     2,
     "",
     "hvburn-mkimage: option '--no-tag' takes no value\n"},
    {HVMKIMAGE_BIN,
     "hvburn-mkimage",
     {"--card=x", "-o", "x.rom"},
     2,
     "",
     "hvburn-mkimage: --card: 'x' is not a number from 0 to 255\n"},
    // The BIOS version's old name: a script still using it must not get status 0 and no image.
    {HVMKIMAGE_BIN,
     "hvburn-mkimage",
     {"--version", "F2a", "-o", "x.rom"},
     2,
     "",
     "hvburn-mkimage: --version takes nothing more (the BIOS version is --bios-version)\n"},
    {HVBURN_SOAK_BIN, "hvburn-soak", {"--help"}, 0, "usage:", ""},
    {HVBURN_SOAK_BIN, "hvburn-soak", {"-h"}, 0, "usage:", ""},
    {HVBURN_SOAK_BIN,
     "hvburn-soak",
     {"--version"},
     0,
     "hvburn-soak (hvburn V1.6) board maker " HV_STR(HVBURN_BOARD_VENDOR_ID) "\n",
     ""},
    {HVBURN_SOAK_BIN,
     "hvburn-soak",
     {"--frob"},
     2,
     "",
     "hvburn-soak: unknown option '--frob' (see hvburn-soak --help)\n"},
    {HVBURN_SOAK_BIN,
     "hvburn-soak",
     {"--runs", "1", "--seed"},
     2,
     "",
     "hvburn-soak: option '--seed' needs a value\n"},
    {HVBURN_SOAK_BIN,
     "hvburn-soak",
     {"--quiet=1"},
     2,
     "",
     "hvburn-soak: option '--quiet' takes no value\n"},
    {HVBURN_SOAK_BIN, "hvburn-soak", {"run"}, 2, "", "hvburn-soak: unknown argument 'run'\n"},
#ifdef HVBURN_CAPTURE_BIN
    // Each refused line is refused before the machine is read: none needs root.
    {HVBURN_CAPTURE_BIN, "hvburn-capture", {"--help"}, 0, "usage:", ""},
    {HVBURN_CAPTURE_BIN, "hvburn-capture", {"-h"}, 0, "usage:", ""},
    {HVBURN_CAPTURE_BIN, "hvburn-capture", {"--out", "m.toml", "--help"}, 0, "usage:", ""},
    {HVBURN_CAPTURE_BIN,
     "hvburn-capture",
     {"--version"},
     0,
     "hvburn-capture (hvburn V1.6) board maker " HV_STR(HVBURN_BOARD_VENDOR_ID) "\n",
     ""},
    // The = form reaches the dump reader with the value.
    {HVBURN_CAPTURE_BIN,
     "hvburn-capture",
     {"--from-lspci=none.txt", "--rom=r.rom"},
     1,
     "",
     "hvburn-capture: cannot read the dump none.txt: No such file or directory\n"},
    {HVBURN_CAPTURE_BIN,
     "hvburn-capture",
     {"--frob"},
     2,
     "",
     "hvburn-capture: unknown option '--frob' (see hvburn-capture --help)\n"},
    {HVBURN_CAPTURE_BIN,
     "hvburn-capture",
     {"--frob=1"},
     2,
     "",
     "hvburn-capture: unknown option '--frob' (see hvburn-capture --help)\n"},
    {HVBURN_CAPTURE_BIN,
     "hvburn-capture",
     {"--from-lspci", "d.txt", "--rom"},
     2,
     "",
     "hvburn-capture: option '--rom' needs a value\n"},
    {HVBURN_CAPTURE_BIN,
     "hvburn-capture",
     {"--no-identify=yes"},
     2,
     "",
     "hvburn-capture: option '--no-identify' takes no value\n"},
    {HVBURN_CAPTURE_BIN,
     "hvburn-capture",
     {"--strap=01:00.0=16"},
     2,
     "",
     "hvburn-capture: --strap takes 0-15 or BB:DD.F=0-15\n"},
    {HVBURN_CAPTURE_BIN,
     "hvburn-capture",
     {"--from-lspci", "d.txt"},
     2,
     "",
     "hvburn-capture: --from-lspci needs the adapters' ROM files (--rom FILE)\n"},
    {HVBURN_CAPTURE_BIN,
     "hvburn-capture",
     {"box.toml"},
     2,
     "",
     "hvburn-capture: unknown argument 'box.toml'\n"},
#endif
};

TEST(ToolOptions, OneConventionForEveryTool) {
    for (const OptionCase& c : kOptionCases) {
        std::string line = c.name;
        for (const std::string& a : c.args) line += " " + a;
        SCOPED_TRACE(line);
        TempDir d;
        RunResult r = scenario::run(c.tool, c.args, "", d.path);
        EXPECT_EQ(r.status, c.status);
        if (std::string(c.out) == "usage:")
            EXPECT_EQ(r.out.rfind(std::string("usage: ") + c.name + " ", 0), 0u) << r.out;
        else
            EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
    }
}

// The = form reaches the tool as the spaced one does: the same run, the same summary.
TEST(ToolOptions, SoakTakesTheEqualsForm) {
    TempDir d;
    RunResult spaced =
        scenario::run(HVBURN_SOAK_BIN, {"--seed", "2", "--runs", "2", "--quiet"}, "", d.path);
    RunResult joined =
        scenario::run(HVBURN_SOAK_BIN, {"--seed=2", "--runs=2", "--quiet"}, "", d.path);
    EXPECT_EQ(joined.status, 0) << joined.err;
    EXPECT_EQ(spaced.status, 0) << spaced.err;
    const auto head = [](const std::string& s) { return s.substr(0, s.find(" jobs")); };
    EXPECT_EQ(head(joined.out), "hvburn-soak: seed 2, runs 0-1 (2 runs), 1");
    EXPECT_EQ(head(joined.out), head(spaced.out));
}

RunResult mkimage(const std::vector<std::string>& args, const TempDir& d) {
    return scenario::run(HVMKIMAGE_BIN, args, "", d.path);
}

// A board made from a preset in `d`, its hvburn.cfg beside it.
void board(const TempDir& d, const std::string& preset) {
    std::filesystem::copy_file(HV_SOURCE_DIR "/hvburn.cfg", d.path / "hvburn.cfg");
    RunResult r =
        scenario::run_sim({"--preset", preset, "--machine", "m.toml", "--", "-i"}, "", d.path);
    ASSERT_EQ(r.status, 0) << r.err;
}

RunResult hvburn(const TempDir& d, const std::vector<std::string>& words) {
    std::vector<std::string> a = {"--machine", "m.toml", "--"};
    a.insert(a.end(), words.begin(), words.end());
    return scenario::run_sim(a, "", d.path);
}

// What hvburn-mkimage --show says of a line's field ("card number", "BIOS version" ...).
std::string shown(const std::string& show, const std::string& field) {
    const std::size_t at = show.find("  " + field + " ");
    if (at == std::string::npos) return "";
    const std::size_t from = show.find_first_not_of(' ', at + 2 + field.size());
    return show.substr(from, show.find('\n', from) - from);
}

// NV images and bundles of them, made by the tool, on the NV boards: written, compared equal, and
// the part holds them afterwards.
TEST(MkimageNv, ImagesAndBundlesProgramAndVerifyOnTheNvPresets) {
    struct Case {
        const char* preset;
        std::vector<std::string> image;  // hvburn-mkimage options of the image
        bool bundle;
    };
    const Case cases[] = {
        {"nv", {"--nv", "--bios-version", "F7c"}, false},
        {"nv", {"--nv", "--bios-version", "F7c"}, true},
        {"nv-parallel", {"--nv", "--device", "0x0040", "--model", "HV6800"}, false},
        {"nv-parallel", {"--nv", "--device", "0x0040", "--model", "HV6800"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.preset) + (c.bundle ? " bundle" : " image"));
        TempDir d;
        board(d, c.preset);
        std::vector<std::string> a = c.image;
        a.insert(a.end(), {"-o", "nv.rom"});
        ASSERT_EQ(mkimage(a, d).status, 0);
        std::string file = "nv.rom";
        if (c.bundle) {
            ASSERT_EQ(mkimage({"--bundle", "-o", "nv.bin", "1=nv.rom", "4=nv.rom"}, d).status, 0);
            file = "nv.bin";
            EXPECT_NE(mkimage({"--show", "nv.bin"}, d).out.find("  slot 4 at "), std::string::npos);
        }
        RunResult r = hvburn(d, {"-p", file});
        EXPECT_EQ(r.status, 0);
        EXPECT_NE(r.out.find(kNvUpdated), std::string::npos) << r.out;
        EXPECT_NE(r.out.find(kNvNoMiscompares), std::string::npos) << r.out;
        ASSERT_EQ(hvburn(d, {"-s", "after.rom"}).status, 0);
        const std::string image = read_file(d.path / "nv.rom");
        EXPECT_TRUE(read_file(d.path / "after.rom").substr(0, image.size()) == image);
    }
}

// --like on each preset's saved ROM: with nothing changed the board takes it (an ATI board finds it
// already there); with another BIOS version it is written and verified, and the board then holds
// the same ids, card number and part number as before with the new version.
TEST(MkimageLike, ASavedRomMakesAnImageItsBoardAccepts) {
    struct Case {
        const char* preset;
        std::vector<std::string> save;  // the save command's words
        const char* program;            // the program command the board takes
        std::string same;               // what -p of the unchanged copy prints
        std::string written;            // what -p of the changed one prints
    };
    const Case cases[] = {
        // The whole part (-s FILE 128): the copy is cut to the image its length byte gives.
        {"ati",
         {"-s", "saved.rom", "128"},
         "-p",
         kAlreadyProgrammed,
         "65536 of 65536" + kBytesVerified + "."},
        {"ati-serial",
         {"-s", "saved.rom", "128"},
         "-p",
         kAlreadyProgrammed,
         "65536 of 65536" + kBytesVerified + "."},
        // Inverted wiring takes only -pi.
        {"ati-r200",
         {"-s", "saved.rom"},
         "-pi",
         kAlreadyProgrammed,
         "65536 of 65536" + kBytesVerified + "."},
        {"nv", {"-s", "saved.rom"}, "-p", kNvNoMiscompares, kNvNoMiscompares},
        {"nv-parallel", {"-s", "saved.rom"}, "-p", kNvNoMiscompares, kNvNoMiscompares},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.preset);
        TempDir d;
        board(d, c.preset);
        ASSERT_EQ(hvburn(d, c.save).status, 0);
        const std::string before = mkimage({"--show", "saved.rom"}, d).out;

        ASSERT_EQ(mkimage({"--like", "saved.rom", "-o", "same.rom"}, d).status, 0);
        RunResult same = hvburn(d, {c.program, "same.rom"});
        EXPECT_NE(same.out.find(c.same), std::string::npos) << same.out;
        EXPECT_EQ(same.out.find(kNoMatch), std::string::npos) << same.out;

        ASSERT_EQ(
            mkimage({"--like", "saved.rom", "--bios-version", "Z9", "-o", "new.rom"}, d).status, 0);
        RunResult written = hvburn(d, {c.program, "new.rom"});
        EXPECT_NE(written.out.find(c.written), std::string::npos) << written.out;
        ASSERT_EQ(hvburn(d, {"-s", "after.rom"}).status, 0);
        const std::string after = mkimage({"--show", "after.rom"}, d).out;
        for (const char* field : {"PCI ids", "card number", "part number", "engine"})
            EXPECT_EQ(shown(after, field), shown(before, field)) << field;
        EXPECT_EQ(shown(after, "BIOS version").substr(0, 3),
                  "Z9" + shown(before, "BIOS version").substr(2, 1));
        EXPECT_NE(shown(after, "checksum").find("(valid)"), std::string::npos) << after;
    }
}

// What --show prints of an image and of a bundle, field by field.
TEST(MkimageShow, ShowsEachFieldAndEachSlot) {
    TempDir d;
    ASSERT_EQ(mkimage({"--card", "3", "--device", "0x5157", "--part", "113-55555-102",
                       "--bios-version", "G12b", "-o", "a.rom"},
                      d)
                  .status,
              0);
    ASSERT_EQ(mkimage({"--nv", "--no-tag", "-o", "n.rom"}, d).status, 0);
    ASSERT_EQ(mkimage({"--bundle", "-o", "b.bin", "2=a.rom", "5=n.rom"}, d).status, 0);
    RunResult a = mkimage({"--show", "a.rom"}, d);
    EXPECT_EQ(a.status, 0);
    EXPECT_EQ(a.out.substr(0, a.out.find('\n')), "a.rom: an image, 32768 bytes");
    EXPECT_EQ(shown(a.out, "engine"), "ATI");
    EXPECT_EQ(shown(a.out, "PCI ids"), "1002:5157 (PCI data at 180h)");
    EXPECT_EQ(shown(a.out, "card number"), "3");
    EXPECT_EQ(shown(a.out, "part number"), "113-55555-102");
    EXPECT_EQ(shown(a.out, "BIOS version"), "G12b (maker tag at 200h, revision 22, model HV9250)");
    EXPECT_EQ(shown(a.out, "length"), "32768 bytes (length byte 40h), 32768 bytes held");
    EXPECT_EQ(shown(a.out, "checksum").substr(8), "option-ROM sum 00h (valid)");

    RunResult b = mkimage({"--show", "b.bin"}, d);
    EXPECT_EQ(b.status, 0);
    EXPECT_EQ(b.out.substr(0, b.out.find('\n')), "b.bin: a bundle, 65584 bytes");
    const std::size_t s2 = b.out.find("  slot 2 at 30h:\n"),
                      s5 = b.out.find("  slot 5 at 8030h:\n");
    ASSERT_NE(s2, std::string::npos) << b.out;
    ASSERT_NE(s5, std::string::npos) << b.out;
    EXPECT_EQ(shown(b.out.substr(s2, s5 - s2), "card number"), "3");
    EXPECT_EQ(shown(b.out.substr(s5), "engine"), "NV");
    EXPECT_EQ(shown(b.out.substr(s5), "card number"), "none (no maker tag)");
    EXPECT_EQ(shown(b.out.substr(s5), "NV version"), "Version 5.17.00.26.01");

    // A checksum broken on purpose shows as such.
    ASSERT_EQ(mkimage({"--no-checksum", "--text", "0x7FFF:x", "-o", "c.rom"}, d).status, 0);
    EXPECT_NE(shown(mkimage({"--show", "c.rom"}, d).out, "checksum").find("(invalid)"),
              std::string::npos);
}

// What --like refuses: a bundle, a file that is no image, options that would change its layout.
TEST(MkimageLike, RefusesWhatItCannotCopy) {
    TempDir d;
    ASSERT_EQ(mkimage({"-o", "a.rom"}, d).status, 0);
    ASSERT_EQ(mkimage({"--bundle", "-o", "b.bin", "1=a.rom"}, d).status, 0);
    scenario::write_file(d.path / "short.rom", read_file(d.path / "a.rom").substr(0, 4096));
    scenario::write_file(d.path / "text.rom", "not an image\n");
    const struct {
        std::vector<std::string> args;
        const char* err;
    } cases[] = {
        {{"--like", "b.bin", "-o", "x.rom"},
         "hvburn-mkimage: --like: 'b.bin' is a bundle; give one image (what hvburn -s saved)\n"},
        {{"--like", "short.rom", "-o", "x.rom"},
         "hvburn-mkimage: --like: 'short.rom' holds 4096 bytes of its 32768-byte image\n"},
        {{"--like", "text.rom", "-o", "x.rom"},
         "hvburn-mkimage: --like: 'text.rom' is no BIOS image (no ROM header, length or PCI "
         "data)\n"},
        {{"--like", "a.rom", "--length", "0x20", "-o", "x.rom"},
         "hvburn-mkimage: --length cannot be combined with --like\n"},
        {{"--like", "a.rom", "--part", "113-12345-1010", "-o", "x.rom"},
         "hvburn-mkimage: --part: at most 13 characters, as the saved text\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[1]);
        RunResult r = mkimage(c.args, d);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, c.err);
        EXPECT_FALSE(std::filesystem::exists(d.path / "x.rom"));
    }
}

}  // namespace
#endif
