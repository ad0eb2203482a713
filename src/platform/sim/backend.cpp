// The platform seam served by the simulated PC. Keyboard and screen come from the shared console
// services; everything that reaches hardware goes to the installed machine.
#include <cstdlib>

#include "platform/common/signals.h"
#include "platform/platform.h"
#include "sim/machine.h"

namespace sim {
namespace {

// With nothing installed the program still runs, on a bus with nothing on it. The pointer is
// never null, so that no access pays for asking.
Machine empty;
Machine* current = &empty;

inline Machine& machine() {
    return *current;
}

// A signal to hand over first takes a path of its own, so that an access without one keeps
// neither a stack frame nor saved registers for that call.
template <unsigned W>
[[gnu::noinline]] std::uint32_t in_after_signal(std::uint16_t port) {
    plat::sig::deliver();
    return machine().port_read(port, W);
}
template <unsigned W>
std::uint32_t port_in(std::uint16_t port) {
    if (plat::sig::due()) [[unlikely]]
        return in_after_signal<W>(port);
    return machine().port_read(port, W);
}
template <unsigned W>
[[gnu::noinline]] void out_after_signal(std::uint16_t port, std::uint32_t v) {
    plat::sig::deliver();
    machine().port_write(port, W, v);
}
template <unsigned W>
void port_out(std::uint16_t port, std::uint32_t v) {
    if (plat::sig::due()) [[unlikely]]
        return out_after_signal<W>(port, v);
    machine().port_write(port, W, v);
}

// The window accesses, by the window's id.
template <unsigned W>
[[gnu::noinline]] std::uint32_t read_after_signal(std::int32_t id, std::uint32_t off) {
    plat::sig::deliver();
    return machine().window_read(id, off, W);
}
template <unsigned W>
std::uint32_t window_read(std::int32_t id, std::uint32_t off) {
    if (plat::sig::due()) [[unlikely]]
        return read_after_signal<W>(id, off);
    return machine().window_read(id, off, W);
}
template <unsigned W>
[[gnu::noinline]] void write_after_signal(std::int32_t id, std::uint32_t off, std::uint32_t v) {
    plat::sig::deliver();
    machine().window_write(id, off, W, v);
}
template <unsigned W>
void window_write(std::int32_t id, std::uint32_t off, std::uint32_t v) {
    if (plat::sig::due()) [[unlikely]]
        return write_after_signal<W>(id, off, v);
    machine().window_write(id, off, W, v);
}

}  // namespace

void install(Machine* m) {
    current = m != nullptr ? m : &empty;
}
Machine* installed() {
    return current != &empty ? current : nullptr;
}

}  // namespace sim

