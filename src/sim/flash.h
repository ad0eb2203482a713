// The cells of a flash part, kept in the machine's image file.
//
// Flash is the one non-volatile thing in the simulated PC: the image file is mapped shared, so
// every cell change is in the file the moment it happens and survives an exit in the middle of a
// command, a crash or a simulated power cut. The image holds the part as the adapter reads it
// through its ROM or PROM window.
//
// This class is the array of cells and the physics that do not depend on the command set:
// programming only clears bits, erasing sets them, stuck bits read 1 whatever happens. The
// command state machines of the part families sit on top of it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "sim/parts.h"

namespace sim {

struct StuckBits {
    std::uint32_t offset;
    std::uint8_t mask;  // these bits read 1 and do not program to 0
    // A weak cell: the bits fail this many programs that try to clear them, then take the next
    // one. 0: they never program.
    std::uint32_t times = 0;
};

// A weak page: its next `times` page writes take far longer than the datasheet allows.
struct SlowPage {
    std::uint32_t offset;  // a cell of the page
    std::uint32_t times;
};

// Faults a machine file can set on a part.
struct FlashFaults {
    bool never_ready = false;         // stays busy after any program or erase
    bool erase_fails = false;         // erase completes but leaves the cells as they were
    bool takes_plain_stores = false;  // a store without a command writes the cell
    bool protection_stuck = false;    // block protection / write disable cannot be lifted
    // Serial parts: the write-enable latch is stuck. +1: stuck set, from power-on, through WRDI
    // and through every completed program, erase or status write; -1: stuck clear, WREN cannot
    // set it. 0: it works.
    int wel_stuck = 0;
    // Serial parts: the part stays busy for ever once it has taken a command with one of these
    // opcodes (a program or erase whose internal cycle never ends, a status write that hangs).
    std::vector<std::uint8_t> never_ready_after;
    std::vector<StuckBits> stuck_bits;
    std::vector<SlowPage> slow_pages;  // page-write parts
};

class FlashStorage {
  public:
    FlashStorage() = default;
    ~FlashStorage();
    FlashStorage(const FlashStorage&) = delete;
    FlashStorage& operator=(const FlashStorage&) = delete;

    // Maps the file `name` inside `dir` as the cells of a part of `size` bytes. A missing file is
    // created erased; a shorter one is extended with erased cells; a longer one is refused. The
    // name stays inside the directory: it is relative, has no "..", and neither it nor any
    // directory on its way is a symbolic link; it names a regular file, never a device, FIFO or
    // directory (a machine file from elsewhere must not make the simulator rewrite other files).
    // false with *error set on failure.
    bool open(const std::filesystem::path& dir, const std::string& name, std::uint32_t size,
              std::string* error);
    // The file's device and inode, to tell whether another name is the same file.
    bool identity(dev_t* dev, ino_t* ino) const;

    std::uint32_t size() const { return size_; }
    const std::filesystem::path& path() const { return path_; }

    // The cell at `off` (taken modulo the size: address lines past the part are not connected).
    // A program verifies every byte it writes: a part of a power-of-two size with no stuck bits
    // answers with one masked load.
    std::uint8_t read(std::uint32_t off) const {
        return plain_ ? cells_[off & mask_] : read_slow(off);
    }
    // The cells from `off` on, when each read of them is that one load: *n cut to those before
    // the part's end (the next address wraps to its start).
    const std::uint8_t* plain_cells(std::uint32_t off, std::uint32_t* n) const {
        if (!plain_) return nullptr;
        const std::uint32_t at = off & mask_;
        if (*n > size_ - at) *n = size_ - at;
        return cells_ + at;
    }
    // Programming: bits go from 1 to 0 only.
    void program(std::uint32_t off, std::uint8_t v) {
        if (!plain_) {
            program_slow(off, v);
            return;
        }
        std::uint8_t& c = cells_[off & mask_];
        const auto next = static_cast<std::uint8_t>(c & v);
        if (next == c) return;
        c = next;
        ++changes_;
    }
    // Overwrites the cell (an EEPROM byte write, or a page write that erases the page first).
    void store(std::uint32_t off, std::uint8_t v);
    // Sets `len` cells from `off` to FFh.
    void erase(std::uint32_t off, std::uint32_t len);
    void erase_all() { erase(0, size_); }

    // Pushes the cells to the file (already visible to every reader through the shared mapping;
    // this also asks the kernel to write them to the disk).
    void sync() const;

    void set_stuck_bits(std::vector<StuckBits> stuck) {
        stuck_ = std::move(stuck);
        plain_ = plain();
    }
    std::uint64_t changes() const { return changes_; }

  private:
    std::uint8_t read_slow(std::uint32_t off) const;
    void program_slow(std::uint32_t off, std::uint8_t v);
    // Whether reads need neither the modulo nor the stuck-bit list.
    bool plain() const { return cells_ != nullptr && mask_ != 0 && stuck_.empty(); }
    // `off` folded onto the cells (size_ is not zero).
    std::uint32_t wrap(std::uint32_t off) const { return mask_ != 0 ? off & mask_ : off % size_; }
    std::uint8_t stuck_mask(std::uint32_t off) const;
    // A program of `v` at `off` against the weak cells there: counts the failure of each bounded
    // entry whose bits the program tries to clear, and releases the entry after its last one.
    void wear(std::uint32_t off, std::uint8_t v);

    std::filesystem::path path_;
    std::uint8_t* cells_ = nullptr;
    std::uint32_t size_ = 0;
    std::uint32_t mask_ = 0;  // size_ - 1 when size_ is a power of two, else 0
    bool plain_ = false;      // see plain()
    int fd_ = -1;
    std::vector<StuckBits> stuck_;
    std::uint64_t changes_ = 0;
};

}  // namespace sim
