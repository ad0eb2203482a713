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

struct PartInfo {
    std::string_view name;   // the model name a machine file uses
    std::string_view label;  // the part as marked on the package
    PartBus bus;
    std::uint32_t size;  // bytes; 0 for a part whose size the machine file gives
    // Identification: parallel parts answer mfr at address 0 and dev at address 1 in software-ID
    // mode; serial parts shift out mfr, dev, mfr, dev ... after id_opcode and its dummy bytes (a
    // part with a one-byte signature has mfr == dev).
    std::uint8_t mfr;
    std::uint8_t dev;
    std::uint8_t id_opcode;  // serial only; 0 when the part answers none of the usual opcodes
    std::uint8_t id_dummy;   // dummy or address bytes between the opcode and the reply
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

// Which of a part's datasheet times the model takes: the typical ones, or the maximum ones a
// slow part of the same marking may take and still be within its datasheet.
enum class Timing { kTypical, kMax };

// The part's times under `timing`.
struct PartTimes {
    std::uint64_t program_ns;
    std::uint64_t sector_erase_ns;
    std::uint64_t chip_erase_ns;
};
PartTimes times_of(const PartInfo& part, Timing timing);

std::span<const PartInfo> all_parts();
// nullptr when no part of that model name exists.
const PartInfo* find_part(std::string_view name);

}  // namespace sim
