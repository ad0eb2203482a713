// The simulated PC: one virtual clock, the I/O port space, the PCI bus with its configuration
// mechanisms, the physical address space the adapters' apertures live in, the PC speaker, and
// the power switch.
//
// Every access the program makes through the platform seam lands here, is stamped with the
// virtual time, costs virtual time, can be traced, and counts towards a simulated power cut.
// Waits never sleep: virtual time only moves when the program does something.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"
#include "sim/adapters.h"
#include "sim/ati.h"
#include "sim/nv.h"
#include "sim/pci.h"

namespace sim {

// What each kind of access costs, in nanoseconds of virtual time.
namespace cost {
constexpr std::uint64_t kPort = 1000;
constexpr std::uint64_t kConfig = 1000;  // one PCI BIOS service call
constexpr std::uint64_t kMmioRead = 500;
constexpr std::uint64_t kMmioWrite = 100;
// Reading the tick count reads the BIOS data area; charging it keeps a loop that polls only the
// clock moving forward.
constexpr std::uint64_t kTicks = 1000;
}  // namespace cost

// Port 61h bit 4 (the refresh request) changes this often.
constexpr std::uint64_t kRefreshToggleNs = 15085;

// The ports the chipset itself answers.
constexpr std::uint16_t kPortRefresh = 0x61;
constexpr std::uint16_t kPortConfigAddress = 0xCF8;
constexpr std::uint16_t kPortConfigData = 0xCFC;

struct SpeakerTone {
    std::uint32_t hz = 0;
    std::uint64_t start_ns = 0;
    std::uint64_t stop_ns = 0;
    bool sounding = true;  // still on when the log was read
};

// A division by a divisor that stays for a run, by a multiply with its reciprocal and a
// correction: a poll made in one step divides once, and a divide instruction's latency showed in
// every step.
struct FixedDivisor {
    explicit FixedDivisor(std::uint64_t divisor) { set(divisor); }
    void set(std::uint64_t divisor) {
        d = divisor;
        m = UINT64_MAX / divisor;
    }
    // floor(x / d). The product's high half is floor(x / d) or a little less (at most one less
    // for x below 2^63), and q * d never passes x: the loop steps it up to the quotient.
    std::uint64_t quotient(std::uint64_t x) const {
        __extension__ typedef unsigned __int128 Wide;  // the compilers' own 128-bit product
        auto q = static_cast<std::uint64_t>(static_cast<Wide>(x) * m >> 64);
        while (x - q * d >= d) ++q;
        return q;
    }
    std::uint64_t d;
    std::uint64_t m;
};

// The tick count runs at 91 ticks a second: the count at an instant.
inline std::uint64_t tick_count(std::uint64_t ns) {
    return ns * 91 / 1000000000u;
}

class Machine final {
  public:
    Machine();
    ~Machine();
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    // ---- construction --------------------------------------------------------------------
    // false when a function already sits at that address.
    bool add_function(std::unique_ptr<PciFunction> f);
    void set_name(std::string n) { name_ = std::move(n); }
    const std::string& name() const { return name_; }

    // ---- the devices ---------------------------------------------------------------------
    PciFunction* function_at(unsigned bus, unsigned device, unsigned function) const;
    // In bus/device/function order.
    const std::vector<std::unique_ptr<PciFunction>>& functions() const { return functions_; }

