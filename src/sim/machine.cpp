#include "sim/machine.h"

#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "sim/trace_line.h"

namespace sim {
namespace {

// Bit 31 of the configuration address. While it is clear, the data ports answer all ones and drop
// writes.
constexpr std::uint32_t kConfigEnable = 0x80000000u;

}  // namespace

// Every access passes here, traced or not: the line is formatted only when a trace is open, and
// a write is described only when it is the one that cuts the power.
#define HV_TRACE(...)                              \
    do {                                           \
        if (trace_ != nullptr) trace(__VA_ARGS__); \
    } while (0)
// The bus accesses, most of any trace, are built with integer formatting.
#define HV_TRACE_LINE(line)                          \
    do {                                             \
        if (trace_ != nullptr) (line).write(trace_); \
    } while (0)
// Belongs after the write has taken effect and been charged. The test is for equality, so with
// cut_writes_ at 3 the third write cuts the power, and later ones pass if the handler came back.
#define HV_COUNTED_WRITE(...)                                                         \
    do {                                                                              \
        ++writes_;                                                                    \
        if (cut_writes_ != 0 && writes_ == cut_writes_) cut_after_write(__VA_ARGS__); \
    } while (0)

Machine::Machine() = default;

Machine::~Machine() {
    finish();
}

bool Machine::add_function(std::unique_ptr<PciFunction> f) {
    PciAddress a = f->address();
    if (function_at(a.bus, a.device, a.function) != nullptr) return false;
    auto at = std::lower_bound(functions_.begin(), functions_.end(), a,
                               [](const auto& x, PciAddress b) { return x->address() < b; });
    f->set_watcher({[](void* m) { static_cast<Machine*>(m)->config_changed(); }, this});
    functions_.insert(at, std::move(f));
    routes_functions_ = SIZE_MAX;  // the decode table no longer names every function
    for (MappedWindow& w : windows_) w.bound = {};
    io_bound_ = {};
    config_changed();
    return true;
}

void Machine::config_changed() {
    for (FastWindow& w : fast_windows_) w = {};
    io_fast_ = {};
    port61_known_ = false;
}

PciFunction* Machine::function_at(unsigned bus, unsigned device, unsigned function) const {
    for (const auto& f : functions_) {
        PciAddress a = f->address();
        if (a.bus == bus && a.device == device && a.function == function) return f.get();
    }
    return nullptr;
}

// ---- trace and power -----------------------------------------------------------------------

void Machine::trace(const char* fmt, ...) {
    if (trace_ == nullptr) return;
    const TraceLine time(now_);
    std::fwrite(time.view().data(), 1, time.view().size(), trace_);
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(trace_, fmt, ap);
    va_end(ap);
    std::fputc('\n', trace_);
}

// The order matters: the listener completes its record and the flash reaches its files before a
// handler or _exit can end the run. powered_ is cleared before the handler is called, so if the
// machine lives on, finish pushes the parts as they stand instead of completing their writes.
void Machine::power_cut(const std::string& where) {
    if (trace_ != nullptr) std::fflush(trace_);
    if (cut_listener_) cut_listener_();
    sync_storage();
    powered_ = false;
    if (on_cut_) {
        on_cut_(where);
        return;
    }
    std::fflush(stdout);
    std::fprintf(stderr, "hvburn-sim: %s\n", where.c_str());
    std::fflush(stderr);
    // _exit runs no destructors and flushes no stdio buffers, hence the explicit flushes above.
    // The destructor's call to finish is skipped too, so writes under way stay cut short.
    _exit(125);
}

// Runs once the write is counted, carried out and charged, so the number is one-based and the time
// is the end of the access: a first port write begun at time 0 is reported as write 1 at 1.000 us.
// A description longer than 63 characters is truncated.
void Machine::cut_after_write(const char* fmt, ...) {
    char what[64];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(what, sizeof what, fmt, ap);
    va_end(ap);
    char b[160];
    std::snprintf(b, sizeof b, "power cut after bus write %llu (%s) at %.3f us",
                  static_cast<unsigned long long>(writes_), what,
                  static_cast<double>(now_) / 1000.0);
    power_cut(b);
}

void Machine::sync_storage() {
    for (const auto& f : functions_) f->sync_storage();
}

// The destructor calls this too. After a cut whose handler returned, the parts must not complete
// their pending writes, so only their present contents are pushed.
void Machine::finish() {
    if (!powered_) {
        sync_storage();
        return;
    }
    for (const auto& f : functions_) f->finish_storage();
}

// ---- clock ---------------------------------------------------------------------------------

void Machine::add_event_at_ns(std::uint64_t t, std::function<void()> fn) {
    events_.push_back({t, std::move(fn)});
    // Sorted latest first, so the next event is at the back, where rearm reads it and on_alarm
    // pops it. Of events with equal times, the one added last runs first.
    std::stable_sort(events_.begin(), events_.end(),
                     [](const Event& a, const Event& b) { return a.at > b.at; });
    rearm();
}

std::uint32_t Machine::alarm_with(std::uint64_t ns, std::uint32_t v) {
    on_alarm(ns);
    return v;
}

// Called by advance in place of moving the clock. An event due no later than the cut runs while
// now_ still shows the start of the access, then the whole charge is tried again, which may meet
// another event or the cut. With the clock at 900, an event at 1200, a cut at 1500 and a charge of
// 1000, the event runs at 900 and the cut then sets the clock to 1500.
void Machine::on_alarm(std::uint64_t ns) {
    if (!events_.empty() && events_.back().at <= cut_ns_ && now_ + ns >= events_.back().at) {
        std::function<void()> fn = std::move(events_.back().fn);
        // The event leaves the list and the alarm is reset before fn runs, so that an fn which
        // itself moves the clock or adds events cannot set off the same event again.
        events_.pop_back();
        rearm();
        if (fn) fn();
        advance(ns);
        return;
    }
    cut_at_time(ns);
}

void Machine::cut_at_time(std::uint64_t) {
    // The clock stops at the cut and not at the end of the access. The max keeps it from running
    // backwards when the cut was set to a time already past.
    now_ = std::max(now_, cut_ns_);
    char b[96];
    std::snprintf(b, sizeof b, "power cut at %.3f us", static_cast<double>(now_) / 1000.0);
    // A second cut cannot happen: the handler does not come back, or a test ends the run.
    cut_ns_ = UINT64_MAX;
    rearm();
    power_cut(b);
}

void Machine::build_routes() {
    mem_routes_.clear();
    io_routes_.clear();
    // Both tables keep the order of functions_, and bind stops at the first route that holds an
    // address, so the lower bus address wins an overlap.
    for (const auto& f : functions_) {
        f->append_routes(false, &mem_routes_);
        f->append_routes(true, &io_routes_);
    }
    // Building the table reads configuration space but changes none of it.
    routes_generation_ = PciFunction::config_generation();
    routes_functions_ = functions_.size();
}

// Finds the first route that holds addr and the widest span around it with the same answer. Routes
// passed over on the way trim the span. With 1000h-1FFFh first and 0-FFFFh second, address 3000h
// skips the first route, which raises lo to 2000h, and binds to the second with the span
// 2000h-FFFFh. If no route matches, function stays null and the span is the gap around addr.
void Machine::bind(Binding* b, std::uint32_t addr, bool io) {
    std::uint64_t lo = 0;
    std::uint64_t hi = std::uint64_t{1} << 32;
    b->function = nullptr;
    for (const PciFunction::Route& r : routes(io)) {
        const std::uint64_t end = std::uint64_t{r.base} + r.size;
        // Unsigned subtraction makes this one test for both ends: an address below the base wraps
        // to a large value and fails.
        if (addr - r.base < r.size) {
            b->function = r.function;
            b->kind = r.kind;
            b->base = r.base;
            lo = std::max<std::uint64_t>(lo, r.base);
            hi = std::min(hi, end);
            break;
        }
        // Addresses this route holds stay its own, whichever route serves `addr`.
        if (end <= addr)
            lo = std::max(lo, end);
        else
            hi = std::min<std::uint64_t>(hi, r.base);
    }
    b->lo = static_cast<std::uint32_t>(lo);
    // With no routes at all the length is 2^32, which is why len has 64 bits while lo has 32.
    b->len = hi - lo;
    b->generation = routes_generation_;
}

void Machine::check_refresh_port() {
    Binding b;
    bind(&b, kPortRefresh, true);
    port61_free_ = b.function == nullptr;
    port61_known_ = true;
}

void Machine::delay_ms(std::uint32_t ms) {
    HV_TRACE("delay %u ms", ms);
    // Widened before multiplying: from 4295 ms on, the product no longer fits 32 bits.
    advance(static_cast<std::uint64_t>(ms) * 1000000u);
}

// The first instant of a count of the 91 Hz tick.
namespace {
std::uint64_t tick_start(std::uint64_t count) {
    return (count * 1000000000u + 90) / 91;
}
}  // namespace

std::uint64_t Machine::next_tick_after(std::uint32_t ticks) const {
    const std::uint64_t count = tick_count(now_);
    return static_cast<std::uint32_t>(count) == ticks ? tick_start(count + 1) : 0;
}

// ---- ports ---------------------------------------------------------------------------------

PciFunction* Machine::function_by_latch(std::uint32_t latch) const {
    if ((latch & kConfigEnable) == 0) return nullptr;
    return function_at(latch >> 16 & 0xFF, latch >> 11 & 0x1F, latch >> 8 & 0x7);
}

std::uint32_t Machine::config_port_read(std::uint16_t port, unsigned width) {
    if ((cf8_ & kConfigEnable) == 0) return ones(width);
    PciFunction* f = function_by_latch(cf8_);
    if (f == nullptr) return ones(width);  // master abort
    // The latch names a dword and the port adds the byte within it: with 0x80000810 latched, a
    // read at CFEh reaches register 12h.
    return f->config_read((cf8_ & 0xFC) + (port - kPortConfigData), width);
}

// With no function selected the value is dropped, but port_write still charges the access and
// counts it as a bus write.
void Machine::config_port_write(std::uint16_t port, unsigned width, std::uint32_t v) {
    PciFunction* f = function_by_latch(cf8_);
    if (f != nullptr) f->config_write((cf8_ & 0xFC) + (port - kPortConfigData), width, v);
}

std::uint32_t Machine::legacy_port_read(std::uint16_t port) {
    return port == kPortRefresh ? refresh_value() : 0xFF;
}

void Machine::legacy_port_write(std::uint16_t port, std::uint8_t v) {
    // Bit 4 is not stored because refresh_value derives it from the clock on every read.
    if (port == kPortRefresh) port61_ = v & ~0x10;
    // Port EBh is an unused port whose only purpose is the time a write to it takes.
}

// Where the span of the last decoded port meets a port the chipset answers before the routes,
// the span ends short of it: only ports whose every access is the route's own are served fast.
void Machine::learn_fast_port(std::uint16_t port) {
    io_fast_ = io_bound_;
    std::uint64_t lo = io_fast_.lo;
    std::uint64_t hi = lo + io_fast_.len;
    const auto keep_off = [&](std::uint64_t a, std::uint64_t b) {
        if (port < a)
            hi = std::min(hi, a);
        else if (port >= b)
            lo = std::max(lo, b);
        else
            hi = lo;
    };
    keep_off(kPortConfigAddress, kPortConfigData + 4);
    // Where nothing decodes, the chipset keeps what is written to 61h, also by a wider write
    // that begins below it.
    if (io_fast_.function == nullptr) keep_off(kPortRefresh - 3, kPortRefresh + 1);
    io_fast_.lo = static_cast<std::uint32_t>(lo);
    io_fast_.len = hi > lo ? hi - lo : 0;
}

std::uint32_t Machine::port_read_slow(std::uint16_t port, unsigned width) {
    std::uint32_t v = 0;
    if (port == kPortRefresh && width == 1 && refresh_port_free()) [[likely]] {
        v = refresh_value();  // the refresh toggle that every wait polls
    } else if (port == kPortConfigAddress && width == 4) {
        v = cf8_;
    } else if (port >= kPortConfigData && port <= kPortConfigData + 3) {
        v = config_port_read(port, width);
    } else {
        if (!io_bound_.holds(port)) bind(&io_bound_, port, true);
        learn_fast_port(port);
        if (io_bound_.function != nullptr) {
            v = io_bound_.function->aperture_read(io_bound_.kind, port - io_bound_.base, width);
        } else {
            for (unsigned i = 0; i < width; ++i)
                v |= legacy_port_read(static_cast<std::uint16_t>(port + i)) << (8 * i);
        }
    }
    v &= ones(width);
    if (observed_) [[unlikely]]
        trace_access("in     ", port, 4, width, v);
    advance(cost::kPort);
    return v;
}

void Machine::port_write_slow(std::uint16_t port, unsigned width, std::uint32_t v) {
    v &= ones(width);
    if (observed_) [[unlikely]]
        trace_access("out    ", port, 4, width, v);
    if (port == kPortConfigAddress && width == 4) {
        cf8_ = v;
    } else if (port >= kPortConfigData && port <= kPortConfigData + 3) {
        config_port_write(port, width, v);
    } else {
        if (!io_bound_.holds(port)) bind(&io_bound_, port, true);
        learn_fast_port(port);
        if (io_bound_.function != nullptr) {
            io_bound_.function->aperture_write(io_bound_.kind, port - io_bound_.base, width, v);
        } else {
            for (unsigned i = 0; i < width; ++i)
                legacy_port_write(static_cast<std::uint16_t>(port + i),
                                  static_cast<std::uint8_t>(v >> (8 * i)));
        }
    }
    advance(cost::kPort);
    ++writes_;
    if (observed_) [[unlikely]]
        count_port_write(port, width, v);
}

void Machine::trace_access(const char* what, std::uint32_t addr, unsigned digits, unsigned width,
                           std::uint32_t v) {
    if (trace_ != nullptr)
        TraceLine(now_).text(what).hex(addr, digits).sized(width, v).write(trace_);
}

void Machine::count_port_write(std::uint16_t port, unsigned width, std::uint32_t v) {
    // observed_ is also set when only a trace is open, so the limit has to be tested here again.
    if (cut_writes_ != 0 && writes_ == cut_writes_)
        cut_after_write("out %04x %u %0*x", port, width * 8, static_cast<int>(width * 2), v);
}

void Machine::count_mem_write(std::uint32_t phys, unsigned width, std::uint32_t v) {
    if (cut_writes_ != 0 && writes_ == cut_writes_)
        cut_after_write("mem-wr %08x %u %0*x", phys, width * 8, static_cast<int>(width * 2), v);
}

void Machine::wait_bit_changes(BitWait& w) {
    if (w.changes == 0) return;
    const auto take = [&w](std::uint8_t v) {
        if (!w.started) {
            w.started = true;
            w.from = v;
        } else if (v != w.from) {
            w.started = false;
            --w.changes;
        }
    };
    // Port 61h inside a device's I/O aperture is the device's, read by read.
    if (w.port != kPortRefresh || (w.mask & 0x10) == 0 || !refresh_port_free()) {
        take(static_cast<std::uint8_t>(port_read(w.port, 1) & w.mask));
        return;
    }

    // From now on a read follows every cost::kPort, and nothing but the toggle moves in between
    // (only the program writes port 61h): the read that completes the change is this one, or
    // the first at or past the toggle's next change, which no read can miss.
    static_assert(kRefreshToggleNs > 2 * cost::kPort);
    // A wait yet to make its first read, untraced, with no alarm before its end: as in
    // skip_whole_changes, its last read is the first at or past the toggle's changes-th change
    // from now, so it takes one step. (The bound keeps the sum below far from overflowing.)
    if (!w.started && trace_ == nullptr && w.changes < (std::uint64_t{1} << 40)) [[likely]] {
        const std::uint64_t edge = (now_ / kRefreshToggleNs + 1) * kRefreshToggleNs;
        const std::uint64_t last_change = edge + (w.changes - 1) * kRefreshToggleNs;
        const std::uint64_t end =
            now_ + ((last_change - now_ + cost::kPort - 1) / cost::kPort + 1) * cost::kPort;
        if (end < alarm_ns_) [[likely]] {
            now_ = end;
            w.changes = 0;
            return;
        }
    }
    const std::uint64_t next_change = (now_ / kRefreshToggleNs + 1) * kRefreshToggleNs;
    const auto now_value = static_cast<std::uint8_t>(legacy_port_read(w.port) & w.mask);
    const std::uint64_t reads = w.started && now_value != w.from
                                    ? 1
                                    : 1 + (next_change - now_ + cost::kPort - 1) / cost::kPort;
    // The reads that end before the alarm are made here; the one during which an event or the
    // cut falls is made by port_read, which runs them at that instant.
    const std::uint64_t before_alarm =
        alarm_ns_ > now_ + cost::kPort ? (alarm_ns_ - now_ - 1) / cost::kPort : 0;
    const std::uint64_t here = std::min(reads, before_alarm);
    if (trace_ != nullptr) {
        for (std::uint64_t i = 0; i < here; ++i) {
            const auto v = static_cast<std::uint8_t>(legacy_port_read(w.port));
            TraceLine(now_).text("in     ").hex(w.port, 4).sized(1, v).write(trace_);
            advance(cost::kPort);
            take(v & w.mask);
        }
    } else if (here != 0) {
        advance(here * cost::kPort);
        if (here == reads) {
            w.started = false;
            --w.changes;
            skip_whole_changes(w);
        } else if (!w.started) {
            w.started = true;
            w.from = now_value;
        }
    }
    if (here < reads) take(static_cast<std::uint8_t>(port_read(w.port, 1) & w.mask));
}

bool Machine::repeat_poll_rounds(const PollRound& p, std::uint32_t ticks, std::uint8_t* byte) {
    const FastWindow* st = fast_window(p.store_id, p.store_off);
    const FastWindow* rd = fast_window(p.read_id, p.read_off);
    if (st == nullptr || rd == nullptr || st->function != rd->function) return false;
    std::uint32_t same = 0;
    const std::uint64_t same_until = st->function->repeats_until(
        st->kind, p.store_off + st->delta, p.value, rd->kind, p.read_off + rd->delta, &same);
    if ((same & p.mask) != 0) {
        // Round j starts at now_ + j * round: its store, then its read kMmioWrite later, its tick
        // read kMmioRead after that, its end one round on.
        const std::uint64_t next_tick = next_tick_after(ticks);
        std::uint64_t k =
            next_tick == 0
                ? 0
                : rounds_before(poll_round_, same_until, cost::kMmioWrite, next_tick,
                                cost::kMmioWrite + cost::kMmioRead, alarm_ns_, poll_round_.d);
        // The store a power cut counts to is made by the round by round path.
        if (cut_writes_ > writes_) k = std::min(k, cut_writes_ - writes_ - 1);
        if (k != 0) {
            st->function->skip_repeats(now_ + (k - 1) * poll_round_.d + cost::kMmioWrite);
            now_ += k * poll_round_.d;
            writes_ += k;
        }
    }
    if (writes_ + 1 == cut_writes_ || now_ + cost::kMmioWrite + cost::kMmioRead >= alarm_ns_)
        return false;
    st->write(p.store_off, 4, p.value);
    now_ += cost::kMmioWrite;
    ++writes_;
    *byte = static_cast<std::uint8_t>(rd->read(p.read_off, 1));
    now_ += cost::kMmioRead;
    return true;
}

void Machine::repeat_read_rounds(std::int32_t id, std::uint32_t off, std::uint8_t want,
                                 std::uint32_t ticks) {
    const FastWindow* f = fast_window(id, off);
    if (f == nullptr) return;
    std::uint8_t next[2] = {};
    const std::uint64_t until = f->alternating_reads(off, next);
    if (until == 0 || next[0] == want || next[1] == want) return;
    const std::uint64_t next_tick = next_tick_after(ticks);
    if (next_tick == 0) return;
    // Round j starts at now_ + j * round with its read, its tick read kMmioRead later, and ends
    // one round on.
    const std::uint64_t round = read_round_.d;
    const std::uint64_t k =
        rounds_before(read_round_, until, 0, next_tick, cost::kMmioRead, alarm_ns_, round);
    if (k == 0) return;
    f->skip_reads(off, k);
    now_ += k * round;
}

// A change of the wait has just ended, untraced, on the read the clock stands right after. When
// the next read still comes before the toggle's next change, the next change makes its first read
// there and ends on the first read at or past that change of the toggle, less than a read after
// it; from then on each change makes its first read in the same half period (it is more than two
// reads long) and ends likewise. So k more changes end on the first read at or past the toggle's
// k-th change from here: the changes that end before the alarm are taken in one step, and the one
// the alarm falls in is left to the read by read path. (The read that ends a change counted from
// its first read comes less than a read after the toggle's change; one that follows a signal
// handler which took time can come at any point of the half period.)
void Machine::skip_whole_changes(BitWait& w) {
    if (w.changes == 0) return;
    const std::uint64_t last = now_ - cost::kPort;
    const std::uint64_t edge = last / kRefreshToggleNs * kRefreshToggleNs;
    if (last - edge + cost::kPort >= kRefreshToggleNs) return;
    // The last of k changes is made by the read that ends at
    // E(k) = last + P * ceil((edge + kT - last) / P) + P, which stays before the alarm for every
    // k up to the one below (the clock is before the alarm, so room >= 1).
    const std::uint64_t room = alarm_ns_ - now_;
    const std::uint64_t fit =
        ((room - 1) / cost::kPort * cost::kPort + (last - edge)) / kRefreshToggleNs;
    const std::uint64_t k = std::min(w.changes, fit);
    if (k == 0) return;
    const std::uint64_t reads_to_last =
        (edge + k * kRefreshToggleNs - last + cost::kPort - 1) / cost::kPort;
    now_ = last + (reads_to_last + 1) * cost::kPort;
    w.changes -= k;
}

// ---- PCI BIOS ------------------------------------------------------------------------------

int Machine::bios_find_device(std::uint16_t device_id, std::uint16_t vendor_id, std::uint16_t index,
                              std::uint16_t* busdevfn) {
    int status = plat::kPciDeviceNotFound;
    std::uint16_t found = 0;
    if (vendor_id != 0xFFFF) {
        unsigned seen = 0;
        for (const auto& f : functions_) {
            if (f->config_read(cfg::kVendorId, 2) != vendor_id ||
                f->config_read(cfg::kDeviceId, 2) != device_id)
                continue;
            if (seen++ == index) {
                found = f->address().busdevfn();
                status = plat::kPciSuccessful;
                break;
            }
        }
    }
    HV_TRACE("find   %04x:%04x #%u -> %02x %04x", vendor_id, device_id, index, status, found);
    advance(cost::kConfig);
    if (status == plat::kPciSuccessful) *busdevfn = found;
    return status;
}

// An absent function is not an error: it reads as all ones with a success status. When the
// function reports a failure, *v is left untouched.
int Machine::bios_read(std::uint8_t bus, std::uint8_t devfn, std::uint8_t reg, unsigned width,
                       std::uint32_t* v) {
    // The service takes the register at its natural alignment.
    reg = static_cast<std::uint8_t>(reg & ~(width - 1));
    PciFunction* f = function_at(bus, devfn >> 3, devfn & 7);
    if (f != nullptr && f->bios_read_fails(reg, width)) {
        HV_TRACE("cfg-rd %02x:%02x.%u+%02x %2u failed %02x", bus, devfn >> 3, devfn & 7, reg,
                 width * 8, plat::kPciBadRegister);
        advance(cost::kConfig);
        return plat::kPciBadRegister;
    }
    std::uint32_t r = f != nullptr ? f->config_read(reg, width) : ones(width);
    HV_TRACE_LINE(TraceLine(now_).text("cfg-rd ").config(bus, devfn, reg).sized(width, r));
    advance(cost::kConfig);
    *v = r;
    return plat::kPciSuccessful;
}

int Machine::bios_write(std::uint8_t bus, std::uint8_t devfn, std::uint8_t reg, unsigned width,
                        std::uint32_t v) {
    reg = static_cast<std::uint8_t>(reg & ~(width - 1));
    v &= ones(width);
    HV_TRACE_LINE(TraceLine(now_).text("cfg-wr ").config(bus, devfn, reg).sized(width, v));
    PciFunction* f = function_at(bus, devfn >> 3, devfn & 7);
    // A write to an absent function changes nothing but is charged and counted like the others.
    if (f != nullptr) f->config_write(reg, width, v);
    advance(cost::kConfig);
    HV_COUNTED_WRITE("cfg-wr %02x:%02x.%u+%02x %u %0*x", bus, devfn >> 3, devfn & 7, reg, width * 8,
                     static_cast<int>(width * 2), v);
    return plat::kPciSuccessful;
}

// ---- memory --------------------------------------------------------------------------------

std::uint32_t Machine::read_bound(const Binding& b, std::uint32_t phys, unsigned width) {
    const std::uint32_t v =
        b.function != nullptr
            ? b.function->aperture_read(b.kind, phys - b.base, width) & ones(width)
            : ones(width);
    if (observed_) [[unlikely]]
        trace_access("mem-rd ", phys, 8, width, v);
    advance(cost::kMmioRead);
    return v;
}

void Machine::write_bound(const Binding& b, std::uint32_t phys, unsigned width, std::uint32_t v) {
    v &= ones(width);
    if (observed_) [[unlikely]]
        trace_access("mem-wr ", phys, 8, width, v);
    if (b.function != nullptr) b.function->aperture_write(b.kind, phys - b.base, width, v);
    advance(cost::kMmioWrite);
    ++writes_;
    if (observed_) [[unlikely]]
        count_mem_write(phys, width, v);
}

// Binds afresh on each call. Polling loops are cheaper through a window, which keeps its span.
std::uint32_t Machine::mem_read(std::uint32_t phys, unsigned width) {
    Binding b;
    bind(&b, phys, false);
    return read_bound(b, phys, width);
}

void Machine::mem_write(std::uint32_t phys, unsigned width, std::uint32_t v) {
    Binding b;
    bind(&b, phys, false);
    write_bound(b, phys, width, v);
}

// ---- windows -------------------------------------------------------------------------------

plat::Window Machine::map_physical(std::uint32_t phys, std::uint32_t len) {
    plat::Window w;
    std::uint64_t end = static_cast<std::uint64_t>(phys) + len;
    bool refused = len == 0;
    for (const auto& f : functions_) {
        for (Aperture a : {Aperture::kFb, Aperture::kRegs, Aperture::kRom, Aperture::kMem}) {
            std::uint32_t base = 0;
            std::uint32_t size = 0;
            if (!f->refuses_map(a) || !f->aperture_range(a, &base, &size)) continue;
            if (phys < static_cast<std::uint64_t>(base) + size && base < end) refused = true;
        }
    }
    if (!refused) {
        w.id = static_cast<std::int32_t>(windows_.size());
        w.phys = phys;
        w.size = len;
        windows_.push_back({phys, len, true, {}});
        fast_windows_.emplace_back();
        observe();
        HV_TRACE("map    %08x+%x -> window %d", phys, len, w.id);
    } else {
        HV_TRACE("map    %08x+%x refused", phys, len);
    }
    return w;
}

Machine::MappedWindow* Machine::window(std::int32_t id) {
    if (id < 0 || static_cast<std::size_t>(id) >= windows_.size()) return nullptr;
    MappedWindow* m = &windows_[static_cast<std::size_t>(id)];
    return m->live ? m : nullptr;
}

bool Machine::unmap_physical(plat::Window w) {
    MappedWindow* m = window(w.id);
    HV_TRACE("unmap  window %d%s", w.id, m ? "" : " (not mapped)");
    if (m == nullptr) return false;
    m->live = false;
    fast_windows_[static_cast<std::size_t>(w.id)] = {};
    return true;
}

void Machine::check_pointer_access() {
    // Under DOS a window used outside the extender's selector set-up would fault. The simulated
    // PC still serves it, so the rest of a run can be looked at, but says so once.
    if (!pointer_access_ && !warned_pointer_access_) warn_pointer_access();
}

void Machine::warn_pointer_access() {
    warned_pointer_access_ = true;
    observe();
    std::fflush(stdout);
    std::fputs("hvburn-sim: a window was used while pointer access was disabled\n", stderr);
}

// The offsets around the one just bound that reach the same function. A binding ends at 4 GiB
// at most, so the far end of a window that wraps past it never joins the span: it takes the
// slow path.
void Machine::learn_fast_window(std::size_t i) {
    const MappedWindow& m = windows_[i];
    FastWindow& f = fast_windows_[i];
    f = {};
    if (m.bound.function == nullptr) return;
    const std::uint64_t from = std::max<std::uint64_t>(m.bound.lo, m.phys);
    const std::uint64_t to =
        std::min(std::uint64_t{m.bound.lo} + m.bound.len, std::uint64_t{m.phys} + m.size);
    if (to <= from) return;
    f.function = m.bound.function;
    f.kind = m.bound.kind;
    f.lo = static_cast<std::uint32_t>(from - m.phys);
    f.len = static_cast<std::uint32_t>(to - from);
    f.delta = m.phys - m.bound.base;
    f.direct = f.function->direct_access(f.kind);
    if (f.direct.reader == nullptr) f.direct.reader = f.direct.device;
}

std::uint32_t Machine::window_read_slow(std::int32_t id, std::uint32_t off, unsigned width) {
    MappedWindow* m = window(id);
    if (m == nullptr || off >= m->size) [[unlikely]] {
        HV_TRACE("mem-rd window %d+%x outside the window", id, off);
        advance(cost::kMmioRead);
        return ones(width);
    }
    check_pointer_access();
    const std::uint32_t phys = m->phys + off;
    if (!m->bound.holds(phys)) bind(&m->bound, phys, false);
    learn_fast_window(static_cast<std::size_t>(id));
    return read_bound(m->bound, phys, width);
}

std::uint32_t Machine::complement_run(std::int32_t id, const std::uint8_t* held, std::uint32_t i,
                                      std::uint32_t n, std::uint32_t step) {
    const FastWindow* f = fast_window(id, i);
    if (f == nullptr) return 0;
    // A round's store and its tick read each end before the alarm; the count the read gives is
    // not used, and reading it changes nothing.
    const std::uint64_t round = cost::kMmioWrite + tick_read_ns_;
    std::uint32_t k = 0;
    for (; i < n && i - f->lo < f->len && now_ + round < alarm_ns_ && writes_ + 1 != cut_writes_;
         i += step, ++k) {
        f->write(i, 1, static_cast<std::uint8_t>(~held[i]));
        now_ += round;
        ++writes_;
    }
    return k;
}

std::uint32_t Machine::read_run(std::int32_t id, std::uint32_t off, std::uint32_t n,
                                std::uint8_t* dst, const std::uint8_t* want, bool* differs) {
    if (n == 0) return 0;
    // Bytes the device says are plain memory are read in one step, as far as the window and the
    // time before the alarm reach.
    if (const FastWindow* f = fast_window(id, off);
        f != nullptr && now_ + cost::kMmioRead < alarm_ns_) {
        std::uint32_t k = std::min(n, f->lo + f->len - off);
        k = static_cast<std::uint32_t>(
            std::min<std::uint64_t>(k, (alarm_ns_ - now_ - 1) / cost::kMmioRead));
        if (const std::uint8_t* p = f->function->plain_bytes(f->kind, off + f->delta, &k)) {
            if (want != nullptr) {
                // A compare mostly finds all the bytes the same: one memcmp says so.
                const auto m =
                    std::memcmp(p, want, k) == 0
                        ? k
                        : static_cast<std::uint32_t>(std::mismatch(p, p + k, want).first - p);
                if (m < k) {
                    k = m + 1;
                    *differs = true;
                }
            }
            if (dst != nullptr) std::memcpy(dst, p, k);
            now_ += k * cost::kMmioRead;
            return k;
        }
    }
    std::uint32_t i = 0;
    for (; i < n && now_ + cost::kMmioRead < alarm_ns_; ++i) {
        const FastWindow* f = fast_window(id, off + i);
        if (f == nullptr) break;
        const auto v = static_cast<std::uint8_t>(f->read(off + i, 1));
        now_ += cost::kMmioRead;
        if (dst != nullptr) dst[i] = v;
        if (want != nullptr && v != want[i]) {
            *differs = true;
            return i + 1;
        }
    }
    if (i != 0) return i;
    const auto v = static_cast<std::uint8_t>(window_read(id, off, 1));
    if (dst != nullptr) *dst = v;
    if (want != nullptr && v != *want) *differs = true;
    return 1;
}

std::uint32_t Machine::differ_run(std::int32_t id, const std::uint32_t* offs,
                                  const std::uint8_t* want, std::uint32_t n,
                                  std::uint32_t* differ) {
    if (n == 0) return 0;
    const FastWindow* f = fast_window(id, offs[0]);
    if (f != nullptr && now_ + cost::kMmioRead < alarm_ns_) {
        // The reads before the alarm that fall in the span the fast path knows: the first at
        // least, which is in it and comes before the alarm.
        const std::uint64_t room = (alarm_ns_ - now_ - 1) / cost::kMmioRead;
        const auto lim = static_cast<std::uint32_t>(std::min<std::uint64_t>(n, room));
        std::uint32_t m = 1;
        while (m < lim && offs[m] - f->lo < f->len) ++m;
        std::uint8_t next[2] = {};
        const std::uint64_t until = f->alternating_reads(offs[0], next);
        if (until != 0) {
            // A busy part's status, wherever the reads go, up to its end of busy.
            const std::uint64_t fit = until > now_ ? (until - now_ - 1) / cost::kMmioRead + 1 : 0;
            const auto k = static_cast<std::uint32_t>(std::min<std::uint64_t>(m, fit));
            if (k != 0) {
                for (std::uint32_t j = 0; j < k; ++j)
                    if (next[j & 1] != want[j]) ++*differ;
                f->skip_reads(offs[0], k);
                now_ += k * cost::kMmioRead;
                return k;
            }
        } else {
            std::uint32_t len = f->len;
            if (const std::uint8_t* b = f->function->plain_bytes(f->kind, f->lo + f->delta, &len)) {
                std::uint32_t k = 0;
                for (; k < m && offs[k] - f->lo < len; ++k)
                    if (b[offs[k] - f->lo] != want[k]) ++*differ;
                if (k != 0) {
                    now_ += k * cost::kMmioRead;
                    return k;
                }
            }
        }
        // Else read by read, each the device's at its instant, as window_read's fast path.
        for (std::uint32_t j = 0; j < m; ++j) {
            const auto v = static_cast<std::uint8_t>(f->read(offs[j], 1));
            now_ += cost::kMmioRead;
            if (v != want[j]) ++*differ;
        }
        return m;
    }
    if (static_cast<std::uint8_t>(window_read(id, offs[0], 1)) != want[0]) ++*differ;
    return 1;
}

std::uint32_t Machine::find_run(std::int32_t id, std::uint32_t p, std::uint32_t to,
                                const std::uint8_t* text, std::uint32_t n, bool* found) {
    const FastWindow* f = fast_window(id, p);
    if (f == nullptr || p >= to || n == 0 || now_ + cost::kMmioRead >= alarm_ns_) return 0;
    std::uint32_t k = f->lo + f->len - p;
    const std::uint8_t* b = f->function->plain_bytes(f->kind, p + f->delta, &k);
    if (b == nullptr) return 0;
    const std::uint64_t room = (alarm_ns_ - now_ - 1) / cost::kMmioRead;  // reads before it
    const std::uint32_t last = std::min(to - p, k);  // positions whose first byte is plain
    std::uint64_t reads = 0;
    std::uint32_t q = 0;
    while (q < last && reads < room) {
        // A position whose first byte differs is one read.
        const auto* hit = static_cast<const std::uint8_t*>(std::memchr(b + q, text[0], last - q));
        const std::uint32_t stop = hit != nullptr ? static_cast<std::uint32_t>(hit - b) : last;
        const auto skip =
            static_cast<std::uint32_t>(std::min<std::uint64_t>(stop - q, room - reads));
        q += skip;
        reads += skip;
        if (q == last || reads == room) break;
        // One whose first byte is the text's: its reads up to the first byte that differs, all
        // of them plain and before the alarm, or it is left to the access by access path.
        std::uint32_t i = 1;
        while (i < n && q + i < k && b[q + i] == text[i]) ++i;
        if (i < n && q + i == k) break;
        const std::uint32_t r = i < n ? i + 1 : n;
        if (reads + r > room) break;
        reads += r;
        ++q;
        if (i == n) {
            *found = true;
            break;
        }
    }
    now_ += reads * cost::kMmioRead;
    return q;
}

void Machine::window_write_slow(std::int32_t id, std::uint32_t off, unsigned width,
                                std::uint32_t v) {
    MappedWindow* m = window(id);
    if (m == nullptr || off >= m->size) [[unlikely]] {
        HV_TRACE("mem-wr window %d+%x outside the window", id, off);
        advance(cost::kMmioWrite);
        return;
    }
    check_pointer_access();
    const std::uint32_t phys = m->phys + off;
    if (!m->bound.holds(phys)) bind(&m->bound, phys, false);
    learn_fast_window(static_cast<std::size_t>(id));
    write_bound(m->bound, phys, width, v);
}

// ---- speaker -------------------------------------------------------------------------------

void Machine::sound(std::uint32_t hz) {
    // Closes the tone still sounding, so at most the last log entry is open. The clock does not
    // move in between, and the old tone stops at the instant the new one starts.
    nosound();
    HV_TRACE("sound  %u Hz", hz);
    speaker_.push_back({hz, now_, now_, true});
    port61_ |= 0x03;  // timer 2 gate and speaker data
}

void Machine::nosound() {
    if (!speaker_.empty() && speaker_.back().sounding) {
        HV_TRACE("nosound");
        speaker_.back().sounding = false;
        speaker_.back().stop_ns = now_;
    }
    port61_ &= static_cast<std::uint8_t>(~0x03);
}

// ---- state ---------------------------------------------------------------------------------

std::string Machine::state_toml() const {
    std::string out;
    char b[128];
    out += "# Volatile state of the simulated PC at the end of the run\n";
    std::snprintf(b, sizeof b, "virtual_time_ns = %llu\n", static_cast<unsigned long long>(now_));
    out += b;
    std::snprintf(b, sizeof b, "bus_writes = %llu\n", static_cast<unsigned long long>(writes_));
    out += b;
    std::snprintf(b, sizeof b, "port_61h = 0x%02X\nconfig_address = 0x%08X\n", port61_, cf8_);
    out += b;
    for (const auto& f : functions_) {
        PciAddress a = f->address();
        out += "\n[[function]]\n";
        std::snprintf(b, sizeof b,
                      "address = \"%s\"\nbus = %u\ndevice = %u\nfunction = %u\ntype = \"%s\"\n",
                      a.text().c_str(), a.bus, a.device, a.function, f->type_name().c_str());
        out += b;
        out += "config = [";
        // The 256 bytes of configuration space come out as 64 dwords, eight to a line. TOML allows
        // the comma after the last one.
        for (unsigned r = 0; r < 256; r += 4) {
            if (r % 32 == 0) out += "\n   ";
            std::snprintf(b, sizeof b, " 0x%08X,", f->config_read(r, 4));
            out += b;
        }
        out += "\n]\n";
        f->write_state(out);
    }
    for (const SpeakerTone& t : speaker_) {
        out += "\n[[speaker]]\n";
        std::snprintf(b, sizeof b, "hz = %u\nstart_ns = %llu\n", t.hz,
                      static_cast<unsigned long long>(t.start_ns));
        out += b;
        // stop_ns of an open tone still holds its start time, so it is left out.
        if (t.sounding) {
            out += "sounding = true\n";
        } else {
            std::snprintf(b, sizeof b, "stop_ns = %llu\n",
                          static_cast<unsigned long long>(t.stop_ns));
            out += b;
        }
    }
    return out;
}

}  // namespace sim
