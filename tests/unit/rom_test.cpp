// The parallel flash engine against simulated parts: the wiring tables, identification as the
// bus sees it, the three programmers, the lock probe and the image test.
#include "ati/rom.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ati_bench.h"
#include "hw/timing.h"

namespace {

using atitest::Bench;

// One board on bus 1 with `part` behind `wiring`; the image file is blank unless given.
std::string rom_board(const char* part, const char* wiring, const std::string& faults = "",
                      std::uint16_t device_id = 0x5159, const std::string& extra = "") {
    char b[512];
    std::snprintf(b, sizeof b,
                  "[[device]]\ntype = \"ati\"\nbus = 1\ndevice = 0\ndevice_id = 0x%04X\n"
                  "strap = 4\n%s\n[device.flash]\npart = \"%s\"\nimage = \"a.rom\"\n"
                  "wiring = \"%s\"\nfaults = { %s }\n",
                  device_id, extra.c_str(), part, wiring, faults.c_str());
    return b;
}

const char* kParts =
    "asic 5159 FFFF RV100 FFFF 0 0\nasic 5157 FFFF RV200 FFFF 0 0\n"
    "asic 514C FFFF R200 FFFF 0 0\n"
    "rom B5BF SST39SF010 20000 0\nrom 5DBF SST29EE512 10000 128\nrom C1DA W29C011A 20000 128\n"
    "rom D4BF SST39VF512 10000 0\nrom A137 A290011 20000 0\nrom 6E01 Am29LV010B 20000 0\n";

// A set-up adapter with ROM writes enabled.
struct Open {
    plat::Window reg, rom;
    testing::AssertionResult open() {
        FindAdapter();
        if (na != 1) return testing::AssertionFailure() << "adapters: " << na;
        const char* err = SetupAccess(bus[0], dev[0], AdapterFamily(0), &reg, &rom, 1);
        if (err != nullptr) return testing::AssertionFailure() << err;
        read_hwchipid(bus[0], dev[0]);
        RomWriteEnable(reg, AdapterFamily(0));
        return testing::AssertionSuccess();
    }
};

std::vector<BYTE> seeded_pattern(std::size_t n, unsigned seed = 7) {
    std::vector<BYTE> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<BYTE>((i * 31 + seed + (i >> 8)) & 0xFF);
    return v;
}

std::vector<BYTE> cells(Bench& b, std::size_t n) {
    std::vector<BYTE> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = b.ati(1)->flash()->cells.read(i);
    return v;
}

void fill_cells(Bench& b, const std::vector<BYTE>& v) {
    for (std::size_t i = 0; i < v.size(); ++i) b.ati(1)->flash()->cells.store(i, v[i]);
}

struct Store {
    std::uint32_t off;
    unsigned v;
    bool operator==(const Store&) const = default;
};

// The ROM window's byte stores and reads as the bus trace shows them.
struct RomTraffic {
    std::vector<Store> stores;
    std::vector<std::uint32_t> reads;
};

RomTraffic rom_traffic(const std::string& trace, std::uint32_t base) {
    RomTraffic t;
    std::size_t at = 0;
    while (at < trace.size()) {
        std::size_t end = trace.find('\n', at);
        std::string line = trace.substr(at, end - at);
        at = end == std::string::npos ? trace.size() : end + 1;
        unsigned phys = 0, width = 0, v = 0;
        const char* w = std::strstr(line.c_str(), "mem-wr ");
        const char* r = std::strstr(line.c_str(), "mem-rd ");
        const char* p = w != nullptr ? w : r;
        if (p == nullptr || std::sscanf(p + 7, "%x %u %x", &phys, &width, &v) != 3) continue;
        if (phys < base || phys >= base + 0x20000) continue;
        if (w != nullptr)
            t.stores.push_back({phys - base, v});
        else
            t.reads.push_back(phys - base);
    }
    return t;
}

TEST(RomWiring, RemappedTablesCarryCommandsToThePartsLines) {
    RomRemap(1);
    auto off = [](DWORD a) { return (LoAddr[a & 0xFF] | HiAddr[a >> 8]) & 0xFFFF; };
    EXPECT_EQ(off(0x5555), 0x2DAAu);
    EXPECT_EQ(off(0x2AAA), 0xC255u);
    EXPECT_EQ(off(0x0001), 0x0400u);
    EXPECT_EQ(off(0x0000), 0x0000u);
    const struct {
        BYTE v, stored;
    } bytes[] = {{0xAA, 0xD2}, {0x55, 0x2D}, {0x90, 0x48}, {0xF0, 0x78},
                 {0xA0, 0x50}, {0x80, 0x40}, {0x10, 0x08}};
    for (auto c : bytes) {
        EXPECT_EQ(WrData[c.v], c.stored) << std::hex << int(c.v);
        EXPECT_EQ(RdData[c.stored], c.v) << std::hex << int(c.v);
    }
    // One-to-one: every part address has its own window offset, every byte its own value.
    std::vector<bool> seen(0x10000);
    for (DWORD a = 0; a < 0x10000; ++a) seen[off(a)] = true;
    for (DWORD a = 0; a < 0x10000; ++a) ASSERT_TRUE(seen[a]) << a;
    for (int i = 0; i < 256; ++i) EXPECT_EQ(RdData[WrData[i]], i);

    RomRemap(0);
    for (int i = 0; i < 256; ++i) {
        ASSERT_EQ(WrData[i], i);
        ASSERT_EQ(RdData[i], i);
        ASSERT_EQ(LoAddr[i], i);
        ASSERT_EQ(HiAddr[i], i << 8);
    }
}

TEST(RomIdentify, StoresAndReadsOnTheBusInEachWiring) {
    struct Case {
        const char* name;
        DWORD remap;
        bool invert;
        std::vector<Store> stores;
        std::vector<std::uint32_t> reads;
    };
    const Case cases[] = {
        {"direct",
         0,
         false,
         {{0x5555, 0xAA},
          {0x2AAA, 0x55},
          {0x5555, 0x90},
          {0x5555, 0xAA},
          {0x2AAA, 0x55},
          {0x5555, 0xF0}},
         {0x0000, 0x0001}},
        {"remapped",
         1,
         false,
         {{0x2DAA, 0xD2},
          {0xC255, 0x2D},
          {0x2DAA, 0x48},
          {0x2DAA, 0xD2},
          {0xC255, 0x2D},
          {0x2DAA, 0x78}},
         {0x0000, 0x0400}},
        {"inverted, direct tables",
         0,
         true,
         {{0xAAAA, 0x55},
          {0xD555, 0xAA},
          {0xAAAA, 0x6F},
          {0xAAAA, 0x55},
          {0xD555, 0xAA},
          {0xAAAA, 0x0F}},
         {0xFFFF, 0xFFFE}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bench b;
        ASSERT_TRUE(b.start(rom_board("sst39sf010", "direct"), kParts));
        Open o;
        ASSERT_TRUE(o.open());
        RomRemap(c.remap);
        char* text = nullptr;
        std::size_t n = 0;
        FILE* f = open_memstream(&text, &n);
        b.machine().set_trace(f);
        c.invert ? RomID_invert(o.rom) : RomID(o.rom);
        b.machine().set_trace(nullptr);
        std::fclose(f);
        RomTraffic t = rom_traffic(std::string(text, n), o.rom.phys);
        std::free(text);
        EXPECT_EQ(t.stores, c.stores);
        EXPECT_EQ(t.reads, c.reads);
    }
}

TEST(RomIdentify, EachWiringAnswersOnlyToItsOwnRoutine) {
    struct Case {
        const char* wiring;
        DWORD remap;
        bool invert;
        WORD id;
    };
    const Case cases[] = {
        {"direct", 0, false, 0xB5BF},  {"remapped", 1, false, 0xB5BF},
        {"inverted", 0, true, 0xB5BF}, {"remapped", 0, false, 0xFFFF},
        {"direct", 1, false, 0xFFFF},  {"inverted", 0, false, 0xFFFF},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.wiring) + (c.remap ? " remap" : "") + (c.invert ? " inv" : ""));
        Bench b;
        ASSERT_TRUE(b.start(rom_board("sst39sf010", c.wiring), kParts));
        Open o;
        ASSERT_TRUE(o.open());
        RomRemap(c.remap);
        const WORD id = c.invert ? RomID_invert(o.rom) : RomID(o.rom);
        // A part not in software-ID mode answers with its erased cells.
        EXPECT_EQ(id, c.id);
        EXPECT_FALSE(b.ati(1) == nullptr);
    }
}