    // ---- clock ---------------------------------------------------------------------------
    std::uint64_t now_ns() const { return now_; }
    // The count itself, for the parts that read the time on every access.
    Clock clock() const { return &now_; }
    void advance(std::uint64_t ns) {
        // Without a cut or an event the alarm stands at the end of time.
        if (now_ + ns >= alarm_ns_) [[unlikely]] {
            on_alarm(ns);
            return;
        }
        now_ += ns;
    }
    // advance(ns) at the end of a read that has its value v: the alarm's path out of line hands
    // v back, so that the read keeps nothing across a call.
    std::uint32_t advance_with(std::uint64_t ns, std::uint32_t v) {
        if (now_ + ns >= alarm_ns_) [[unlikely]]
            return alarm_with(ns, v);
        now_ += ns;
        return v;
    }
    void delay_ms(std::uint32_t ms);
    // A program reads the count between the accesses of every poll round.
    std::uint32_t clock_ticks() {
        const auto t = static_cast<std::uint32_t>(tick_count(now_));
        advance(tick_read_ns_);
        return t;
    }
    // What one read of the tick count costs on this PC (cost::kTicks unless the machine file
    // says otherwise: a DPMI host that reflects the read to real mode takes far longer).
    void set_tick_read_ns(std::uint64_t ns) {
        tick_read_ns_ = ns;
        read_round_.set(cost::kMmioRead + ns);
        poll_round_.set(cost::kMmioWrite + cost::kMmioRead + ns);
    }

    // ---- I/O ports (width in bytes) ------------------------------------------------------
    // The refresh toggle every wait polls, and ports whose decode is already known, are served
    // here while nothing watches the bus; everything else takes the full path.
    std::uint32_t port_read(std::uint16_t port, unsigned width) {
        if (!traced_) [[likely]] {
            if (port == kPortRefresh && width == 1 && refresh_port_free()) [[likely]]
                return advance_with(cost::kPort, refresh_value());
            if (io_fast_.spans(port) && io_fast_.function != nullptr)
                return advance_with(cost::kPort, io_fast_.function->aperture_read(
                                                     io_fast_.kind, port - io_fast_.base, width) &
                                                     ones(width));
        }
        return port_read_slow(port, width);
    }
    // The write a power cut is counted to takes the full path, which makes the cut: the fast
    // one then keeps nothing of the access across the device's call.
    void port_write(std::uint16_t port, unsigned width, std::uint32_t v) {
        if (!traced_ && io_fast_.spans(port) && writes_ + 1 != cut_writes_) [[likely]] {
            // A port nothing decodes here (EBh, written for its delay) only takes the time.
            if (io_fast_.function != nullptr)
                io_fast_.function->aperture_write(io_fast_.kind, port - io_fast_.base, width,
                                                  v & ones(width));
            advance(cost::kPort);
            ++writes_;
            return;
        }
        port_write_slow(port, width, v);
    }
    // A wait counted on a port bit (plat::wait_bit_changes) as it stands between two of its
    // reads: the changes still to come and, once the first read of the current one is made,
    // the value it starts from.
    struct BitWait {
        std::uint16_t port = 0;
        std::uint8_t mask = 0;
        std::uint64_t changes = 0;
        bool started = false;
        std::uint8_t from = 0;
    };
    // Makes the next reads of `w`, each exactly as port_read makes it (cost, trace line, value):
    // the reads of the refresh toggle up to its next change in one step, since they depend on
    // the clock alone; any other port one read at a time. Returns after the read that completes
    // a change, or after one during which an event ran or the power was cut, so that the caller
    // hands a signal over where the program would have been between two reads.
    void wait_bit_changes(BitWait& w);

    // ---- PCI BIOS services ---------------------------------------------------------------
    int bios_find_device(std::uint16_t device_id, std::uint16_t vendor_id, std::uint16_t index,
                         std::uint16_t* busdevfn);
    int bios_read(std::uint8_t bus, std::uint8_t devfn, std::uint8_t reg, unsigned width,
                  std::uint32_t* v);
    int bios_write(std::uint8_t bus, std::uint8_t devfn, std::uint8_t reg, unsigned width,
                   std::uint32_t v);

    // ---- physical memory (one bus access each) -------------------------------------------
    std::uint32_t mem_read(std::uint32_t phys, unsigned width);
    void mem_write(std::uint32_t phys, unsigned width, std::uint32_t v);

