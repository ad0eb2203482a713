// A PCI function of the simulated PC: a 256-byte configuration space and the apertures its live
// registers decode.
//
// Like a device model in a machine emulator, a function is a set of callbacks over address ranges.
// The bus asks each function, at every access, whether its current base address registers,
// command register and ROM enable claim the address; the function then serves the access through
// aperture_read/aperture_write, which the adapter models override. A program that moves a BAR or
// turns decoding off sees the effect on its very next access: every change of any configuration
// space moves a generation count, and the bus's table of decoded ranges holds only while the
// count stands still. What the bus serves without asking the table it drops when the function
// tells it of the change.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace sim {

// The bits an access of `width` bytes carries.
constexpr std::uint32_t ones(unsigned width) {
    return width >= 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1;
}

// The apertures an adapter can have. kMem and kIo are the generic function's.
enum class Aperture { kFb, kIo, kRegs, kRom, kMem };
const char* aperture_name(Aperture a);

struct PciAddress {
    std::uint8_t bus = 0;
    std::uint8_t device = 0;    // 0-31
    std::uint8_t function = 0;  // 0-7
    std::uint8_t devfn() const { return static_cast<std::uint8_t>(device << 3 | function); }
    std::uint16_t busdevfn() const { return static_cast<std::uint16_t>(bus << 8 | devfn()); }
    bool operator<(const PciAddress& o) const { return busdevfn() < o.busdevfn(); }
    bool operator==(const PciAddress& o) const { return busdevfn() == o.busdevfn(); }
    std::string text() const;  // "01:00.0"
};

// Configuration-space offsets the models use.
namespace cfg {
constexpr unsigned kVendorId = 0x00;
constexpr unsigned kDeviceId = 0x02;
constexpr unsigned kCommand = 0x04;
constexpr unsigned kStatus = 0x06;
constexpr unsigned kRevision = 0x08;
constexpr unsigned kClass = 0x09;  // three bytes: programming interface, sub-class, base class
constexpr unsigned kHeaderType = 0x0E;
constexpr unsigned kBar0 = 0x10;
constexpr unsigned kSubsysVendor = 0x2C;
constexpr unsigned kSubsysId = 0x2E;
constexpr unsigned kRomBar = 0x30;
constexpr unsigned kCapPtr = 0x34;
constexpr unsigned kIntLine = 0x3C;

constexpr std::uint16_t kCmdIo = 0x0001;
constexpr std::uint16_t kCmdMem = 0x0002;
constexpr std::uint16_t kStatusCapList = 0x0010;
constexpr std::uint32_t kRomEnable = 0x00000001;

constexpr std::uint8_t kCapAgp = 0x02;
constexpr std::uint8_t kCapPcie = 0x10;
}  // namespace cfg

enum class Link { kPci, kAgp, kPcie };

struct PciIdentity {
    std::uint16_t vendor_id = 0xFFFF;
    std::uint16_t device_id = 0xFFFF;
    std::uint8_t revision = 0;
    std::uint32_t class_code = 0;  // base << 16 | sub << 8 | programming interface
    std::uint16_t subsystem_vendor_id = 0;
    std::uint16_t subsystem_id = 0;
};

// The bus a function sits on, told of every change of the function's configuration space. A
// plain call, not a virtual one: the bus then has no vtable, and a sanitized build checks the
// dynamic type of such an object at every one of the millions of calls a run makes of it.
struct ConfigWatcher {
    void (*changed)(void* bus) = nullptr;
    void* bus = nullptr;
};

class PciFunction {
  public:
    PciFunction(std::string type_name, PciAddress addr, const PciIdentity& id);
    virtual ~PciFunction() = default;
    PciFunction(const PciFunction&) = delete;
    PciFunction& operator=(const PciFunction&) = delete;

    const std::string& type_name() const { return type_; }
    PciAddress address() const { return addr_; }

    // ---- configuration space -------------------------------------------------------------
    // `width` is 1, 2 or 4 bytes; bytes past the end of the space read FFh.
    std::uint32_t config_read(unsigned reg, unsigned width) const;
    // Only the bits the register file makes writable change; the rest keep their value.
    void config_write(unsigned reg, unsigned width, std::uint32_t v);
    const std::array<std::uint8_t, 256>& config() const { return cfg_; }
    std::uint16_t command() const {
        return static_cast<std::uint16_t>(config_read(cfg::kCommand, 2));
    }