// The identification as the commands run it leaves every cell as it found it: a part that took
// its command stores as data (an unprotected part, a board whose wiring turns the commands into
// stores elsewhere, a serial part behind a parallel strap) gets its cells back, and a sound part
// sees the identification's six stores and no more.
TEST(RomIdentify, CellsTheCommandsChangedArePutBackAndASoundPartSeesNoMoreStores) {
    struct Case {
        const char* part;
        const char* wiring;
        const char* faults;
        DWORD remap;
        bool invert;
        std::uint16_t device_id;
        std::size_t size;
        bool sound;  // the commands reach the part as commands
    };
    const char* plain = "takes_plain_stores = true";
    const Case cases[] = {
        {"sst39sf010", "direct", "", 0, false, 0x5159, 0x20000, true},
        {"sst39sf010", "remapped", "", 1, false, 0x5159, 0x20000, true},
        {"am29lv010", "inverted", "", 0, true, 0x514C, 0x20000, true},
        {"sst39sf010", "direct", plain, 0, false, 0x5159, 0x20000, true},
        {"sst39sf010", "remapped", plain, 0, false, 0x5159, 0x20000, false},
        {"sst39sf010", "inverted", plain, 0, false, 0x5159, 0x20000, false},
        {"sst39sf010", "inverted", plain, 1, false, 0x5159, 0x20000, false},
        {"m25p05", "direct", plain, 0, false, 0x5159, 0x10000, false},
        {"m25p10", "direct", plain, 0, false, 0x5159, 0x20000, false},
        {"pm25lv512", "direct", plain, 1, false, 0x5159, 0x10000, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.part) + " " + c.wiring + " " + c.faults +
                     (c.remap ? " remap" : "") + (c.invert ? " inv" : ""));
        Bench b;
        ASSERT_TRUE(b.start(rom_board(c.part, c.wiring, c.faults, c.device_id), kParts));
        const std::vector<BYTE> old = seeded_pattern(c.size, 5);
        fill_cells(b, old);
        Open o;
        ASSERT_TRUE(o.open());
        RomRemap(c.remap);
        // The bus is traced on the sound parts only: a serial part is written whole again.
        char* text = nullptr;
        std::size_t n = 0;
        FILE* f = c.sound ? open_memstream(&text, &n) : nullptr;
        b.machine().set_trace(f);
        RomIdentify(o.reg, o.rom, c.invert);
        b.machine().set_trace(nullptr);
        EXPECT_TRUE(cells(b, c.size) == old);
        if (f == nullptr) continue;
        std::fclose(f);
        EXPECT_EQ(rom_traffic(std::string(text, n), o.rom.phys).stores.size(), 6u);
        std::free(text);
    }
}