    // ---- windows -------------------------------------------------------------------------
    plat::Window map_physical(std::uint32_t phys, std::uint32_t len);
    bool unmap_physical(plat::Window w);
    // An access inside the span a used window already knows the device of is made here: the
    // device's own read or write (by its direct path where it has one), the time, the count. The
    // rest (the first access, one outside the window or past its span, a moved decode, a trace,
    // the write a power cut is counted to, pointer access off) takes the full path, which also
    // learns the span for the next ones.
    // By the window's id alone: the seam's callers pass the whole window by value, which the
    // compiler would keep in memory for the slow path.
    std::uint32_t window_read(std::int32_t id, std::uint32_t off, unsigned width) {
        if (const FastWindow* f = fast_window(id, off)) [[likely]]
            return advance_with(cost::kMmioRead, f->read(off, width));
        return window_read_slow(id, off, width);
    }
    // A run of byte reads of a window from `off` on, in address order, each exactly as
    // window_read makes it (the device's read at the access's instant, then its time), stored
    // in `dst` unless that is null; with `want`, the run ends after the first byte that differs
    // from it, and says so in `differs`. Returns the bytes read, at least one of n > 0: those
    // the fast path serves before the alarm in one call, else the one read of the full path, so
    // that the caller hands a signal over where the program would have been between two reads.
    std::uint32_t read_run(std::int32_t id, std::uint32_t off, std::uint32_t n, std::uint8_t* dst,
                           const std::uint8_t* want, bool* differs);
    // Byte reads at offs[0], offs[1]... of a window, each exactly as window_read makes it,
    // adding to *differ each that differs from want[i]: those the fast path serves in one step
    // before the alarm (a busy part's status, plain bytes), else the one read of the full path.
    // Returns how many, at least one of n > 0.
    std::uint32_t differ_run(std::int32_t id, const std::uint32_t* offs, const std::uint8_t* want,
                             std::uint32_t n, std::uint32_t* differ);
    // A search's positions from `p` on (up to `to`), each read as plat::find_bytes reads it
    // (its bytes in turn up to the first that differs from `text`), as many as the fast path
    // serves from plain bytes before the alarm; *found when the last of them holds the text.
    // Returns how many, 0 when it serves none (the caller reads the next one access by access).
    std::uint32_t find_run(std::int32_t id, std::uint32_t p, std::uint32_t to,
                           const std::uint8_t* text, std::uint32_t n, bool* found);
    // The rounds of plat::store_complements from offset i on (a byte store of ~held[i], then a
    // tick-count read, then i + step), each store as window_write's fast path makes it, as many
    // as come before the alarm, the store a power cut is counted to, the end of the fast path's
    // span and n. Returns how many, 0 when it makes none (the caller makes the next one access
    // by access).
    std::uint32_t complement_run(std::int32_t id, const std::uint8_t* held, std::uint32_t i,
                                 std::uint32_t n, std::uint32_t step);
    // As for ports, the write a power cut is counted to takes the full path.
    void window_write(std::int32_t id, std::uint32_t off, unsigned width, std::uint32_t v) {
        const FastWindow* f = fast_window(id, off);
        if (f != nullptr && writes_ + 1 != cut_writes_) [[likely]] {
            f->write(off, width, v);
            advance(cost::kMmioWrite);
            ++writes_;
            return;
        }
        window_write_slow(id, off, width, v);
    }
    // A status poll's round, as it stands right after a tick-count read: a dword store of
    // `value` at `store_off` of window `store_id`, a byte read at `read_off` of window `read_id`,
    // then the next tick-count read; the poll goes on while the byte has a bit of `mask` set.
    struct PollRound {
        std::int32_t store_id = -1;
        std::uint32_t store_off = 0;
        std::uint32_t value = 0;
        std::int32_t read_id = -1;
        std::uint32_t read_off = 0;
        std::uint32_t mask = 0;
    };
    // Makes, in one step, the rounds that change nothing a round by round poll would see: those
    // whose byte still has a bit of the mask set (the device tells until when it gives what its
    // last such round gave), whose tick-count read gives `ticks` again (the count the read just
    // made gave), that end before the alarm and whose store is not the one a power cut counts
    // to; the device is told of the last of them. Then the store and read of the round after
    // them, as window_write and window_read make them, unless the store is the one a power cut
    // counts to or the alarm comes before the read ends: true when it made that round, its byte
    // in *byte. Only while both windows take the fast path (no trace) and one device serves
    // both; else nothing (and false). When the device cannot tell, only the round after.
    bool repeat_poll_rounds(const PollRound& p, std::uint32_t ticks, std::uint8_t* byte);
    // A read-back poll's rounds, as they stand right after a tick-count read: a byte read at
    // `off` of window `id`, then the next tick-count read; the poll goes on while the byte is
    // not `want`. Makes in one step the rounds whose byte is another and whose count is the one
    // just read (the device tells until when its reads alternate between two values), that end
    // before the alarm; none when a trace is on.
    void repeat_read_rounds(std::int32_t id, std::uint32_t off, std::uint8_t want,
                            std::uint32_t ticks);
    void set_pointer_access(bool on) {
        pointer_access_ = on;
        observe();
    }

