#include "sim/parts.h"

#include <algorithm>
#include <array>

namespace sim {
namespace {

constexpr std::uint32_t kKiB = 1024;
// Times are 64-bit from the start: 10000 * kMs does not fit 32 bits.
constexpr std::uint64_t kUs = 1000;
constexpr std::uint64_t kMs = 1000 * kUs;

constexpr PartBus P = PartBus::kParallel;
constexpr PartBus S = PartBus::kSerial;
constexpr Programming kByte = Programming::kByte;
constexpr Programming kPage = Programming::kPage;
constexpr Programming kAai = Programming::kAutoIncrement;

// The identification commands of the serial parts.
constexpr IdCommands kNoIds{};  // parallel parts: software-ID mode instead
constexpr IdCommands kIds15{{{0x15, 0}}};
constexpr IdCommands kIdsAB{{{0xAB, 3}}};
constexpr IdCommands kIds90AB{{{0x90, 3}, {0xAB, 3}}};
constexpr IdCommands kIds90Late{{{0x90, 3, true}}};
// Every opcode a machine file may give a reply to.
constexpr IdCommands kIdsAll{{{0x15, 0}, {0xAB, 3}, {0x90, 3}, {0x9F, 0}}};

// A status write's cycle where the datasheet gives none (model).
constexpr std::uint64_t kStatusWriteNs = 5 * kMs;

// The command sets and status layouts of the serial parts, one per family of the parts list.
constexpr SpiCommands kNotSerial{};  // parallel parts: the JEDEC command set of their own model
// WIP b0, WEL b1, BP b2-b3; page program 02h, bulk erase C7h.
constexpr SpiCommands kSt{.status_op = 0x05,
                          .busy_bit = 0x01,
                          .wel_bit = 0x02,
                          .program_op = 0x02,
                          .chip_erase_op = 0xC7,
                          .status_write_ns = kStatusWriteNs};
// As the ST parts, but chip erase 62h.
constexpr SpiCommands kAtmel = [] {
    SpiCommands c = kSt;
    c.chip_erase_op = 0x62;
    return c;
}();
// Protected at power-on, auto-increment programming, a status write only after EWSR and taken
// at once.
constexpr SpiCommands kSst25{.status_op = 0x05,
                             .busy_bit = 0x01,
                             .wel_bit = 0x02,
                             .power_on_status = 0x0C,
                             .program_op = 0x02,
                             .chip_erase_op = 0x60,
                             .aai_op = 0xAF,
                             .aai_bit = 0x40,
                             .wrsr_after_ewsr = true,
                             .status_write_ns = 0};
// Status by 9Fh with bit 0 set when ready, no write-enable latch, byte program 10h, chip erase
// 60h 00 00 00 D0 00.
constexpr SpiCommands kSst45{.status_op = 0x9F,
                             .busy_bit = 0x01,
                             .busy_is_ready = true,
                             .program_op = 0x10,
                             .chip_erase_op = 0x60,
                             .chip_erase_bytes = 6,
                             .status_write_ns = kStatusWriteNs};
// As the ST parts, but BUSY b7 and WEL b4, which stays set until WRDI.
constexpr SpiCommands kIssi = [] {
    SpiCommands c = kSt;
    c.busy_bit = 0x80;
    c.wel_bit = 0x10;
    c.wel_sticky = true;
    return c;
}();

// Rows follow the datasheet table of the project's parts list; "model" values there are used as
// they stand. A serial row lists every identification opcode the list says the part answers.
//
// Maximum times are given where the list gives one. A row that ends after the chip erase has
// typical times only, and a part asked for its maximum times keeps them: so do every serial
// part, the SST 29 page parts but the 29EE512, the PMC, AMIC and Atmel AT49F001/AT49F010 parts,
// and every sector erase. Where the list gives only a maximum (the Winbond and AT29 parts, the
// AT49F512's chip erase), that value is the typical one too.
constexpr std::array kParts{
    // name, label, bus, size, mfr, dev, flags, identification commands, serial commands,
    // programming, page, sector, program, sector erase, chip erase [, program max, sector erase
    // max, chip erase max]
    PartInfo{"sst29ee512", "SST 29EE512", P, 64 * kKiB, 0xBF, 0x5D, 0, kNoIds, kNotSerial, kPage,
             128, 0, 5 * kMs, 0, 20 * kMs, 10 * kMs},
    PartInfo{"sst29le512", "SST 29LE512", P, 64 * kKiB, 0xBF, 0x3D, 0, kNoIds, kNotSerial, kPage,
             128, 0, 5 * kMs, 0, 20 * kMs},
    PartInfo{"sst29ee010", "SST 29EE010", P, 128 * kKiB, 0xBF, 0x07, 0, kNoIds, kNotSerial, kPage,
             128, 0, 5 * kMs, 0, 20 * kMs},
    PartInfo{"sst29le010", "SST 29LE010", P, 128 * kKiB, 0xBF, 0x08, 0, kNoIds, kNotSerial, kPage,
             128, 0, 5 * kMs, 0, 20 * kMs},
    PartInfo{"sst39vf512", "SST 39VF512", P, 64 * kKiB, 0xBF, 0xD4, 0, kNoIds, kNotSerial, kByte, 1,
             4 * kKiB, 14 * kUs, 18 * kMs, 70 * kMs, 20 * kUs},
    PartInfo{"sst39vf010", "SST 39VF010", P, 128 * kKiB, 0xBF, 0xD5, 0, kNoIds, kNotSerial, kByte,
             1, 4 * kKiB, 14 * kUs, 18 * kMs, 70 * kMs, 20 * kUs},
    PartInfo{"sst39sf010", "SST 39SF010A", P, 128 * kKiB, 0xBF, 0xB5, 0, kNoIds, kNotSerial, kByte,
             1, 4 * kKiB, 14 * kUs, 18 * kMs, 70 * kMs, 20 * kUs},
    PartInfo{"w29c011a", "Winbond W29C011A", P, 128 * kKiB, 0xDA, 0xC1, kUnloadedBytesErased,
             kNoIds, kNotSerial, kPage, 128, 0, 10 * kMs, 0, 50 * kMs, 10 * kMs},
    PartInfo{"w39l010", "Winbond W39L010", P, 128 * kKiB, 0xDA, 0x31, 0, kNoIds, kNotSerial, kByte,
             1, 4 * kKiB, 50 * kUs, 25 * kMs, 100 * kMs, 50 * kUs, 0, 100 * kMs},
    PartInfo{"pm39lv010", "PMC Pm39LV010", P, 128 * kKiB, 0x9D, 0x1C, 0, kNoIds, kNotSerial, kByte,
             1, 4 * kKiB, 20 * kUs, 25 * kMs, 100 * kMs},
    PartInfo{"a290011", "AMIC A290011", P, 128 * kKiB, 0x37, 0xA1, 0, kNoIds, kNotSerial, kByte, 1,
             4 * kKiB, 35 * kUs, 500 * kMs, 1000 * kMs},
    PartInfo{"at29c512", "Atmel AT29C512", P, 64 * kKiB, 0x1F, 0x5D, 0, kNoIds, kNotSerial, kPage,
             128, 0, 10 * kMs, 0, 20 * kMs, 10 * kMs},
    PartInfo{"at29lv512", "Atmel AT29LV512", P, 64 * kKiB, 0x1F, 0x3D, 0, kNoIds, kNotSerial, kPage,
             128, 0, 20 * kMs, 0, 40 * kMs, 20 * kMs},
    PartInfo{"at49f512", "Atmel AT49F512", P, 64 * kKiB, 0x1F, 0x03, 0, kNoIds, kNotSerial, kByte,
             1, 0, 50 * kUs, 0, 10000 * kMs, 0, 0, 10000 * kMs},
    PartInfo{"at49f001", "Atmel AT49F001", P, 128 * kKiB, 0x1F, 0x05, 0, kNoIds, kNotSerial, kByte,
             1, 8 * kKiB, 10 * kUs, 1000 * kMs, 10000 * kMs},
    PartInfo{"at49f001t", "Atmel AT49F001T", P, 128 * kKiB, 0x1F, 0x04, 0, kNoIds, kNotSerial,
             kByte, 1, 8 * kKiB, 10 * kUs, 1000 * kMs, 10000 * kMs},
    PartInfo{"at49f010", "Atmel AT49F010", P, 128 * kKiB, 0x1F, 0x17, 0, kNoIds, kNotSerial, kByte,
             1, 0, 50 * kUs, 0, 10000 * kMs},
    PartInfo{"am29lv010", "AMD Am29LV010B", P, 128 * kKiB, 0x01, 0x6E, 0, kNoIds, kNotSerial, kByte,
             1, 16 * kKiB, 9 * kUs, 700 * kMs, 1000 * kMs, 300 * kUs},
    PartInfo{"am29lv001bt", "AMD Am29LV001BT", P, 128 * kKiB, 0x01, 0xED, 0, kNoIds, kNotSerial,
             kByte, 1, 8 * kKiB, 9 * kUs, 700 * kMs, 1000 * kMs, 300 * kUs},
    PartInfo{"am29lv001bb", "AMD Am29LV001BB", P, 128 * kKiB, 0x01, 0x6D, 0, kNoIds, kNotSerial,
             kByte, 1, 8 * kKiB, 9 * kUs, 700 * kMs, 1000 * kMs, 300 * kUs},

    PartInfo{"at25f512", "Atmel AT25F512", S, 64 * kKiB, 0x1F, 0x40, 0, kIds15, kAtmel, kPage, 256,
             32 * kKiB, 2 * kMs, 1000 * kMs, 2000 * kMs},
    PartInfo{"at25f1024", "Atmel AT25F1024A", S, 128 * kKiB, 0x1F, 0x60, 0, kIds15, kAtmel, kPage,
             256, 32 * kKiB, 2 * kMs, 1000 * kMs, 2000 * kMs},
    PartInfo{"m25p05", "ST M25P05", S, 64 * kKiB, 0x05, 0x05, 0, kIdsAB, kSt, kPage, 128, 32 * kKiB,
             3 * kMs, 1000 * kMs, 2000 * kMs},
    PartInfo{"m25p10", "ST M25P10", S, 128 * kKiB, 0x10, 0x10, 0, kIdsAB, kSt, kPage, 128,
             32 * kKiB, 1400 * kUs, 1000 * kMs, 2000 * kMs},
    PartInfo{"sst25vf512", "SST 25VF512", S, 64 * kKiB, 0xBF, 0x48, kIdPairByAddress, kIds90AB,
             kSst25, kAai, 1, 4 * kKiB, 14 * kUs, 18 * kMs, 70 * kMs},
    PartInfo{"sst45lf010", "SST 45LF010", S, 128 * kKiB, 0xBF, 0x42, kIdPairByAddress, kIds90Late,
             kSst45, kByte, 1, 0, 14 * kUs, 0, 70 * kMs},
    PartInfo{"pm25lv512", "PMC Pm25LV512", S, 64 * kKiB, 0x9D, 0x7B, 0, kIdsAB, kSt, kPage, 256,
             4 * kKiB, 1500 * kUs, 100 * kMs, 2000 * kMs},
    PartInfo{"pm25lv010", "PMC Pm25LV010", S, 128 * kKiB, 0x9D, 0x7C, 0, kIdsAB, kSt, kPage, 256,
             4 * kKiB, 1500 * kUs, 100 * kMs, 2000 * kMs},
    PartInfo{"ice25p05", "Tenx ICE25P05", S, 64 * kKiB, 0x01, 0x01, 0, kIdsAB, kSt, kPage, 128, 0,
             3 * kMs, 0, 2000 * kMs},
    PartInfo{"issi25", "ISSI-style serial flash", S, 64 * kKiB, 0x9D, 0x7E, 0, kIdsAB, kIssi, kPage,
             256, 0, 1500 * kUs, 0, 2000 * kMs},
    // Replies come from the machine file; timing and commands as the M25P05.
    PartInfo{"spi-custom", "custom serial flash", S, 0, 0xFF, 0xFF, kRepliesFromMachine, kIdsAll,
             kSt, kPage, 128, 32 * kKiB, 3 * kMs, 1000 * kMs, 2000 * kMs},
    // A JEDEC part nothing is known of but its cells: it takes the usual commands (timing as the
    // SST 39SF010) but answers no identification, so its ID reads give what the array holds.
    PartInfo{"parallel-custom", "custom parallel flash", P, 0, 0xFF, 0xFF, kNoSoftwareId, kNoIds,
             kNotSerial, kByte, 1, 4 * kKiB, 14 * kUs, 18 * kMs, 70 * kMs},
};

// A serial part decodes a command by its opcode's one role (write enable, program, erase...):
// no row may give an opcode two.
constexpr bool one_role_an_opcode(const SpiCommands& c) {
    const std::uint8_t ops[] = {SpiCommands::kWriteStatus,
                                SpiCommands::kWriteDisable,
                                SpiCommands::kWriteEnable,
                                SpiCommands::kEnableWriteStatus,
                                c.program_op,
                                c.chip_erase_op,
                                c.aai_op};
    // The second chip erase opcode shares the first's role; a part without auto-increment
    // mode has no such opcode (0).
    const std::uint8_t alt = c.alt_chip_erase_op;
    const std::size_t n = c.aai_op != 0 ? std::size(ops) : std::size(ops) - 1;
    for (std::size_t i = 0; i < n; ++i) {
        if (alt == ops[i] && alt != c.chip_erase_op) return false;
        for (std::size_t j = i + 1; j < n; ++j)
            if (ops[i] == ops[j]) return false;
    }
    return true;
}
static_assert(std::all_of(kParts.begin(), kParts.end(), [](const PartInfo& p) {
    return p.bus != PartBus::kSerial || one_role_an_opcode(p.spi);
}));

}  // namespace

std::span<const PartInfo> all_parts() {
    return kParts;
}

const PartInfo* find_part(std::string_view name) {
    for (const PartInfo& p : kParts)
        if (p.name == name) return &p;
    return nullptr;
}

const IdCommand* id_command(const PartInfo& part, std::uint8_t op) {
    for (const IdCommand& c : part.ids.list)
        if (c.opcode != 0 && c.opcode == op) return &c;
    return nullptr;
}

}  // namespace sim