TEST(RomLookup, FirstRecordWinsAndUnknownIsNullAndZero) {
    Bench b;
    ASSERT_TRUE(b.start(rom_board("sst39sf010", "direct"),
                        "asic 5159 FFFF RV100 FFFF 0 0\nrom B5BF FIRST 20000 0\n"
                        "rom B5BF SECOND 10000 128\n"));
    EXPECT_STREQ(RomType(0xB5BF), "FIRST");
    EXPECT_EQ(RomSize(0xB5BF), 0x20000u);
    EXPECT_EQ(RomType(0x1234), nullptr);
    EXPECT_EQ(RomSize(0x1234), 0u);
    nrom = 0;
    EXPECT_EQ(RomType(0xB5BF), nullptr);
    EXPECT_EQ(RomSize(0xB5BF), 0u);
}

TEST(RomCompare, CountsLeadingEqualBytes) {
    Bench b;
    ASSERT_TRUE(b.start(rom_board("sst39sf010", "direct"), kParts));
    std::vector<BYTE> img = seeded_pattern(0x100);
    fill_cells(b, img);
    Open o;
    ASSERT_TRUE(o.open());
    struct Case {
        DWORD len;
        int flip;  // byte of the buffer changed, -1 none
        DWORD want;
    };
    const Case cases[] = {
        {0x100, -1, 0x100}, {0x100, 0, 0}, {0x100, 0xFF, 0xFF}, {0, -1, 0}, {0x80, 0x90, 0x80}};
    for (auto c : cases) {
        std::vector<BYTE> buf = img;
        if (c.flip >= 0) buf[c.flip] ^= 1;
        EXPECT_EQ(RomCompare(o.rom, buf.data(), c.len), c.want) << c.len << " " << c.flip;
    }
}