    // ---- speaker -------------------------------------------------------------------------
    void sound(std::uint32_t hz);
    void nosound();
    const std::vector<SpeakerTone>& speaker_log() const { return speaker_; }

    // ---- observation and control ---------------------------------------------------------
    // Bus writes so far: port outputs, configuration writes, memory writes.
    std::uint64_t write_count() const { return writes_; }
    // One line per access, with its virtual time; nullptr turns tracing off.
    void set_trace(std::FILE* f) {
        trace_ = f;
        observe();
    }
    // A power cut after the n-th bus write (0: none) or when virtual time reaches t.
    void set_cut_after_writes(std::uint64_t n) {
        cut_writes_ = n;
        observe();
    }
    std::uint64_t cut_at_ns() const { return cut_ns_; }
    void set_cut_at_ns(std::uint64_t t) {
        cut_ns_ = t;
        rearm();
    }
    // Watches the flash parts: fn learns of every operation a part starts and until when the
    // part will be busy with it.
    void set_busy_observer(std::function<void(BusyKind, std::uint64_t until_ns)> fn) {
        busy_observer_ = std::move(fn);
    }
    void part_busy(BusyKind k, std::uint64_t until_ns) {
        if (busy_observer_) busy_observer_(k, until_ns);
    }
    // Something outside the PC that happens at virtual time t (an operator pressing Ctrl-C, a
    // shutdown sending SIGTERM): fn runs once, in the middle of the bus access during which the
    // clock passes t. Events at the same time as a power cut come first.
    void add_event_at_ns(std::uint64_t t, std::function<void()> fn);
    // What a power cut does. The default pushes the flash to its files, says where the run
    // stopped on standard error and ends the process at once with status 125. `where` is that
    // line without the program name.
    void set_cut_handler(std::function<void(const std::string& where)> h) {
        on_cut_ = std::move(h);
    }
    // A record kept outside the PC (a logic analyser on its lines) is completed at a power cut,
    // before the handler ends the run.
    void set_cut_listener(std::function<void()> fn) { cut_listener_ = std::move(fn); }
    // Pushes every flash part to its image file as it stands at this instant.
    void sync_storage();
    // The run has ended with the power on: the parts complete the writes they have under way,
    // and the flash goes to its files. Nothing more happens after a power cut.
    void finish();
    // The image files that hold the flash parts, by device and inode: a file the program opens
    // for writing must never be one of them.
    struct ImageFile {
        std::filesystem::path path;
        dev_t dev;
        ino_t ino;
    };
    void add_image_file(ImageFile f) { images_.push_back(std::move(f)); }
    const std::vector<ImageFile>& image_files() const { return images_; }
    // The volatile state as TOML: time, configuration spaces, adapter registers, speaker log.
    std::string state_toml() const;