    // ---- construction (machine loader) ---------------------------------------------------
    // A BAR at `reg` (10h-24h, or 30h for the expansion ROM) of `size` bytes (a power of two),
    // holding `base` at power-on.
    void add_bar(Aperture kind, unsigned reg, bool io, std::uint32_t size, std::uint32_t base);
    // The capability list: `extra` IDs first, then the link's own capability (none for plain
    // PCI). With `loop`, the last entry points back at the first.
    void build_capabilities(const std::vector<std::uint8_t>& extra, Link link, bool loop);
    void set_command(std::uint16_t v);
    void set_multifunction();  // header type bit 7, on function 0 of a device with several
    void refuse_map(Aperture a) { refuse_map_.insert(a); }
    bool refuses_map(Aperture a) const { return refuse_map_.count(a) != 0; }
    // The PCI BIOS fails every read that touches the byte at `reg` (the hardware itself answers;
    // configuration mechanism #1 still reads it).
    void fail_bios_read(unsigned reg) { bios_read_fails_.insert(reg); }
    bool bios_read_fails(unsigned reg, unsigned width) const {
        for (unsigned r : bios_read_fails_)
            if (r - reg < width) return true;
        return false;
    }

    // ---- decoding ------------------------------------------------------------------------
    struct Decode {
        Aperture kind;
        std::uint32_t offset;
    };
    // Whether the function claims the memory address right now.
    bool decode_memory(std::uint32_t phys, Decode* d) const;
    bool decode_io(std::uint16_t port, Decode* d) const;
    // One range the function decodes right now, as the bus's decode table holds it.
    struct Route {
        PciFunction* function;
        Aperture kind;
        std::uint32_t base;
        std::uint32_t size;
    };
    // Appends the memory (or I/O) ranges the function claims right now, in the order
    // decode_memory (decode_io) tries them: the first route of the table that holds an address is
    // the one these answer with.
    void append_routes(bool io, std::vector<Route>* out);
    // Moves on every change of any function's configuration space.
    static std::uint64_t config_generation() { return generation_.load(std::memory_order_relaxed); }
    // nullptr: nobody is told.
    void set_watcher(ConfigWatcher w) { watcher_ = w; }
    // The address range a BAR holds right now, decoding on or off; false when the function has
    // no such aperture or its BAR is unassigned (0).
    bool aperture_range(Aperture a, std::uint32_t* base, std::uint32_t* size) const;
    bool has_aperture(Aperture a) const;