TEST(RomFileCheck, HeaderLengthAndSum) {
    std::vector<BYTE> ok(512, 0);
    ok[0] = 0x55;
    ok[1] = 0xAA;
    ok[2] = 1;
    ok[511] = static_cast<BYTE>(0x100 - ((0x55 + 0xAA + 1) & 0xFF));
    EXPECT_EQ(RomFileCheck(ok.data(), 512), 0u);
    for (std::size_t i : {3u, 100u, 511u}) {
        auto bad = ok;
        bad[i] ^= 0x10;
        EXPECT_EQ(RomFileCheck(bad.data(), 512), 4u) << i;
    }
    struct Case {
        int at;
        BYTE v;
        DWORD want;
    };
    const Case cases[] = {{0, 0x54, 1}, {1, 0xAB, 2}, {2, 0, 3}};
    for (auto c : cases) {
        auto bad = ok;
        bad[c.at] = c.v;
        EXPECT_EQ(RomFileCheck(bad.data(), 512), c.want) << c.at;
    }
    // A length past the buffer is never summed beyond it.
    auto big = ok;
    big[2] = 0xFF;
    EXPECT_EQ(RomFileCheck(big.data(), 512), 4u);
}

// Each programmer on its part and wiring: the part ends up holding the image as the controller
// reads it. Parts at their datasheet maximum times still program within the programmer's limits:
// the chip erase the byte programmer waits for (10 s on the AT49F parts) and the polls of each
// byte (300 us on a slow Am29LV010B).
TEST(RomProgram, EveryProgrammerAndWiringLeavesTheImage) {
    struct Case {
        const char* part;
        const char* wiring;
        WORD id;
        DWORD len;
        DWORD remap;
        int mac;
        const char* out_start;    // what the programmer prints first
        bool max_timing = false;  // the part takes its maximum times
    };
    const Case cases[] = {
        {"sst39sf010", "direct", 0xB5BF, 0x10000, 0, 0, ""},
        {"sst39sf010", "remapped", 0xB5BF, 0x10000, 1, 0, ""},
        {"sst29ee512", "direct", 0x5DBF, 0x10000, 0, 0, "THIS IS SEGMENT PROGRAM"},
        {"sst29ee512", "remapped", 0x5DBF, 0x10000, 1, 0, "THIS IS SEGMENT PROGRAM"},
        {"w29c011a", "direct", 0xC1DA, 0x20000, 0, 1, "THIS IS SEGMENT PROGRAM"},
        // A sector part is sector-programmed in the inverted mode too.
        {"sst29ee512", "direct", 0x5DBF, 0x8000, 0, 2, "THIS IS SEGMENT PROGRAM"},
        {"am29lv010", "inverted", 0x6E01, 0x10000, 0, 2, ""},
        {"a290011", "direct", 0xA137, 0x400, 0, 0, "Please wait ..........\n"},
        {"at49f512", "direct", 0x031F, 0x400, 0, 0, "", true},
        {"am29lv010", "direct", 0x6E01, 0x1000, 0, 0, "", true},
        {"am29lv010", "inverted", 0x6E01, 0x1000, 0, 2, "", true},
        {"sst29ee512", "remapped", 0x5DBF, 0x1000, 1, 0, "THIS IS SEGMENT PROGRAM", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.part) + " " + c.wiring + " mode " + std::to_string(c.mac) +
                     (c.max_timing ? " max" : ""));
        Bench b;
        ASSERT_TRUE(
            b.start(rom_board(c.part, c.wiring) + (c.max_timing ? "timing = \"max\"\n" : ""),
                    std::string(kParts) + "rom 031F AT49F512 10000 0\n"));
        fill_cells(b, seeded_pattern(0x20000, 99));  // an old BIOS in the part
        Open o;
        ASSERT_TRUE(o.open());
        RomRemap(c.remap);
        std::vector<BYTE> img = seeded_pattern(c.len);
        for (std::size_t i = 0; i < img.size(); i += 7) img[i] = 0xFF;
        testing::internal::CaptureStdout();
        const std::uint64_t t0 = b.machine().now_ns();
        const DWORD r = RomProgram(o.rom, img.data(), c.len, c.id, c.mac, 0);
        const std::uint64_t took = b.machine().now_ns() - t0;
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(r, c.len);
        EXPECT_EQ(out.rfind(c.out_start, 0), 0u) << out;
        EXPECT_EQ(RomCompare(o.rom, img.data(), c.len), c.len);
        std::vector<BYTE> got = cells(b, c.len);
        EXPECT_TRUE(got == img);
        if (c.id == 0xA137) {
            EXPECT_GT(took, 12500000000ull);  // 3 s, then ten 1 s dots
        }
    }
}

