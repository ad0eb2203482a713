// The flash parts a simulated adapter can carry: one datasheet row per part, as data.
//
// The command state machines of the part families read their parameters from these rows, so a
// part is added by adding a row, never by adding code.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace sim {

enum class PartBus { kParallel, kSerial };

// How the part takes new data.
enum class Programming {
    kByte,           // one command sequence per byte (JEDEC A0h, SPI byte program)
    kPage,           // a page loaded and written in one go (page write with SDP, SPI page program)
    kAutoIncrement,  // SPI byte program plus an auto-increment mode (SST 25VF)
};

// An identification command a serial part answers: its opcode, the address or dummy bytes
// between the opcode and the reply, and whether the part changes its output on the rising clock
// edge during this reply (the 45LF010's 90h), so that a host sampling before each pulse reads it
// one bit late.
struct IdCommand {
    std::uint8_t opcode = 0;  // 0: no command (the rest of the row's list)
    std::uint8_t dummies = 0;
    bool late = false;
};
constexpr unsigned kMaxIdCommands = 4;
// A part's identification commands, the one it is known by first; a command not listed gets no
// reply.
struct IdCommands {
    IdCommand list[kMaxIdCommands];
};

// The commands and status register of a serial part.
struct SpiCommands {
    // The opcodes every serial part of the list takes alike.
    static constexpr std::uint8_t kWriteStatus = 0x01;
    static constexpr std::uint8_t kWriteDisable = 0x04;
    static constexpr std::uint8_t kWriteEnable = 0x06;
    static constexpr std::uint8_t kEnableWriteStatus = 0x50;

    std::uint8_t status_op = 0;        // opcode of the status read
    std::uint8_t busy_bit = 0;         // status bit that says busy (or ready, see busy_is_ready)
    bool busy_is_ready = false;        // the bit reads 1 when ready (the 45LF010's 9Fh status)
    std::uint8_t wel_bit = 0;          // 0 when the part has no write-enable latch
    bool wel_sticky = false;           // WEL stays set across programs until WRDI
    std::uint8_t power_on_status = 0;  // protection bits set at power-on
    std::uint8_t program_op = 0;       // page or byte program
    std::uint8_t chip_erase_op = 0;
    std::uint8_t alt_chip_erase_op = 0;  // a second chip-erase opcode, 0 when none
    // Bytes of a chip erase that carries more than its opcode (the 45LF010's 60h 00 00 00 D0
    // 00); the opcode alone is taken too. 1 when the opcode is the whole command.
    std::uint8_t chip_erase_bytes = 1;
    std::uint8_t aai_op = 0;       // auto-increment programming, 0 when the part has none
    std::uint8_t aai_bit = 0;      // status bit that shows auto-increment mode
    bool wrsr_after_ewsr = false;  // a status write is taken only right after EWSR
    // A status write's cycle (the same under typical and maximum timing: the datasheets give a
    // single figure, or none and the model's 5 ms stands).
    std::uint64_t status_write_ns = 0;
};

// Behaviour of a part that is not a number.
enum PartFlag : std::uint8_t {
    // Serial: the machine file gives the replies to the row's identification commands.
    kRepliesFromMachine = 1 << 0,
    // Parallel: the part answers no software identification; reads in ID mode give the cells.
    kNoSoftwareId = 1 << 1,
    // Serial: the identification reply starts at the address's bit 0, so an odd address gives
    // the device code first.
    kIdPairByAddress = 1 << 2,
    // Page write: the bytes of the page not loaded become FFh (the page is erased internally
    // first and only the loaded bytes are written back).
    kUnloadedBytesErased = 1 << 3,
};

struct PartInfo {
    std::string_view name;   // the model name a machine file uses
    std::string_view label;  // the part as marked on the package
    PartBus bus;
    std::uint32_t size;  // bytes; 0 for a part whose size the machine file gives
    // Identification: parallel parts answer mfr at address 0 and dev at address 1 in software-ID
    // mode; serial parts shift out mfr, dev, mfr, dev ... after each of their identification
    // commands (a part with a one-byte signature has mfr == dev).
    std::uint8_t mfr;
    std::uint8_t dev;
    std::uint8_t flags;  // PartFlag bits
    IdCommands ids;      // serial only

    SpiCommands spi;  // serial only
    Programming programming;
    std::uint16_t page_size;    // programming unit in bytes (1 for byte programming)
    std::uint32_t sector_size;  // smallest erase unit in bytes, 0 when only the chip erases
    // Times in nanoseconds, typical, then the datasheet maximum; a maximum of 0 means the
    // datasheet row gives only the typical value, which then stands for both. 64 bits: a chip
    // erase of 10 s is more than 32 bits of nanoseconds.
    std::uint64_t program_ns;  // one byte or one page
    std::uint64_t sector_erase_ns;
    std::uint64_t chip_erase_ns;
    std::uint64_t program_max_ns = 0;
    std::uint64_t sector_erase_max_ns = 0;
    std::uint64_t chip_erase_max_ns = 0;
};

// The identification command of `part` with opcode `op`, nullptr when the part does not answer
// that opcode.
const IdCommand* id_command(const PartInfo& part, std::uint8_t op);

// Which of a part's datasheet times the model takes: the typical ones, or the maximum ones a
// slow part of the same marking may take and still be within its datasheet.
enum class Timing { kTypical, kMax };

// The part's times under `timing`.
struct PartTimes {
    std::uint64_t program_ns;
    std::uint64_t sector_erase_ns;
    std::uint64_t chip_erase_ns;
};
// Inline: a part asks for its program time at every byte it programs, and needs no other.
inline PartTimes times_of(const PartInfo& part, Timing timing) {
    PartTimes t{part.program_ns, part.sector_erase_ns, part.chip_erase_ns};
    if (timing != Timing::kMax) return t;
    if (part.program_max_ns != 0) t.program_ns = part.program_max_ns;
    if (part.sector_erase_max_ns != 0) t.sector_erase_ns = part.sector_erase_max_ns;
    if (part.chip_erase_max_ns != 0) t.chip_erase_ns = part.chip_erase_max_ns;
    return t;
}

std::span<const PartInfo> all_parts();
// nullptr when no part of that model name exists.
const PartInfo* find_part(std::string_view name);

}  // namespace sim
