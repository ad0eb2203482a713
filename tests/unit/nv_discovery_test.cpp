// The NV device table and the mapping of the adapter: row order, the rows never searched, the
// generated names, the not-found list, memory decoding and the engine-enable bit.
#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "nv_fixture.h"

namespace {

using nvtest::NvBoard;

// The length is capped at the array size, so a name that fills the whole field without a
// terminating zero is still read inside it.
std::string name_of(const TX_PCIDEVINFO& d) {
    return std::string(d.name, strnlen(d.name, sizeof d.name));
}

// Searches from row 4, past the placeholders, and returns the first row with this device ID, or
// nullptr when there is none; callers assert on the result before using it.
const TX_PCIDEVINFO* row_of(DWORD dev) {
    for (std::size_t r = 4; r < device.size(); ++r)
        if (device[r].devID == dev) return &device[r];
    return nullptr;
}

TEST(NvDeviceTable, RowsNamesAndFlags) {
    for (int r = 0; r < 4; ++r) {
        EXPECT_EQ(device[r].vendID, 0u);
        EXPECT_EQ(device[r].OK, 0);
    }
    // Past the four placeholders every row is searched but those of five devices.
    const std::set<DWORD> never_searched = {0x002A, 0x002B, 0x002E, 0x002F, 0x0102};
    for (std::size_t r = 4; r < device.size(); ++r) {
        SCOPED_TRACE(r);
        EXPECT_EQ(device[r].OK, never_searched.count(device[r].devID) != 0 ? 0 : 1);
    }
    struct Case {
        DWORD dev;
        const char* name;
        int ok;
    } cases[] = {
        {0x0044, "NV40 (044h)", 1},
        {0x002A, "TNT2(Unk)", 0},
        {0x002F, "Vanta(unk)", 0},
        {0x0102, "NV10(ID2)", 0},
        {0x0141, "NV43(GeForce 6600)", 1},
        {0x014E, "NV43GL", 1},
        {0x017B, "GeForce4 MX (17Bh)", 1},
        {0x00F2, "BR02 (0F2h)", 1},
        {0x02E7, "BR02-A04 (2E7h)", 1},
        {0x0095, "G70 (095h)", 1},
        {0x009E, "G70GL", 1},
        {0x0284, "NV28 (NV28 (284h)", 1},
        {0x0328, "NV34 (GeForce FX Go5200 32M/64M)", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const TX_PCIDEVINFO* d = row_of(c.dev);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(name_of(*d), c.name);
        EXPECT_EQ(d->OK, c.ok);
        EXPECT_EQ(d->vendID, 0x10DEu);
    }
    // These positions pin the table order that the mapping tests rely on: 0x0040 at row 13 lies
    // far ahead of 0x0090 at row 405, so inserting or moving a row breaks them.
    EXPECT_EQ(device.back().devID, 0x009Fu);
    EXPECT_EQ(device[405].devID, 0x0090u);
    EXPECT_EQ(device[13].devID, 0x0040u);
}

// The text ends inside the device table, so a caller can append further keys such as bars or
// registers. The default command word of 0 leaves memory decoding off, which lets a test see it
// being switched on.
std::string nv_at(int bus, unsigned device_id, const char* command = "0x0000") {
    char b[256];
    std::snprintf(b, sizeof b,
                  "[[device]]\ntype = \"nv\"\nbus = %d\ndevice = 0\ndevice_id = 0x%04X\n"
                  "link = \"pcie\"\ncommand = %s\n",
                  bus, device_id, command);
    return b;
}

class Discovery : public NvBoard {
  protected:
    // Capture starts before mapNV, so the result holds its messages alone; chip and row keep what
    // it found for the caller to check.
    std::string map_output(TX_NVBOOL expect) {
        capture();
        EXPECT_EQ(mapNV(&chip, &row), expect);
        return captured();
    }
};

TEST_F(Discovery, FirstRowInTableOrderWinsOverBusOrder) {
    // The board on the lower bus has the later row, so a search in bus order would pick 0x0140 and
    // fail here.
    boot(nv_at(1, 0x0140) + nv_at(3, 0x0040), {}, false);
    std::string out = map_output(NVBOOL_True);
    EXPECT_EQ(chip, 0x0040);
    EXPECT_EQ(row, 13);
    // Searching backwards from position 0 makes this a prefix test; the address digits are left
    // open.
    EXPECT_EQ(out.rfind("NV PCI base address: 0x", 0), 0u) << out;
    // Memory decoding was switched on for the chosen board only.
    EXPECT_EQ(machine->function_at(3, 0, 0)->command() & 2, 2);
    EXPECT_EQ(machine->function_at(1, 0, 0)->command() & 2, 0);
    capture();
    display_PCI_device_info(row);
    EXPECT_EQ(captured(), "Chip name=NV40 (040h), VendorID=0x10DE, DeviceID=0x40\n");
}

TEST_F(Discovery, G70IsFoundAfterEveryOtherRow) {
    boot(nv_at(1, 0x0091), {}, false);
    map_output(NVBOOL_True);
    EXPECT_EQ(row, 406);
    capture();
    display_PCI_device_info(row);
    EXPECT_EQ(captured(), "Chip name=G70, VendorID=0x10DE, DeviceID=0x91\n");
}

TEST_F(Discovery, NotFoundListsEveryEnabledRow) {
    struct Case {
        const char* name;
        std::string machine;
        // Counted from zero: 1 asks for a second matching board, which a machine with one board
        // cannot supply.
        int index;
    } cases[] = {
        {"a row never searched", nv_at(1, 0x002A), 0},
        {"second instance of a single board", nv_at(1, 0x0141), 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        boot(c.machine, {}, false);
        nIndex = c.index;
        std::string out = map_output(NVBOOL_False);
        const std::string head = "\nSupported device not found. Supported devices are:\n";
        ASSERT_EQ(out.substr(0, head.size()), head);
        std::size_t lines = 0;
        for (char ch : out) lines += ch == '\n';
        // The heading contributes two newlines, one before its text and one after, and each
        // enabled row adds one line.
        EXPECT_EQ(lines, 2u + 412u);
        EXPECT_EQ(out.find("TNT2(Unk)"), std::string::npos);
        // The 11-character name is preceded by four blanks, while the longer NV34 name below
        // starts its line and is printed uncut.
        EXPECT_NE(out.find("\n    NV40 (040h) (PCI ID=0x40)\n"), std::string::npos);
        EXPECT_NE(out.find("\nNV34 (GeForce FX Go5200 32M/64M) (PCI ID=0x328)\n"),
                  std::string::npos);
        // Each pass boots its own machine, so the clean-up runs by hand here and once more when
        // the test ends; it must tolerate being repeated.
        TearDown();
    }
    nIndex = 0;
}

TEST_F(Discovery, EngineEnableBitIsWrittenOnlyWhenClear) {
    for (bool set : {false, true}) {
        SCOPED_TRACE(set);
        // Bit 20 is the enable bit. The preset value also has bit 0 set, and the register must
        // then receive no write at all; starting from clear, exactly one write of 0x00100000 is
        // expected.
        std::string regs = set ? "registers = { 0x200 = 0x00100001 }\n" : "";
        boot(nv_at(1, 0x0141, "0x0000") + "bars = { regs = 0xf0000000 }\n" + regs, {}, false);
        // Tracing begins after the boot, so only writes made while mapping are counted. With the
        // register aperture fixed at 0xf0000000, offset 0x200 appears at 0xf0000200.
        start_trace();
        map_output(NVBOOL_True);
        std::vector<std::uint32_t> w = writes_to(0xf0000200);
        if (set)
            EXPECT_TRUE(w.empty());
        else
            EXPECT_EQ(w, (std::vector<std::uint32_t>{0x00100000}));
        TearDown();
    }
}

TEST_F(Discovery, RefusedApertureIsReportedWithTheRowName) {
    // The whole output is compared, so a refused mapping must also leave out the base address line
    // that a successful one prints.
    boot(nv_at(1, 0x0141) + "bars = { regs = 0xf0000000 }\nrefuse_map = [\"regs\"]\n", {}, false);
    EXPECT_EQ(
        map_output(NVBOOL_False),
        "mapping physical address failed\nCannot map NV43(GeForce 6600) with PCI ID=0x141.\n");
}

}  // namespace