TEST(RomProgram, AnErasedImageCostsOnlyTheErase) {
    Bench b;
    ASSERT_TRUE(b.start(rom_board("sst39sf010", "direct"), kParts));
    fill_cells(b, seeded_pattern(0x20000));
    Open o;
    ASSERT_TRUE(o.open());
    RomRemap(0);
    std::vector<BYTE> img(0x10000, 0xFF);
    const std::uint64_t writes = b.machine().write_count();
    EXPECT_EQ(RomProgram(o.rom, img.data(), 0x10000, 0xB5BF, 0, 0), 0x10000u);
    // The six erase cycles, and the identification polls after it (six stores each).
    EXPECT_EQ((b.machine().write_count() - writes) % 6, 0u);
    EXPECT_LT(b.machine().write_count() - writes, 6u * 40);
    EXPECT_TRUE(cells(b, 0x20000) == std::vector<BYTE>(0x20000, 0xFF));
}

TEST(RomProgram, SectorsCountedAndTheImageEndSkips) {
    struct Case {
        DWORD len;
        DWORD want;
    };
    for (auto c : {Case{0x10000, 0x10000}, Case{0xFC00, 0xFC00}}) {
        Bench b;
        ASSERT_TRUE(b.start(rom_board("sst29ee512", "direct"), kParts));
        std::vector<BYTE> old = seeded_pattern(0x10000, 3);
        fill_cells(b, old);
        Open o;
        ASSERT_TRUE(o.open());
        RomRemap(0);
        std::vector<BYTE> img = seeded_pattern(0x10000, 5);
        char* text = nullptr;
        std::size_t n = 0;
        FILE* f = open_memstream(&text, &n);
        b.machine().set_trace(f);
        testing::internal::CaptureStdout();
        EXPECT_EQ(RomProgram(o.rom, img.data(), c.len, 0x5DBF, 0, 0), c.want);
        testing::internal::GetCapturedStdout();
        b.machine().set_trace(nullptr);
        std::fclose(f);
        RomTraffic t = rom_traffic(std::string(text, n), o.rom.phys);
        std::free(text);
        int commands = 0;
        for (std::size_t i = 0; i + 2 < t.stores.size(); ++i)
            if (t.stores[i] == Store{0x5555, 0xAA} && t.stores[i + 1] == Store{0x2AAA, 0x55} &&
                t.stores[i + 2] == Store{0x5555, 0xA0})
                ++commands;
        EXPECT_EQ(commands, static_cast<int>(c.len / 128));
        std::vector<BYTE> got = cells(b, 0x10000);
        EXPECT_TRUE(std::equal(got.begin(), got.begin() + c.len, img.begin()));
        EXPECT_TRUE(std::equal(got.begin() + c.len, got.end(), old.begin() + c.len));
    }
}