  private:
    // The route that served an address, and the span around it that the same route serves (the
    // part of its range no earlier route of the table claims; without a route, the gap between
    // routes): good while the decode table stands, so a window polled a million times asks the
    // table once. function null: nothing decodes the span.
    struct Binding {
        std::uint64_t generation = UINT64_MAX;
        std::uint32_t lo = 0;
        std::uint64_t len = 0;
        PciFunction* function = nullptr;
        Aperture kind = Aperture::kMem;
        std::uint32_t base = 0;  // the route's base: offsets into the aperture count from it
        bool holds(std::uint32_t a) const {
            return generation == PciFunction::config_generation() && spans(a);
        }
        // For a binding the machine drops itself at every change of the decode.
        bool spans(std::uint32_t a) const { return a - lo < len; }
    };
    struct MappedWindow {
        std::uint32_t phys;
        std::uint32_t size;
        bool live;
        Binding bound;
    };
    // What the fast path of a window needs, apart from the rest so that the table stays small:
    // the offsets [lo, lo + len) of the window that its binding's function serves (none when
    // nothing does, the window is gone, or the decode has changed since), and what turns an
    // offset into one of the aperture.
    struct FastWindow {
        PciFunction* function = nullptr;
        std::uint32_t lo = 0;
        std::uint32_t len = 0;
        std::uint32_t delta = 0;  // the window's address less the route's base
        Aperture kind = Aperture::kMem;
        PciFunction::DirectAccess direct;  // the function's own paths for accesses, if any
        // The device's read or write at window offset `off`, by its own path where it has one.
        std::uint32_t read(std::uint32_t off, unsigned width) const {
            if (width == 1 && direct.read8 != nullptr)
                return direct.read8(direct.reader, off + delta);
            if (width == 4 && direct.read32 != nullptr)
                return direct.read32(direct.device, off + delta);
            return function->aperture_read(kind, off + delta, width) & ones(width);
        }
        void write(std::uint32_t off, unsigned width, std::uint32_t v) const {
            if (width == 1 && direct.write8 != nullptr)
                direct.write8(direct.device, off + delta, static_cast<std::uint8_t>(v));
            else if (width == 4 && direct.write32 != nullptr)
                direct.write32(direct.device, off + delta, v);
            else
                function->aperture_write(kind, off + delta, width, v & ones(width));
        }
        std::uint64_t alternating_reads(std::uint32_t off, std::uint8_t* next) const {
            if (direct.alternating != nullptr)
                return direct.alternating(direct.reader, off + delta, next);
            return function->alternating_reads(kind, off + delta, next);
        }
        void skip_reads(std::uint32_t off, std::uint64_t k) const {
            if (direct.skip != nullptr)
                direct.skip(direct.reader, off + delta, k);
            else
                function->skip_reads(kind, off + delta, k);
        }
    };
    const FastWindow* fast_window(std::int32_t id, std::uint32_t off) const {
        const auto i = static_cast<std::uint32_t>(id);  // an invalid window's id wraps past
        if (i >= fast_count_) return nullptr;
        const FastWindow& f = fast_table_[i];
        if (off - f.lo >= f.len) return nullptr;
        return &f;
    }
    // A function's configuration space has changed: what the fast paths know of the decode no
    // longer holds. Dropping it here saves every access the compare of a generation.
    void config_changed();
    // The first instant of the tick count after `ticks`, the count the clock's last read gave;
    // 0 when the count has moved on since (that read ended in the next tick).
    std::uint64_t next_tick_after(std::uint32_t ticks) const;
    // How many rounds of `round` ns from now have, for each i, their instant `at_i` after their
    // start before `bound_i`. The count for one bound grows with its room, so the least room
    // gives the count for all three, by one division (of a small quotient: the others, an alarm
    // at the end of time above all, take long).
    std::uint64_t rounds_before(const FixedDivisor& round, std::uint64_t bound0, std::uint64_t at0,
                                std::uint64_t bound1, std::uint64_t at1, std::uint64_t bound2,
                                std::uint64_t at2) const {
        return rounds_in(std::min(std::min(room_before(bound0, at0), room_before(bound1, at1)),
                                  room_before(bound2, at2)),
                         round);
    }
    // The time from now to `at` before `bound`; 0 once that has come.
    std::uint64_t room_before(std::uint64_t bound, std::uint64_t at) const {
        return bound > now_ + at ? bound - now_ - at : 0;
    }
    static std::uint64_t rounds_in(std::uint64_t room, const FixedDivisor& round) {
        return room != 0 ? round.quotient(room - 1) + 1 : 0;
    }
    void learn_fast_window(std::size_t i);
    std::uint32_t window_read_slow(std::int32_t id, std::uint32_t off, unsigned width);
    void window_write_slow(std::int32_t id, std::uint32_t off, unsigned width, std::uint32_t v);
    std::uint32_t port_read_slow(std::uint16_t port, unsigned width);
    void port_write_slow(std::uint16_t port, unsigned width, std::uint32_t v);
    void learn_fast_port(std::uint16_t port);