namespace plat {

using sim::machine;

std::uint8_t in8(std::uint16_t port) {
    return static_cast<std::uint8_t>(sim::port_in<1>(port));
}
std::uint16_t in16(std::uint16_t port) {
    return static_cast<std::uint16_t>(sim::port_in<2>(port));
}
std::uint32_t in32(std::uint16_t port) {
    return sim::port_in<4>(port);
}
void out8(std::uint16_t port, std::uint8_t v) {
    sim::port_out<1>(port, v);
}
void out16(std::uint16_t port, std::uint16_t v) {
    sim::port_out<2>(port, v);
}
void out32(std::uint16_t port, std::uint32_t v) {
    sim::port_out<4>(port, v);
}
// Each step of the machine's ends where a signal can have come between two reads.
void wait_bit_changes(std::uint16_t port, std::uint8_t mask, std::uint64_t changes) {
    sim::Machine::BitWait w;
    w.port = port;
    w.mask = mask;
    w.changes = changes;
    while (w.changes != 0) {
        sig::point();
        machine().wait_bit_changes(w);
    }
}

int pcibios_find_device(std::uint16_t device_id, std::uint16_t vendor_id, std::uint16_t index,
                        std::uint16_t* busdevfn) {
    // busdevfn goes straight through, so leaving it untouched on failure is up to
    // bios_find_device.
    return machine().bios_find_device(device_id, vendor_id, index, busdevfn);
}

int pcibios_read8(std::uint8_t bus, std::uint8_t devfn, std::uint8_t reg, std::uint8_t* v) {
    sig::point();
    // The machine fills a 32-bit local, which is narrowed into the caller's byte only on success.
    // With status 87h, for instance, *v keeps its old value whatever r holds.
    std::uint32_t r = 0;
    int st = machine().bios_read(bus, devfn, reg, 1, &r);
    if (st == kPciSuccessful) *v = static_cast<std::uint8_t>(r);
    return st;
}

int pcibios_read16(std::uint8_t bus, std::uint8_t devfn, std::uint8_t reg, std::uint16_t* v) {
    sig::point();
    std::uint32_t r = 0;
    int st = machine().bios_read(bus, devfn, reg, 2, &r);
    if (st == kPciSuccessful) *v = static_cast<std::uint16_t>(r);
    return st;
}

int pcibios_read32(std::uint8_t bus, std::uint8_t devfn, std::uint8_t reg, std::uint32_t* v) {
    sig::point();
    std::uint32_t r = 0;
    int st = machine().bios_read(bus, devfn, reg, 4, &r);
    // No narrowing is needed at this width, but the copy through r still keeps a failed read from
    // changing *v.
    if (st == kPciSuccessful) *v = r;
    return st;
}

int pcibios_write8(std::uint8_t bus, std::uint8_t devfn, std::uint8_t reg, std::uint8_t v) {
    sig::point();
    return machine().bios_write(bus, devfn, reg, 1, v);
}
int pcibios_write16(std::uint8_t bus, std::uint8_t devfn, std::uint8_t reg, std::uint16_t v) {
    sig::point();
    return machine().bios_write(bus, devfn, reg, 2, v);
}
int pcibios_write32(std::uint8_t bus, std::uint8_t devfn, std::uint8_t reg, std::uint32_t v) {
    sig::point();
    return machine().bios_write(bus, devfn, reg, 4, v);
}

Window map_physical(std::uint32_t phys, std::uint32_t len) {
    sig::point();
    return machine().map_physical(phys, len);
}
bool unmap_physical(Window w) {
    sig::point();
    return machine().unmap_physical(w);
}
std::uint8_t by_id::read8(std::int32_t id, std::uint32_t off) {
    return static_cast<std::uint8_t>(sim::window_read<1>(id, off));
}
std::uint16_t by_id::read16(std::int32_t id, std::uint32_t off) {
    return static_cast<std::uint16_t>(sim::window_read<2>(id, off));
}
std::uint32_t by_id::read32(std::int32_t id, std::uint32_t off) {
    return sim::window_read<4>(id, off);
}
void by_id::write8(std::int32_t id, std::uint32_t off, std::uint8_t v) {
    sim::window_write<1>(id, off, v);
}
void by_id::write16(std::int32_t id, std::uint32_t off, std::uint16_t v) {
    sim::window_write<2>(id, off, v);
}
void by_id::write32(std::int32_t id, std::uint32_t off, std::uint32_t v) {
    sim::window_write<4>(id, off, v);
}
// Each step of the machine's ends where a signal can have come between two reads.
void read_bytes(Window w, std::uint32_t off, std::uint8_t* dst, std::uint32_t n) {
    bool differs = false;
    for (std::uint32_t done = 0; done < n;) {
        sig::point();
        done += machine().read_run(w.id, off + done, n - done, dst + done, nullptr, &differs);
    }
}
std::uint32_t count_same(Window w, std::uint32_t off, const std::uint8_t* want, std::uint32_t n) {
    bool differs = false;
    std::uint32_t done = 0;
    while (done < n && !differs) {
        sig::point();
        done += machine().read_run(w.id, off + done, n - done, nullptr, want + done, &differs);
    }
    return differs ? done - 1 : done;
}
std::uint32_t count_differ(Window w, const std::uint32_t* offs, const std::uint8_t* want,
                           std::uint32_t n) {
    std::uint32_t differ = 0;
    for (std::uint32_t done = 0; done < n;) {
        sig::point();
        done += machine().differ_run(w.id, offs + done, want + done, n - done, &differ);
    }
    return differ;
}
std::uint32_t find_bytes(Window w, std::uint32_t from, std::uint32_t to, const std::uint8_t* text,
                         std::uint32_t n) {
    for (std::uint32_t p = from; p < to;) {
        sig::point();
        bool found = false;
        const std::uint32_t k = machine().find_run(w.id, p, to, text, n, &found);
        p += k;
        if (found) return p - 1;
        if (k != 0) continue;
        // A position the machine does not take in one step is read as the loop reads it.
        if (count_same(w, p, text, n) == n) return p;
        ++p;
    }
    return to;
}
void store_complements(Window w, const std::uint8_t* held, std::uint32_t n, std::uint32_t step) {
    for (std::uint32_t i = 0; i < n;) {
        sig::point();
        if (const std::uint32_t k = machine().complement_run(w.id, held, i, n, step); k != 0) {
            i += k * step;
            continue;
        }
        // A store the machine does not take in a run is made as the loop makes it.
        write8(w, i, static_cast<std::uint8_t>(~held[i]));
        (void)clock_ticks();
        i += step;
    }
}
// Between the read of the tick count and the store that follows it, the machine makes the rounds
// (store, read, tick count) that give what the last round gave in one step: none of them can end
// the poll, since the count they read is the one just found short of expiry. It makes the store
// and read of the round after them too, where it can.
bool poll_status(const StatusPoll& p) {
    const sim::Machine::PollRound round{p.reg.id,    p.rearm_off,  p.rearm,
                                        p.status.id, p.status_off, p.busy};
    std::uint8_t s = read8(p.status, p.status_off);
    while ((s & p.busy) != 0) {
        const std::uint32_t ticks = clock_ticks();
        if (p.expired(ticks, p.start, p.limit)) return false;
        // A signal caught meanwhile is handed over at the next access, as in the loop.
        if (!sig::due() && machine().repeat_poll_rounds(round, ticks, &s)) continue;
        write32(p.reg, p.rearm_off, p.rearm);
        s = read8(p.status, p.status_off);
    }
    return true;
}
bool poll_readback(const ReadbackPoll& p) {
    while (read8(p.w, p.off) != p.want) {
        const std::uint32_t ticks = clock_ticks();
        if (p.expired(ticks, p.start, p.limit)) return false;
        // The rounds that give what this one gave are made in one step; a signal caught
        // meanwhile is handed over at the next read, as in the loop.
        if (!sig::due()) machine().repeat_read_rounds(p.w.id, p.off, p.want, ticks);
    }
    return true;
}
void enable_pointer_access() {
    sig::point();
    machine().set_pointer_access(true);
}
void disable_pointer_access() {
    sig::point();
    machine().set_pointer_access(false);
}

void delay_ms(std::uint32_t ms) {
    sig::point();
    machine().delay_ms(ms);
}
std::uint32_t clock_ticks() {
    sig::point();
    return machine().clock_ticks();
}

void sound(std::uint32_t hz) {
    sig::point();
    // A frequency of 0 is passed on as it is, whereas the Linux backend turns it into nosound
    // itself.
    machine().sound(hz);
}
void nosound() {
    sig::point();
    machine().nosound();
}

// The simulated PC runs in the user's process: its settings are the process environment too.
const char* setting(const char* name) {
    // The string belongs to the environment: callers must not free it, and a later setenv or
    // putenv of that name may invalidate it.
    return std::getenv(name);
}

}  // namespace plat