TEST(RomProgram, TimeoutsShareOneAllowanceAcrossSectors) {
    struct Case {
        const char* faults;
        WORD repeat;
        DWORD want;
    };
    const Case cases[] = {
        // Two weak pages in different sectors: the second timeout of the call ends it.
        {"slow_pages = [{ offset = 0x0000, times = 1 }, { offset = 0x0280, times = 1 }]", 2,
         0x01000000u | 0x280},
        // One weak page with room for its retry: programming completes.
        {"slow_pages = [{ offset = 0x0100, times = 1 }]", 2, 0x10000},
        // The default allowance of one: the first timeout ends it.
        {"slow_pages = [{ offset = 0x0100, times = 1 }]", 1, 0x01000000u | 0x100},
        {"never_ready = true", 3, 0x01000000u},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.faults);
        Bench b;
        ASSERT_TRUE(b.start(rom_board("sst29ee512", "direct", c.faults), kParts));
        Open o;
        ASSERT_TRUE(o.open());
        RomRemap(0);
        errorcount = c.repeat;
        std::vector<BYTE> img = seeded_pattern(0x10000);
        testing::internal::CaptureStdout();
        EXPECT_EQ(RomProgram(o.rom, img.data(), 0x10000, 0x5DBF, 0, 0), c.want);
        testing::internal::GetCapturedStdout();
        errorcount = 1;
    }
}

TEST(RomProgram, ByteProgrammerFailures) {
    struct Case {
        const char* part;
        const char* wiring;
        const char* faults;
        WORD id;
        int mac;
        DWORD want;
    };
    const Case cases[] = {
        {"sst39sf010", "direct", "never_ready = true", 0xB5BF, 0, 0x11000000u},
        {"am29lv010", "inverted", "never_ready = true", 0x6E01, 2, 0x11000000u},
        {"sst39sf010", "direct", "stuck_bits = [{ offset = 0x1234, mask = 0x01 }]", 0xB5BF, 0,
         0x12000000u | 0x1234},
        {"am29lv010", "inverted", "stuck_bits = [{ offset = 0x0042, mask = 0x80 }]", 0x6E01, 2,
         0x12000000u | 0x42},
        // Not configured: nothing is touched.
        {"sst39sf010", "direct", "", 0x4242, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.part) + " " + c.faults);
        Bench b;
        ASSERT_TRUE(b.start(rom_board(c.part, c.wiring, c.faults), kParts));
        std::vector<BYTE> old = seeded_pattern(0x20000, 1);
        fill_cells(b, old);
        Open o;
        ASSERT_TRUE(o.open());
        RomRemap(0);
        std::vector<BYTE> img(0x10000, 0x00);
        EXPECT_EQ(RomProgram(o.rom, img.data(), 0x10000, c.id, c.mac, 0), c.want);
        if (c.want == 0) {
            EXPECT_TRUE(cells(b, 0x20000) == old);
        }
    }
}

TEST(RomProgram, HdcpAreaSurvivesTheChipErase) {
    struct Case {
        const char* part;
        const char* wiring;
        std::uint16_t device_id;
        WORD id;
        int mac;
    };
    const Case cases[] = {{"sst39vf512", "direct", 0x5157, 0xD4BF, 0},
                          {"sst39vf512", "direct", 0x4C57, 0xD4BF, 1},
                          {"am29lv010", "inverted", 0x5157, 0x6E01, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.part);
        Bench b;
        ASSERT_TRUE(b.start(rom_board(c.part, c.wiring, "", c.device_id),
                            std::string(kParts) + "asic 4C57 FFFF M7 FFFF 0 0\n"));
        std::vector<BYTE> old = seeded_pattern(0x10000, 11);
        fill_cells(b, old);
        Open o;
        ASSERT_TRUE(o.open());
        RomRemap(0);
        std::vector<BYTE> img = seeded_pattern(0xFC00, 2);
        EXPECT_EQ(RomProgram(o.rom, img.data(), 0xFC00, c.id, c.mac, 0), 0xFC00u);
        std::vector<BYTE> got = cells(b, 0x10000);
        EXPECT_TRUE(std::equal(img.begin(), img.end(), got.begin()));
        EXPECT_TRUE(std::equal(got.begin() + 0xFC00, got.end(), old.begin() + 0xFC00));
    }
}