    // ---- the device behind the apertures -------------------------------------------------
    // Offsets are within the aperture; width is 1, 2 or 4.
    virtual std::uint32_t aperture_read(Aperture a, std::uint32_t off, unsigned width);
    virtual void aperture_write(Aperture a, std::uint32_t off, unsigned width, std::uint32_t v);
    // The byte and dword reads and writes of aperture `a`, where the device makes them by a path
    // of its own that holds until the next change of any configuration space: a plain function
    // each and what they are called with. A bus that has learned the decode calls them for every
    // access of that width, instead of aperture_read and aperture_write, which they must equal.
    // A null function (the default): those two.
    // The byte reads take `reader` (null: `device`), as do alternating and skip where set: the
    // aperture's alternating_reads and skip_reads, which they must equal.
    struct DirectAccess {
        std::uint8_t (*read8)(void* reader, std::uint32_t off) = nullptr;
        void (*write8)(void* device, std::uint32_t off, std::uint8_t v) = nullptr;
        std::uint32_t (*read32)(void* device, std::uint32_t off) = nullptr;
        void (*write32)(void* device, std::uint32_t off, std::uint32_t v) = nullptr;
        void* device = nullptr;
        void* reader = nullptr;
        std::uint64_t (*alternating)(void* reader, std::uint32_t off, std::uint8_t* next) = nullptr;
        void (*skip)(void* reader, std::uint32_t off, std::uint64_t k) = nullptr;
    };
    virtual DirectAccess direct_access(Aperture /*a*/) { return {}; }
    // Byte reads from `off` on that are plain memory for now: no side effect, the same answer at
    // any instant until the next store. The bytes, with *n cut to how many of them there are
    // (at least one); null when the next byte read is not such a read.
    virtual const std::uint8_t* plain_bytes(Aperture /*a*/, std::uint32_t /*off*/,
                                            std::uint32_t* /*n*/) {
        return nullptr;
    }
    // A program that polls a device repeats rounds of a dword store of `value` at `store_off`
    // and a byte read at `read_off`. When every such round made from now on, at any instants
    // before the one returned, gives *read_value (set then) and leaves the device as the round
    // before left it, but for the instants themselves, that instant; else 0 (the default: the
    // device cannot tell).
    virtual std::uint64_t repeats_until(Aperture /*store*/, std::uint32_t /*store_off*/,
                                        std::uint32_t /*value*/, Aperture /*read*/,
                                        std::uint32_t /*read_off*/,
                                        std::uint32_t* /*read_value*/) const {
        return 0;
    }
    // Stands for such rounds, made now that repeats_until told of them, the last of them with its
    // read at `last_read_ns` (not before now): leaves the device as that round would. A device
    // whose repeats_until tells of rounds makes this too.
    virtual void skip_repeats(std::uint64_t /*last_read_ns*/) {}
    // A program that polls a device reads it again and again, at `off` or over a range. When the
    // byte reads of the aperture made from now on, at any offset and at any instants before the
    // one returned, give next[0], next[1], next[0]... in turn (set then) and change nothing but
    // which of the two comes next, that instant; else 0 (the default: the device cannot tell).
    // skip_reads then stands for k such reads.
    virtual std::uint64_t alternating_reads(Aperture /*a*/, std::uint32_t /*off*/,
                                            std::uint8_t* /*next*/) {
        return 0;
    }
    virtual void skip_reads(Aperture /*a*/, std::uint32_t /*off*/, std::uint64_t /*k*/) {}
    // Called after every configuration write, for devices that react to their own registers.
    virtual void config_written(unsigned /*reg*/, unsigned /*width*/) {}
    // Appends the device's own volatile state (its registers) to the state file, as TOML keys
    // of the function's table.
    virtual void write_state(std::string& /*out*/) const {}
    // Pushes any non-volatile storage to its file, as it stands at this instant of virtual time
    // (a part's write that began since it was last accessed is in it).
    virtual void sync_storage() {}
    // The program has ended and the PC stays on: the parts complete what they had under way (a
    // page still in its byte-load window is written when the window closes), then the storage
    // is pushed to its file.
    virtual void finish_storage() { sync_storage(); }

  protected:
    struct Bar {
        Aperture kind;
        unsigned reg;
        bool io;
        std::uint32_t size;
    };
    const Bar* bar_for(Aperture a) const;
    bool decode_range(Aperture a, std::uint32_t* base, std::uint32_t* size) const;
    // The aligned dword at reg (a BAR, the command and status word): read on every access the
    // bus decodes, so without config_read's byte loop.
    std::uint32_t dword(unsigned reg) const {
        if (reg > cfg_.size() - 4) return config_read(reg, 4);
        return static_cast<std::uint32_t>(cfg_[reg]) |
               static_cast<std::uint32_t>(cfg_[reg + 1]) << 8 |
               static_cast<std::uint32_t>(cfg_[reg + 2]) << 16 |
               static_cast<std::uint32_t>(cfg_[reg + 3]) << 24;
    }
    void poke(unsigned reg, unsigned width, std::uint32_t v);  // bypasses the write mask
    void poke_mask(unsigned reg, unsigned width, std::uint32_t mask);

  private:
    std::string type_;
    PciAddress addr_;
    std::array<std::uint8_t, 256> cfg_{};
    std::array<std::uint8_t, 256> wmask_{};
    std::vector<Bar> bars_;
    std::set<Aperture> refuse_map_;
    std::set<unsigned> bios_read_fails_;
    inline static std::atomic<std::uint64_t> generation_{0};
    ConfigWatcher watcher_;
    void changed() {
        generation_.fetch_add(1, std::memory_order_relaxed);
        if (watcher_.changed != nullptr) watcher_.changed(watcher_.bus);
    }
    // aperture_range's last answer per aperture, good while the generation stands still.
    struct Range {
        std::uint64_t generation = UINT64_MAX;
        bool present = false;
        std::uint32_t base = 0;
        std::uint32_t size = 0;
    };
    mutable std::array<Range, 5> ranges_{};
};

}  // namespace sim