    PciFunction* function_by_latch(std::uint32_t latch) const;
    std::uint32_t config_port_read(std::uint16_t port, unsigned width);
    void config_port_write(std::uint16_t port, unsigned width, std::uint32_t v);
    std::uint32_t legacy_port_read(std::uint16_t port);
    void legacy_port_write(std::uint16_t port, std::uint8_t v);
    MappedWindow* window(std::int32_t id);
    // The ranges the functions decode right now, in the order the bus asks them (the first
    // that holds an address serves it); rebuilt when a configuration space has changed.
    const std::vector<PciFunction::Route>& routes(bool io) {
        if (PciFunction::config_generation() != routes_generation_ ||
            routes_functions_ != functions_.size())
            build_routes();
        return io ? io_routes_ : mem_routes_;
    }
    void build_routes();
    void bind(Binding* b, std::uint32_t addr, bool io);
    std::uint32_t read_bound(const Binding& b, std::uint32_t phys, unsigned width);
    void write_bound(const Binding& b, std::uint32_t phys, unsigned width, std::uint32_t v);
    // Port 61h as the chipset answers it: the program's bits with the refresh toggle in bit 4.
    std::uint32_t refresh_value() const {
        return (port61_ & ~0x10u) | static_cast<std::uint32_t>((now_ / kRefreshToggleNs) & 1) << 4;
    }
    // Whether port 61h is the chipset's, with no I/O BAR over it, as the decode stands.
    bool refresh_port_free() {
        if (!port61_known_) [[unlikely]]
            check_refresh_port();
        return port61_free_;
    }
    void check_refresh_port();
    void skip_whole_changes(BitWait& w);
    // Tracing is the slow path of every access: one flag says whether it is on, and what it does
    // is out of line. A write on the fast path compares its count with that of a power cut (0,
    // which no count reaches, when there is none). A window also takes the slow path while
    // pointer access is off, until it has said so. Called again whenever the table of windows
    // grows.
    void observe() {
        traced_ = trace_ != nullptr;
        observed_ = traced_ || cut_writes_ != 0;
        const bool plain = !traced_ && (pointer_access_ || warned_pointer_access_);
        fast_table_ = fast_windows_.data();
        fast_count_ = plain ? static_cast<std::uint32_t>(fast_windows_.size()) : 0;
    }
    void trace_access(const char* what, std::uint32_t addr, unsigned digits, unsigned width,
                      std::uint32_t v);
    void count_port_write(std::uint16_t port, unsigned width, std::uint32_t v);
    void count_mem_write(std::uint32_t phys, unsigned width, std::uint32_t v);
    void check_pointer_access();
    void warn_pointer_access();
    void cut_after_write(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    void cut_at_time(std::uint64_t ns);
    void power_cut(const std::string& where);
    void trace(const char* fmt, ...) __attribute__((format(printf, 2, 3)));

    std::string name_ = "machine";
    std::vector<std::unique_ptr<PciFunction>> functions_;
    std::uint64_t now_ = 0;
    std::uint64_t tick_read_ns_ = cost::kTicks;
    // The rounds of the read-back poll (a read and a tick-count read) and of the status poll (a
    // store, a read and a tick-count read).
    FixedDivisor read_round_{cost::kMmioRead + cost::kTicks};
    FixedDivisor poll_round_{cost::kMmioWrite + cost::kMmioRead + cost::kTicks};
    std::uint32_t cf8_ = 0;
    std::uint8_t port61_ = 0;
    std::vector<MappedWindow> windows_;
    std::vector<PciFunction::Route> mem_routes_;
    std::vector<PciFunction::Route> io_routes_;
    std::uint64_t routes_generation_ = UINT64_MAX;
    std::size_t routes_functions_ = 0;  // functions on the bus when the table was built
    Binding io_bound_;                  // the I/O route of the last port access that was not 61h
    // Its span less the ports the chipset answers before any route (CF8h-CFFh, and 61h where
    // no device decodes it): the ports port_read and port_write serve themselves. Emptied at
    // every change of the decode.
    Binding io_fast_;
    std::vector<FastWindow> fast_windows_;  // by window id, beside windows_
    // The table as the fast path reads it: no window while the slow path is to be taken.
    const FastWindow* fast_table_ = nullptr;
    std::uint32_t fast_count_ = 0;
    bool port61_known_ = false;  // port61_free_ holds for the decode as it stands
    bool port61_free_ = false;
    bool observed_ = false;
    bool traced_ = false;
    bool pointer_access_ = false;
    bool warned_pointer_access_ = false;
    std::vector<SpeakerTone> speaker_;
    std::uint64_t writes_ = 0;
    std::FILE* trace_ = nullptr;
    std::uint64_t cut_writes_ = 0;
    std::uint64_t cut_ns_ = UINT64_MAX;
    struct Event {
        std::uint64_t at;
        std::function<void()> fn;
    };
    std::vector<Event> events_;  // latest first
    std::function<void(BusyKind, std::uint64_t)> busy_observer_;
    // The earliest of the cut and the events: the clock makes one compare per access.
    std::uint64_t alarm_ns_ = UINT64_MAX;
    void rearm() { alarm_ns_ = events_.empty() ? cut_ns_ : std::min(cut_ns_, events_.back().at); }
    void on_alarm(std::uint64_t ns);
    std::uint32_t alarm_with(std::uint64_t ns, std::uint32_t v);
    std::function<void(const std::string&)> on_cut_;
    std::function<void()> cut_listener_;
    bool powered_ = true;  // false after a power cut
    std::vector<ImageFile> images_;
};

// ---- machine files ---------------------------------------------------------------------------
// The apertures a machine file gives a function of each type ("ati", "nv", "pci"; none for
// another): the name it uses in `bars` and `bar_sizes`, the BAR that holds it, whether it is an
// I/O one, the size decoded when the file names none, and the smallest size it may name (an I/O
// aperture is at most kMaxIoAperture ports).
struct ApertureDef {
    const char* name;
    Aperture kind;
    unsigned reg;
    bool io;
    std::uint32_t default_size;
    std::uint32_t min_size;
};
constexpr std::uint32_t kMaxIoAperture = 256;
std::span<const ApertureDef> machine_apertures(std::string_view type);
// Builds a machine from the text of a machine file. Image paths are relative to `base_dir`;
// `name_for_messages` names the file in errors. On error: nullptr, and *error holds one line
// such as "machine.toml:12: unknown key 'devce_id' in [[device]]".
std::unique_ptr<Machine> load_machine_text(const std::string& toml,
                                           const std::filesystem::path& base_dir,
                                           const std::string& name_for_messages,
                                           std::string* error);
std::unique_ptr<Machine> load_machine_file(const std::filesystem::path& path, std::string* error);
// The subsystem vendor id an ATI or NV board carries when its machine file gives none: the board
// maker's, as the build names it.
std::uint16_t board_vendor_id();

// ---- the platform seam -----------------------------------------------------------------------
// Makes the simulator backend of platform.h serve `m` (nullptr: an empty machine, a bus with
// nothing on it). The machine stays owned by the caller.
void install(Machine* m);
Machine* installed();

}  // namespace sim