TEST(RomChecklock, LockedPartsIgnoreTheProbeAndOpenOnesGetTheirContentBack) {
    struct Case {
        const char* part;
        const char* wiring;
        const char* faults;
        DWORD remap;
        DWORD want;
    };
    const Case cases[] = {
        {"sst39sf010", "direct", "", 0, 1},
        {"sst39sf010", "direct", "takes_plain_stores = true", 0, 0},
        {"sst39sf010", "remapped", "takes_plain_stores = true", 1, 0},
        // Page-write parts leave the factory without data protection: plain stores open a page
        // write, and the Winbond part erases the bytes of the page it was not given.
        {"w29c011a", "direct", "", 0, 0},
        {"w29c011a", "remapped", "", 1, 0},
        {"sst29ee512", "direct", "", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.part) + " " + c.wiring + " " + c.faults);
        Bench b;
        ASSERT_TRUE(b.start(rom_board(c.part, c.wiring, c.faults), kParts));
        std::vector<BYTE> old = seeded_pattern(0x10000, 21);
        fill_cells(b, old);
        Open o;
        ASSERT_TRUE(o.open());
        RomRemap(c.remap);
        EXPECT_EQ(RomChecklock(o.rom, 0x10000), c.want);
        EXPECT_TRUE(cells(b, 0x10000) == old);
    }
}

TEST(RomChecklock, ProgrammedPagePartIsLocked) {
    Bench b;
    ASSERT_TRUE(b.start(rom_board("sst29ee512", "direct"), kParts));
    Open o;
    ASSERT_TRUE(o.open());
    RomRemap(0);
    std::vector<BYTE> img = seeded_pattern(0x10000);
    testing::internal::CaptureStdout();
    ASSERT_EQ(RomProgram(o.rom, img.data(), 0x10000, 0x5DBF, 0, 0), 0x10000u);
    testing::internal::GetCapturedStdout();
    // The program sequence switched data protection on.
    EXPECT_EQ(RomChecklock(o.rom, 0x10000), 1u);
    EXPECT_TRUE(cells(b, 0x10000) == img);
}

}  // namespace

