// Machine files, flash images, power cuts, the state file and the presets.
#include <gtest/gtest.h>
#include <toml++/toml.h>

#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>

#include "platform/platform.h"
#include "sim/machine.h"
#include "sim/parts.h"
#include "sim/presets.h"
#include "sim/trace_line.h"
#include "sim_fixture.h"

namespace {

using simtest::PowerCut;
using simtest::Scratch;

// Reads the file as raw bytes, so image cells compare exactly as stored. A file that cannot be
// opened gives an empty string, not an error, which is why several tests check the size before
// they look at the contents.
std::string slurp(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

const char* kAtiHead = "[[device]]\ntype = \"ati\"\nbus = 1\ndevice = 0\ndevice_id = 0x5159\n";

// The polls' rounds are counted by a division without a divide instruction: it must give the
// quotient exactly, at the multiples of the divisor, just below them and up to the largest
// dividend, where the reciprocal's product falls furthest short.
TEST(FixedDivisor, GivesTheQuotientOfEveryDividend) {
    // Small divisors, then one just past 32 bits, one just past half the 64-bit range and the
    // largest value there is.
    const std::uint64_t divisors[] = {
        2, 3, 7, 500, 1500, 2600, 1000000007, 0x100000001ull, 0x8000000000000001ull, UINT64_MAX};
    for (const std::uint64_t d : divisors) {
        const sim::FixedDivisor div(d);
        // For the largest divisors 3 * d and d + 1 wrap around 64 bits. That does no harm: the
        // wrapped value is simply another dividend, and the expected quotient is taken from it.
        // UINT64_MAX / d * d is the largest multiple of d that fits, for 500 it is
        // 18446744073709551500, and the entry after it is one below, where the quotient must drop
        // by one.
        const std::uint64_t at[] = {0,
                                    1,
                                    d - 1,
                                    d,
                                    d + 1,
                                    3 * d - 1,
                                    3 * d,
                                    12345678 * (d % 1000 + 1),
                                    UINT64_MAX / 2,
                                    UINT64_MAX / d * d,
                                    UINT64_MAX / d * d - 1,
                                    UINT64_MAX - 1,
                                    UINT64_MAX};
        for (const std::uint64_t x : at) EXPECT_EQ(div.quotient(x), x / d) << x << " / " << d;
    }
}

TEST(MachineFile, MalformedFilesNameFileLineAndProblem) {
    struct Case {
        const char* name;
        std::string text;
        std::string want;  // the whole message starts with this
    };
    // A std::string, because two C strings cannot be joined with +.
    const std::string ati = kAtiHead;
    const Case cases[] = {
        {"syntax", ati + "bus = = 2\n", "m.toml:6: "},
        {"unknown device key", ati + "devce_id = 1\n",
         "m.toml:6: unknown key 'devce_id' in [[device]]"},
        {"unknown top-level key", "machine = 1\n", "m.toml:1: unknown key 'machine'"},
        {"key of another type", ati + "strap_serial = true\n",
         "m.toml:6: key 'strap_serial' does not apply to type 'ati'"},
        {"wrong type", ati + "strap = \"4\"\n", "m.toml:6: 'strap' must be an integer"},
        {"out of range", ati + "private_id = 16\n", "m.toml:6: 'private_id' = 16 is out of range"},
        {"device number", "[[device]]\ntype = \"ati\"\nbus = 1\ndevice = 32\ndevice_id = 1\n",
         "m.toml:4: 'device' = 32 is out of range"},
        {"bad link", ati + "link = \"isa\"\n", "m.toml:6: link 'isa' is not"},
        {"bad type", "[[device]]\ntype = \"s3\"\n", "m.toml:2: type 's3' is not"},
        {"missing device_id", "[[device]]\ntype = \"nv\"\nbus = 2\ndevice = 0\n",
         "m.toml:1: [[device]] needs 'device_id'"},
        {"pci without vendor", "[[device]]\ntype = \"pci\"\nbus = 0\ndevice = 0\ndevice_id = 1\n",
         "m.toml:1: a \"pci\" device needs 'vendor_id'"},
        {"two functions at one address", ati + "\n" + ati,
         "m.toml:7: two functions at 01:00.0 (the other is at line 1)"},
        {"unknown aperture", ati + "bars = { vram = 0 }\n",
         "m.toml:6: type 'ati' has no aperture 'vram'"},
        {"misaligned BAR", ati + "bars = { regs = 0xfe001000 }\n",
         "m.toml:6: 'bars.regs' = 0xFE001000 is not aligned"},
        {"size not a power of two", ati + "bar_sizes = { rom = 0x30000 }\n",
         "m.toml:6: 'bar_sizes.rom' must be a power of two"},
        {"register outside the aperture", ati + "registers = { 0x10000 = 1 }\n",
         "m.toml:6: register offset '0x10000' is not a dword inside"},
        {"refuse_map of an I/O aperture", ati + "refuse_map = [\"io\"]\n",
         "m.toml:6: type 'ati' has no memory aperture 'io'"},
        {"unknown part", ati + "[device.flash]\npart = \"sst39sf020\"\n",
         "m.toml:7: unknown part 'sst39sf020'"},
        {"flash without part", ati + "[device.flash]\nimage = \"x.rom\"\n",
         "m.toml:6: [device.flash] needs 'part'"},
        {"unknown flash key", ati + "[device.flash]\npart = \"m25p05\"\nwireing = \"direct\"\n",
         "m.toml:8: unknown key 'wireing' in [device.flash]"},
        {"wiring of a serial part",
         ati + "[device.flash]\npart = \"m25p05\"\nwiring = \"inverted\"\n",
         "m.toml:8: wiring 'inverted' needs a parallel part"},
        {"timing neither typical nor max",
         ati + "[device.flash]\npart = \"sst39sf010\"\ntiming = \"slow\"\n",
         "m.toml:8: timing 'slow' is not typical or max"},
        {"timing not a string", ati + "[device.flash]\npart = \"m25p05\"\ntiming = 1\n",
         "m.toml:8: 'timing' must be a string"},
        {"timing times with an unknown key",
         ati + "[device.flash]\npart = \"m25p05\"\ntiming = { erase_us = 5 }\n",
         "m.toml:8: timing has program_us, sector_erase_us and chip_erase_us, not 'erase_us'"},
        {"timing time out of range",
         ati + "[device.flash]\npart = \"m25p05\"\ntiming = { program_us = -1 }\n",
         "m.toml:8: 'timing.program_us' = -1 is out of range"},
        {"unknown fault", ati + "[device.flash]\npart = \"m25p05\"\nfaults = { slow = true }\n",
         "m.toml:8: unknown fault 'slow'"},
        {"stuck bits past the part",
         ati + "[device.flash]\npart = \"m25p05\"\nfaults = { stuck_bits = [{ offset = 0x10000, "
               "mask = 1 }] }\n",
         "m.toml:8: 'offset' = 65536 is out of range"},
        {"eeprom on an ATI board", ati + "[device.eeprom]\npart = \"m25p05\"\n",
         "m.toml:6: key 'eeprom' does not apply to type 'ati'"},
        {"custom part without size", ati + "[device.flash]\npart = \"spi-custom\"\n",
         "m.toml:7: part 'spi-custom' needs 'size'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a directory of its own, so an image file made by one load cannot affect
        // the next.
        Scratch s;
        std::string err;
        EXPECT_EQ(simtest::load(c.text, s, &err), nullptr);
        // Only the start of the message is compared, and the rest of its wording is free. A
        // message shorter than the expected text is cut to its own length and fails the comparison
        // without throwing.
        EXPECT_EQ(err.substr(0, c.want.size()), c.want) << err;
    }
}

// TOML keeps text beyond ASCII to strings and comments. Elsewhere (and where a backslash ends a
// line of a string) the reader tests each character for whitespace, a test that has no answer for
// much of that text: such a file is refused before it is read, naming the line (found by
// fuzz_machine). Strings and comments keep any text.
TEST(MachineFile, NonAsciiTextOnlyInStringsAndComments) {
    struct Case {
        const char* name;
        std::string text;
        const char* refused;  // the message's start, nullptr when the file loads
    };
    const std::string ati = kAtiHead;
    const std::string flash = ati + "[device.flash]\npart = \"m25p05\"\n";
    const Case cases[] = {
        {"a comment", "# Caf\xC3\xA9 board\n" + ati, nullptr},
        {"a byte-order mark", "\xEF\xBB\xBF" + ati, nullptr},
        {"a basic string", flash + "image = \"bios-\xC3\xA9.rom\"\n", nullptr},
        {"a literal string", flash + "image = 'bios-\xC3\xBC.rom'\n", nullptr},
        {"a multi-line literal string", flash + "image = \'\'\'bios-\xC3\xBC.rom\'\'\'\n", nullptr},
        {"a multi-line basic string", flash + "image = \"\"\"bios-\xC2\xA1.rom\"\"\"\n", nullptr},
        {"a value after a comment", "# a board\n" + ati + "strap = \xC2\xA1\n",
         "m.toml:7: non-ASCII text"},
        {"a key", "\xC3\xA9 = 1\n", "m.toml:1: non-ASCII text"},
        {"after a backslash", flash + "image = \"a\\\xC3\xA9.rom\"\n", "m.toml:8: non-ASCII text"},
        {"a line a backslash continues", flash + "image = \"\"\"a\\\n  \xC3\xA9.rom\"\"\"\n",
         "m.toml:9: non-ASCII text"},
        {"after a string", flash + "image = \"a.rom\" \xE3\x80\x81\n", "m.toml:8: non-ASCII text"},
        {"a quote inside a bare value", ati + "strap = 2\"0 \xEF\xBA\xBF\"\n",
         "m.toml:6: non-ASCII text"},
        {"a quoted part of a dotted key", ati + "a.\"\xC3\xA9\" = 1\n", "m.toml:6: non-ASCII text"},
        // Read, then refused for what the string names.
        {"an array's strings", ati + "refuse_map = [\n  # \xC3\xA9\n  \"fb\", \"\xC3\xA9\" ]\n",
         "m.toml:8: type 'ati' has no memory aperture '\xC3\xA9'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scratch s;
        std::string err;
        auto m = simtest::load(c.text, s, &err);
        if (c.refused == nullptr) {
            EXPECT_NE(m, nullptr) << err;
        } else {
            EXPECT_EQ(m, nullptr);
            EXPECT_EQ(err.substr(0, std::strlen(c.refused)), c.refused) << err;
        }
    }
}

// A part's timing given as times replaces those it names and keeps the typical ones of the rest.
TEST(MachineFile, TimingGivenAsTimes) {
    Scratch s;
    std::string err;
    auto m = simtest::load(std::string(kAtiHead) +
                               "[device.flash]\npart = \"m25p05\"\n"
                               "timing = { program_us = 20, chip_erase_us = 300 }\n",
                           s, &err);
    ASSERT_NE(m, nullptr) << err;
    // The cast gives null both for an empty slot and for a function of another type, so the
    // assertion after it covers both.
    auto* ati = dynamic_cast<sim::AtiAdapter*>(m->function_at(1, 0, 0));
    ASSERT_NE(ati, nullptr);
    // The file gives microseconds and the part holds nanoseconds: 20 becomes 20000 and 300 becomes
    // 300000. The sector erase time is not named in the file, so it must equal the one in the
    // parts table.
    const sim::PartTimes t = ati->flash()->times();
    EXPECT_EQ(t.program_ns, 20000u);
    EXPECT_EQ(t.chip_erase_ns, 300000u);
    EXPECT_EQ(t.sector_erase_ns, sim::find_part("m25p05")->sector_erase_ns);
}

// The refusal is one line even where it quotes a line end or another control character of the
// file: the parser's own text ("saw '\n'") and a quoted key that holds one.
TEST(MachineFile, RefusalQuotingControlCharactersStaysOneLine) {
    struct Case {
        const char* name;
        std::string text;
        std::string want;  // the whole message starts with this
    };
    // The doubled backslash leaves a TOML escape in the file, so the parsed key really contains a
    // line end or a tab. The message must show it escaped again: the line end as a backslash and
    // an n, the tab as \x09.
    const Case cases[] = {
        {"parser stops at a line end", "bus = i\n", "m.toml:1: "},
        {"key with a line end", "\"a\\nb\" = 1\n", "m.toml:1: unknown key 'a\\nb'"},
        {"key with a tab", "\"a\\tb\" = 1\n", "m.toml:1: unknown key 'a\\x09b'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scratch s;
        std::string err;
        EXPECT_EQ(simtest::load(c.text, s, &err), nullptr);
        // Looks for the raw characters anywhere in the message, not just in the part compared
        // below.
        EXPECT_EQ(err.find_first_of("\n\t"), std::string::npos) << err;
        EXPECT_EQ(err.substr(0, c.want.size()), c.want) << err;
    }
}

// One machine with all three device types, loaded from a full example. The checks follow a few
// settings to where a program would see them: the strap in a register, the EEPROM's effect on the
// NV strap, and the image file on disk.
TEST(MachineFile, DesignExampleLoads) {
    Scratch s;
    std::string err;
    auto m = simtest::load(R"(
[[device]]
type = "ati"
bus = 1
device = 0
device_id = 0x5159
link = "agp"
command = 0x0003
strap = 4
private_id = 0
bars = { fb = 0xd0000000, io = 0xc000, regs = 0xfe000000, rom = 0x0 }
registers = { 0x0040 = 0x00000000 }
[device.flash]
part = "sst39sf010"
image = "ati0.rom"
wiring = "direct"
faults = { }

[[device]]
type = "nv"
bus = 2
device = 0
device_id = 0x0141
link = "pcie"
bars = { regs = 0xf0000000 }
[device.eeprom]
part = "sst25vf512"
image = "nv0.rom"

[[device]]
type = "pci"
bus = 0
device = 2
vendor_id = 0x8086
device_id = 0x2562
class = 0x030000
link = "pci"
)",
                           s, &err);
    ASSERT_NE(m, nullptr) << err;
    auto* ati = dynamic_cast<sim::AtiAdapter*>(m->function_at(1, 0, 0));
    auto* nv = dynamic_cast<sim::NvAdapter*>(m->function_at(2, 0, 0));
    ASSERT_TRUE(ati && nv && m->function_at(0, 2, 0));
    // The shift binds before the mask, so this reads bits 20 to 23 of register 0xE4, where the
    // file's `strap = 4` must appear.
    EXPECT_EQ(ati->registers().get(0xE4) >> 20 & 0xF, 4u);
    // A serial EEPROM sets the NV strap to serial unless the file says otherwise.
    EXPECT_EQ(nv->register_dword(0x101000) & 0x60000000u, 0x60000000u);
    // No such image existed before the load, so loading alone must have created it, at the full
    // size of the part.
    EXPECT_EQ(std::filesystem::file_size(s.dir / "nv0.rom"), 64u * 1024);
}

// The first board leaves all its BARs open and the second fixes only its registers. The assigned
// ranges must therefore keep clear of one another and of the fixed one at 0xc0000000.
TEST(MachineFile, OpenBarsAreAssignedWithoutOverlap) {
    Scratch s;
    auto m = simtest::load(std::string(kAtiHead) +
                               "[[device]]\ntype = \"ati\"\nbus = 2\ndevice = 0\n"
                               "device_id = 0x5159\nbars = { regs = 0xc0000000 }\n",
                           s);
    ASSERT_NE(m, nullptr);
    struct Range {
        std::uint32_t base, size;
    };
    // Collects the memory ranges of all functions, so overlaps are caught between boards as well
    // as within one.
    std::vector<Range> seen;
    for (const auto& f : m->functions())
        for (sim::Aperture a : {sim::Aperture::kFb, sim::Aperture::kRegs, sim::Aperture::kIo}) {
            Range r{};
            ASSERT_TRUE(f->aperture_range(a, &r.base, &r.size));
            // A BAR decodes a block that starts at a multiple of its size, so any remainder here
            // would be an address the register cannot hold.
            EXPECT_EQ(r.base % r.size, 0u);
            // I/O ports are an address space of their own, so their numbers may coincide with
            // memory addresses without a conflict.
            if (a == sim::Aperture::kIo) continue;
            for (const Range& o : seen) {
                // Two half-open ranges overlap when each starts before the other ends. Ranges that
                // merely touch pass: for 0x1000-0x2000 and 0x2000-0x3000 the second comparison is
                // 0x2000 < 0x2000, which is false.
                EXPECT_FALSE(r.base < o.base + o.size && o.base < r.base + r.size);
            }
            seen.push_back(r);
        }
}

TEST(FlashImage, CreatedErasedAtThePartSizeAndKeptAcrossRuns) {
    for (const sim::PartInfo& p : sim::all_parts()) {
        // A part listed with size 0 has no size of its own to hold the image to.
        if (p.size == 0) continue;
        SCOPED_TRACE(p.name);
        Scratch s;
        std::string text = std::string(kAtiHead) + "[device.flash]\npart = \"" +
                           std::string(p.name) + "\"\nimage = \"f.rom\"\n";
        auto m = simtest::load(text, s);
        ASSERT_NE(m, nullptr);
        std::string img = slurp(s.dir / "f.rom");
        ASSERT_EQ(img.size(), p.size);
        // Erased flash reads as all ones, so a new image must not contain any other byte.
        EXPECT_EQ(img.find_first_not_of('\xFF'), std::string::npos);
    }
    // Cells changed in one run are there in the next, and in the file before the run ends.
    Scratch s;
    std::string text =
        std::string(kAtiHead) + "[device.flash]\npart = \"at49f512\"\nimage = \"f.rom\"\n";
    {
        auto m = simtest::load(text, s);
        auto* ati = dynamic_cast<sim::AtiAdapter*>(m->function_at(1, 0, 0));
        // 0x5A and then 0xF0 leave 0x50, the bits set in both, since a second programming cannot
        // bring a cleared bit back.
        ati->flash()->cells.program(0x10, 0x5A);
        ati->flash()->cells.program(0x10, 0xF0);  // programming only clears bits
        // The file is read while the machine still exists, so the change must have reached it
        // without waiting for the destructor.
        EXPECT_EQ(slurp(s.dir / "f.rom")[0x10], '\x50');
    }
    // The first machine is gone at the end of the block above, so the value read here can only
    // come from the image file.
    auto m = simtest::load(text, s);
    auto* ati = dynamic_cast<sim::AtiAdapter*>(m->function_at(1, 0, 0));
    EXPECT_EQ(ati->flash()->cells.read(0x10), 0x50);
    EXPECT_EQ(ati->flash()->cells.read(0x10 + 64 * 1024), 0x50);  // unconnected address lines
    // The range takes in offset 0x10. Erasing is what sets bits back to one.
    ati->flash()->cells.erase(0, 0x1000);
    EXPECT_EQ(ati->flash()->cells.read(0x10), 0xFF);
}

// Address lines past the part are not connected: every access lands on the cell the address
// names modulo the size, whether or not the size is a power of two.
TEST(FlashImage, AddressesPastThePartWrapAtItsSize) {
    // The last two sizes are not powers of two, so masking the address with size - 1 would fail:
    // 0x3010 in a part of 0x3000 bytes must reach cell 0x10, but masked with 0x2FFF it would reach
    // 0x2010.
    for (std::uint32_t size : {0x10000u, 0x3000u, 0x1001u}) {
        SCOPED_TRACE(size);
        Scratch s;
        auto m = simtest::load(std::string(kAtiHead) +
                                   "[device.flash]\npart = \"spi-custom\"\nimage = \"f.rom\"\n"
                                   "size = " +
                                   std::to_string(size) + "\n",
                               s);
        ASSERT_NE(m, nullptr);
        auto* ati = dynamic_cast<sim::AtiAdapter*>(m->function_at(1, 0, 0));
        sim::FlashStorage& cells = ati->flash()->cells;
        cells.program(0x10 + size, 0x5A);
        cells.program(0x10 + 2 * size, 0xF0);  // programming only clears bits
        cells.store(0x20 + 2 * size, 0x3C);
        EXPECT_EQ(cells.read(0x10), 0x50);
        EXPECT_EQ(cells.read(0x10 + 3 * size), 0x50);
        EXPECT_EQ(cells.read(0x20 + size), 0x3C);
        // The last cell of the part is a neighbour of the wrap and must remain erased.
        EXPECT_EQ(cells.read(size - 1), 0xFF);
        const std::string img = slurp(s.dir / "f.rom");
        ASSERT_EQ(img.size(), size);
        // The writes went in at one and two sizes past the part, yet the image keeps its length
        // and its first and last changed bytes are at 0x10 and 0x20.
        EXPECT_EQ(img.find_first_not_of('\xFF'), 0x10u);
        EXPECT_EQ(img.find_last_not_of('\xFF'), 0x20u);
    }
}

TEST(FlashImage, ShortImagesAreFilledAndLongOnesRefused) {
    Scratch s;
    std::string text =
        std::string(kAtiHead) + "[device.flash]\npart = \"m25p05\"\nimage = \"f.rom\"\n";
    { std::ofstream(s.dir / "f.rom", std::ios::binary) << "\x55\xAA"; }
    ASSERT_NE(simtest::load(text, s), nullptr);
    std::string img = slurp(s.dir / "f.rom");
    ASSERT_EQ(img.size(), 64u * 1024);
    // The two bytes that were there stay at the front, and the fill after them is 0xFF, as in
    // erased cells.
    EXPECT_EQ(img.substr(0, 3), std::string("\x55\xAA\xFF", 3));
    { std::ofstream(s.dir / "f.rom", std::ios::binary) << std::string(64 * 1024 + 1, '\0'); }
    std::string err;
    EXPECT_EQ(simtest::load(text, s, &err), nullptr);
    EXPECT_NE(err.find("m.toml:8: image"), std::string::npos) << err;
}

// Only bit 0 of offset 0x100 is stuck. Programming zero there leaves 0x01, while its neighbour at
// 0x101, programmed the same way, goes to zero. The image file holds the value with the stuck bit,
// just as a read gives it.
TEST(FlashImage, StuckBitsReadOneAndNeverProgram) {
    Scratch s;
    auto m = simtest::load(std::string(kAtiHead) +
                               "[device.flash]\npart = \"sst39sf010\"\nimage = \"f.rom\"\n"
                               "faults = { stuck_bits = [{ offset = 0x100, mask = 0x01 }] }\n",
                           s);
    auto* ati = dynamic_cast<sim::AtiAdapter*>(m->function_at(1, 0, 0));
    ati->flash()->cells.program(0x100, 0x00);
    ati->flash()->cells.program(0x101, 0x00);
    EXPECT_EQ(ati->flash()->cells.read(0x100), 0x01);
    EXPECT_EQ(ati->flash()->cells.read(0x101), 0x00);
    EXPECT_EQ(slurp(s.dir / "f.rom")[0x100], '\x01');
}

// A board whose ROM window accepts plain stores straight into flash, so that each test byte
// written is one bus write. A cut leaves the platform call as a PowerCut exception, and the test
// then looks at what the image file holds.
class Cuts : public testing::Test {
  protected:
    void SetUp() override {
        m = simtest::load(std::string(kAtiHead) +
                              "bars = { rom = 0xfd000000 }\n"
                              "registers = { 0x30 = 0x80 }  # ROM write gate open\n"
                              "[device.flash]\npart = \"sst39sf010\"\n"
                              "image = \"f.rom\"\nfaults = { takes_plain_stores = true }\n",
                          s);
        ASSERT_NE(m, nullptr);
        m->set_cut_handler([](const std::string& where) { throw PowerCut(where); });
        // The platform calls below act on the installed machine, so this has to come before them.
        sim::install(m.get());
        plat::enable_pointer_access();
        // Offset 0x30 is the expansion ROM base address, and its bit 0 turns decoding on. This
        // write counts towards the total that set_cut_after_writes works with.
        plat::pcibios_write32(1, 0, 0x30, 0xfd000001);  // write 1
        rom = plat::map_physical(0xfd000000, 0x20000);
    }
    // Taken away here because the fixture's members, the machine among them, are destroyed after
    // TearDown.
    void TearDown() override { sim::install(nullptr); }
    // Declared before the machine and so destroyed after it: the directory with the image outlives
    // the machine that uses it.
    Scratch s;
    std::unique_ptr<sim::Machine> m;
    plat::Window rom;
};

TEST_F(Cuts, AfterTheNthWriteFlashHoldsExactlyTheWritesBefore) {
    // The configuration write in SetUp was number 1, so the stores to offsets 0, 1 and 2 are
    // numbers 2, 3 and 4. The fourth write still lands, and the cut comes right after it.
    m->set_cut_after_writes(4);
    std::string where;
    try {
        for (std::uint32_t i = 0; i < 16; ++i) plat::write8(rom, i, static_cast<std::uint8_t>(i));
    } catch (const PowerCut& e) {
        where = e.what();
    }
    // rfind with position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(where.rfind("power cut after bus write 4 (mem-wr fd000002 8 02)", 0), 0u) << where;
    std::string img = slurp(s.dir / "f.rom");
    // The length is given because the first byte is zero and would otherwise end the literal.
    // Offset 3 still reads 0xFF: its store never happened.
    EXPECT_EQ(img.substr(0, 4), std::string("\x00\x01\x02\xFF", 4));
}

TEST_F(Cuts, AtATimeEvenInTheMiddleOfADelay) {
    // 5 ms, halfway into the 10 ms delay below. The clock must stop at exactly that instant and
    // not at the end of the delay, and the store made before it must be in the image.
    m->set_cut_at_ns(5000000);
    plat::write8(rom, 0, 0x42);
    EXPECT_THROW(plat::delay_ms(10), PowerCut);
    EXPECT_EQ(m->now_ns(), 5000000u);
    EXPECT_EQ(slurp(s.dir / "f.rom")[0], '\x42');
}

TEST(StateFile, HoldsTimeConfigurationRegistersAndTones) {
    Scratch s;
    auto m = simtest::load(simtest::kTwoBoards, s);
    sim::install(m.get());
    // Moves the register aperture from the 0xfe000000 of the machine file to 0xe0000000. The
    // mapping below uses the new base, so the store to 0x30 arrives only if the move took effect.
    plat::pcibios_write32(1, 0, 0x18, 0xe0000000);
    plat::enable_pointer_access();
    plat::Window w = plat::map_physical(0xe0000000, 0x100);
    plat::write32(w, 0x30, 0x80);
    plat::sound(4000);
    plat::delay_ms(10);
    plat::nosound();
    // Left sounding on purpose, so that the state holds one finished tone and one still open.
    plat::sound(880);
    sim::install(nullptr);

    toml::table st = toml::parse(m->state_toml());
    // TOML integers are signed 64-bit, hence the cast of the unsigned clock.
    EXPECT_EQ(st["virtual_time_ns"].value<std::int64_t>(), static_cast<std::int64_t>(m->now_ns()));
    auto* fns = st["function"].as_array();
    ASSERT_TRUE(fns && fns->size() == 2);
    const toml::table& ati = *fns->get(0)->as_table();
    EXPECT_EQ(ati["address"].value<std::string>(), "01:00.0");
    // The config array is indexed by dword, so the base address written at offset 0x18 is entry 6.
    // Entry 0 has the device id in its upper half and the vendor id in its lower half.
    EXPECT_EQ(ati["config"][6].value<std::int64_t>(), 0xe0000000);
    EXPECT_EQ(ati["config"][0].value<std::int64_t>(), 0x51591002);
    // This value came from the store through the window, the next one from the 'registers' table
    // of the machine file.
    EXPECT_EQ(ati["registers"]["0x0030"].value<std::int64_t>(), 0x80);
    EXPECT_EQ(ati["registers"]["0x0040"].value<std::int64_t>(), 0x11223344);
    auto* tones = st["speaker"].as_array();
    ASSERT_TRUE(tones && tones->size() == 2);
    const toml::table& t0 = *tones->get(0)->as_table();
    EXPECT_EQ(t0["hz"].value<std::int64_t>(), 4000);
    // The 10 ms delay in nanoseconds. Just the difference is checked, not the instant at which the
    // tone began.
    EXPECT_EQ(*t0["stop_ns"].value<std::int64_t>() - *t0["start_ns"].value<std::int64_t>(),
              10000000);
    EXPECT_EQ((*tones->get(1)->as_table())["sounding"].value<bool>(), true);
}

// The trace's lines are built without printf, and a tool reading a trace (or a diff against an
// older one) relies on the bytes printf gave: the time's padding and rounding, zeros in front of
// hex fields, and fields wider than their minimum left whole.
TEST(TraceLine, FieldsAreThoseOfPrintf) {
    struct Case {
        std::uint64_t ns;
        std::uint32_t value;
        unsigned width;  // bytes of the access
        unsigned bus, devfn, reg;
    };
    // Times are nanoseconds printed as microseconds with three decimals, so 1001 gives 1.001.
    // 9999999999999 gives 9999999999.999, which is exactly 14 characters.
    const Case cases[] = {
        {0, 0, 1, 0, 0, 0},
        {999, 0x7, 1, 1, 0x08, 0x04},
        {1000, 0xBEEF, 2, 2, 0xFF, 0xFC},
        {1001, 0xDEADBEEF, 4, 0xFF, 0x17, 0x30},
        {999999999, 0x1234, 1, 3, 0x01, 0x10},   // more digits than the access has nibbles
        {9999999999999, 0x80, 4, 0, 0, 0},       // the time fills its 14 columns
        {1234567890123456, 0xFFFF, 2, 0, 0, 0},  // and goes past them
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ns);
        char want[200];
        // An access of `width` bytes is shown as its bits and then as at least two hex digits per
        // byte. The digit count is a minimum: 0x1234 with a width of 1 still prints all four. The
        // cast is there because printf's * takes an int.
        std::snprintf(want, sizeof want, "%14.3f mem-rd %08x %2u %0*x", c.ns / 1000.0, c.value,
                      c.width * 8, static_cast<int>(c.width * 2), c.value);
        EXPECT_EQ(
            sim::TraceLine(c.ns).text("mem-rd ").hex(c.value, 8).sized(c.width, c.value).view(),
            want);
        // devfn packs the device number in its upper five bits and the function in its lower
        // three: 0x17 prints as 02.7.
        std::snprintf(want, sizeof want, "%14.3f cfg-wr %02x:%02x.%u+%02x %2u %0*x", c.ns / 1000.0,
                      c.bus, c.devfn >> 3, c.devfn & 7, c.reg, c.width * 8,
                      static_cast<int>(c.width * 2), c.value);
        EXPECT_EQ(sim::TraceLine(c.ns)
                      .text("cfg-wr ")
                      .config(c.bus, c.devfn, c.reg)
                      .sized(c.width, c.value)
                      .view(),
                  want);
    }
}

TEST(Presets, EveryPresetIsAWorkingMachine) {
    std::set<std::string> names;
    for (const sim::Preset& p : sim::all_presets()) {
        SCOPED_TRACE(p.name);
        // insert reports false for a name already in the set, so two presets sharing a name fail
        // here.
        EXPECT_TRUE(names.insert(std::string(p.name)).second);
        Scratch s;
        std::string err;
        // Old contents of an image the preset names do not survive writing the preset.
        { std::ofstream(s.dir / "box-ati0.rom", std::ios::binary) << "old"; }
        ASSERT_TRUE(sim::write_preset(p, s.dir / "box.toml", &err)) << err;
        auto m = sim::load_machine_file(s.dir / "box.toml", &err);
        ASSERT_NE(m, nullptr) << err;
        // Only presets that refer to this image are checked. The leftover "old" starts with
        // neither expected pair of bytes, so an image left as it was would fail.
        if (sim::preset_text(p, s.dir / "box.toml").find("box-ati0.rom") != std::string::npos) {
            // A preset's demo BIOS image, or erased flash.
            EXPECT_EQ(slurp(s.dir / "box-ati0.rom").substr(0, 2),
                      p.images.empty() ? "\xFF\xFF" : "\x55\xAA");
        }
    }
    // The default name has to be one of those gathered in the loop.
    EXPECT_TRUE(names.count(std::string(sim::kDefaultPreset)));
    // The default machine: an ATI AGP board 5159h on bus 1 with a parallel part.
    Scratch s;
    std::string err;
    ASSERT_TRUE(sim::write_preset(*sim::find_preset("ati"), s.dir / "d.toml", &err));
    auto m = sim::load_machine_file(s.dir / "d.toml", &err);
    auto* ati = dynamic_cast<sim::AtiAdapter*>(m->function_at(1, 0, 0));
    ASSERT_NE(ati, nullptr);
    // The 16 bits at configuration offset 2 are the device id.
    EXPECT_EQ(ati->config_read(0x02, 2), 0x5159u);
    EXPECT_EQ(ati->config_values().strap, 4);
    EXPECT_EQ(ati->flash()->part->name, "sst39sf010");
}

}  // namespace