namespace {

// The bus traffic of one call on the ROM window.
template <typename F>
RomTraffic traced(Bench& b, plat::Window rom, F&& call) {
    char* text = nullptr;
    std::size_t n = 0;
    FILE* f = open_memstream(&text, &n);
    b.machine().set_trace(f);
    call();
    b.machine().set_trace(nullptr);
    std::fclose(f);
    RomTraffic t = rom_traffic(std::string(text, n), rom.phys);
    std::free(text);
    return t;
}

TEST(RomProgram, SlowPartIsWaitedForNotPolled) {
    Bench b;
    ASSERT_TRUE(b.start(rom_board("a290011", "direct"), kParts));
    Open o;
    ASSERT_TRUE(o.open());
    RomRemap(0);
    std::vector<BYTE> img(0x100, 0x12);
    testing::internal::CaptureStdout();
    const std::uint64_t t0 = b.machine().now_ns();
    const std::uint64_t w0 = b.machine().write_count();
    EXPECT_EQ(RomProgram(o.rom, img.data(), 0x100, 0xA137, 0, 0), 0x100u);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Please wait ..........\n");
    // The six erase cycles and four stores per byte: not one identification poll.
    EXPECT_EQ(b.machine().write_count() - w0, 6u + 4u * 0x100);
    // About 3 s before the erase and ten seconds of dots after it.
    EXPECT_GT(b.machine().now_ns() - t0, 12'000'000'000ull);
}

TEST(RomListing, HdcpBoardsAreNeverProbedInTheirTopKilobyte) {
    struct Case {
        std::uint16_t device_id;
        bool probed_top;
    };
    for (const Case c : {Case{0x5157, false}, Case{0x5159, true}}) {
        SCOPED_TRACE(c.device_id);
        Bench b;
        ASSERT_TRUE(
            b.start(rom_board("sst39vf512", "direct", "takes_plain_stores = true", c.device_id,
                              "bars = { fb = 0xd0000000, io = 0xc000, regs = 0xfe000000, "
                              "rom = 0xfd000000 }\ncommand = 0x0003\n"),
                    kParts));
        std::vector<BYTE> old = seeded_pattern(0x10000, 4);
        old[0] = 0x55;  // a ROM signature: the ROM is used where its BAR puts it
        old[1] = 0xAA;
        fill_cells(b, old);
        plat::Window rom{0, 0xfd000000, 0x20000};
        testing::internal::CaptureStdout();
        RomTraffic t = traced(b, rom, [] { ComLnInfo(); });
        testing::internal::GetCapturedStdout();
        bool top = false;
        for (const Store& s : t.stores) top = top || (s.off >= 0xFC00 && s.off < 0x10000);
        ASSERT_GT(t.stores.size(), 0x5000u) << "the probe's stores were not seen";
        EXPECT_EQ(top, c.probed_top);
        EXPECT_TRUE(cells(b, 0x10000) == old);
    }
}

}  // namespace

namespace {

// The simulated board: the part sees stores only through the open write gate, and while it
// programs a byte it answers with the data-polling status of the byte written.
TEST(RomSimulatedPart, GateAndDataPolling) {
    struct Case {
        const char* name;
        bool enable;
        std::string extra;
        WORD id;
    };
    const Case cases[] = {
        {"gate open", true, "", 0xB5BF},
        {"gate closed", false, "", 0xAA55},
        {"gate that never opens", true, "write_gate_fails = true\n", 0xAA55},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bench b;
        ASSERT_TRUE(b.start(rom_board("sst39sf010", "direct", "", 0x5159, c.extra), kParts));
        b.ati(1)->flash()->cells.store(0, 0x55);
        b.ati(1)->flash()->cells.store(1, 0xAA);
        FindAdapter();
        plat::Window reg, rom;
        ASSERT_EQ(SetupAccess(bus[0], dev[0], AdapterFamily(0), &reg, &rom, 1), nullptr);
        if (c.enable) RomWriteEnable(reg, AdapterFamily(0));
        RomRemap(0);
        EXPECT_EQ(RomID(rom), c.id);
    }
    Bench b;
    // A cell whose bit 7 is stuck at 1: polling still shows the complement of what was
    // written, not of what the cell ends up holding.
    ASSERT_TRUE(b.start(
        rom_board("sst39sf010", "remapped", "stuck_bits = [{ offset = 0x10, mask = 0x40 }]"),
        kParts));
    Open o;
    ASSERT_TRUE(o.open());
    RomRemap(1);
    auto cycle = [&](DWORD a, BYTE v) {
        plat::write8(o.rom, LoAddr[a & 0xFF] | HiAddr[a >> 8], WrData[v]);
    };
    cycle(0x5555, 0xAA);
    cycle(0x2AAA, 0x55);
    cycle(0x5555, 0xA0);
    plat::write8(o.rom, 0x10, 0x00);  // the part receives 0x00
    EXPECT_EQ(RdData[plat::read8(o.rom, 0x10)] & 0x80, 0x80);
    delay(1);
    // Window bit 6 carries the part's data bit 7 on this board, which the stuck cell bit holds.
    EXPECT_EQ(plat::read8(o.rom, 0x10), 0x40);
}

}  // namespace

namespace {

// A sector erase on a rearranged board clears the part's own sector, wherever its cells lie in
// the image the controller reads.
TEST(RomSimulatedPart, SectorEraseFollowsTheWiring) {
    Bench b;
    ASSERT_TRUE(b.start(rom_board("sst39sf010", "remapped"), kParts));
    std::vector<BYTE> old(0x20000, 0x00);
    fill_cells(b, old);
    Open o;
    ASSERT_TRUE(o.open());
    RomRemap(1);
    auto off = [](DWORD a) {
        return static_cast<DWORD>(LoAddr[a & 0xFF] | HiAddr[(a >> 8) & 0xFF]);
    };
    auto cycle = [&](DWORD a, BYTE v) { plat::write8(o.rom, off(a), WrData[v]); };
    for (auto [a, v] : {std::pair<DWORD, BYTE>{0x5555, 0xAA},
                        {0x2AAA, 0x55},
                        {0x5555, 0x80},
                        {0x5555, 0xAA},
                        {0x2AAA, 0x55},
                        {0x1000, 0x30}})
        cycle(a, v);
    delay(30);
    std::vector<BYTE> want = old;
    for (DWORD a = 0x1000; a < 0x2000; ++a) want[off(a)] = 0xFF;
    EXPECT_TRUE(cells(b, 0x20000) == want);
}

}  // namespace
