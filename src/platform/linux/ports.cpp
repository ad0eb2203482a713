// I/O port accesses of the program.
//
// Only a few ports are ever used, and each is served the way that keeps the program correct on any
// Linux machine:
// - CF8h-CFFh (configuration mechanism #1) are emulated on the kernel's configuration access.
// - 61h bit 4, the refresh toggle the 15 µs wait counts, comes from the monotonic clock: on many
//   machines (and every virtual one) the real bit no longer toggles, and a wait on it would hang.
// - EBh is a pacing port: its point is the time a write takes, so a write always costs ~1 µs.
// - The speaker's ports (42h, 43h, 61h) are written only with port rights; without them the tone
//   is just not made.
// - Anything else (an adapter's I/O BAR) is a real port access, or all ones / dropped without
//   rights, said once on standard error. Rights are asked for port by port as they are first used.
#include <cstdint>

#include "platform/common/signals.h"
#include "platform/linux/host.h"
#include "platform/platform.h"

#if defined(__x86_64__) || defined(__i386__)
#include <sys/io.h>
#define HV_HAVE_PORT_IO 1
#else
#define HV_HAVE_PORT_IO 0
#endif

namespace plat {
namespace {

constexpr std::uint16_t kSysCtl = 0x61;      // system control port B: speaker gate, refresh toggle
constexpr std::uint16_t kPacing = 0xEB;      // unused port, written for its bus-cycle delay
constexpr std::uint16_t kPitCh2 = 0x42;      // timer channel 2: speaker frequency
constexpr std::uint16_t kPitCtl = 0x43;      // timer mode register
constexpr std::uint64_t kRefreshNs = 15085;  // half period of the PC refresh toggle

std::uint32_t ones(unsigned width) {
    return width == 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1;
}

std::uint32_t raw_in(std::uint16_t port, unsigned width) {
#if HV_HAVE_PORT_IO
    switch (width) {
        case 1:
            return inb(port);
        case 2:
            return inw(port);
        default:
            return inl(port);
    }
#else
    (void)port;
    return ones(width);
#endif
}

void raw_out(std::uint16_t port, unsigned width, std::uint32_t v) {
#if HV_HAVE_PORT_IO
    switch (width) {
        case 1:
            outb(static_cast<unsigned char>(v), port);
            break;
        case 2:
            outw(static_cast<unsigned short>(v), port);
            break;
        default:
            outl(v, port);
            break;
    }
#else
    (void)port;
    (void)width;
    (void)v;
#endif
}

std::uint32_t port_in(std::uint16_t port, unsigned width) {
    sig::point();
    if (host::mech1_covers(port, width)) return host::mech1_in(port, width);
    if (port == kSysCtl && width == 1) {
        const auto toggle =
            static_cast<std::uint8_t>(((host::monotonic_ns() / kRefreshNs) & 1) << 4);
        const std::uint8_t rest =
            host::port_rights(port, 1) ? static_cast<std::uint8_t>(raw_in(port, 1) & ~0x10u) : 0;
        return rest | toggle;
    }
    if (host::port_rights(port, width)) return raw_in(port, width);
    host::note_port_unreachable(port);
    return ones(width);
}

void port_out(std::uint16_t port, unsigned width, std::uint32_t v) {
    sig::point();
    if (host::mech1_covers(port, width)) {
        host::mech1_out(port, width, v);
        return;
    }
    const bool rights = host::port_rights(port, width);
    if (port == kPacing && width == 1) {
        if (rights) raw_out(port, 1, v);
        host::spin_ns(1000);
        return;
    }
    if (port == kSysCtl || port == kPitCh2 || port == kPitCtl) {
        if (rights) raw_out(port, width, v);
        return;
    }
    if (rights) {
        raw_out(port, width, v);
        return;
    }
    host::note_port_unreachable(port);
}

}  // namespace

std::uint8_t in8(std::uint16_t port) {
    return static_cast<std::uint8_t>(port_in(port, 1));
}
std::uint16_t in16(std::uint16_t port) {
    return static_cast<std::uint16_t>(port_in(port, 2));
}
std::uint32_t in32(std::uint16_t port) {
    return port_in(port, 4);
}
void out8(std::uint16_t port, std::uint8_t v) {
    port_out(port, 1, v);
}
void out16(std::uint16_t port, std::uint16_t v) {
    port_out(port, 2, v);
}
void out32(std::uint16_t port, std::uint32_t v) {
    port_out(port, 4, v);
}

// Real reads, however long they take: the toggle is the clock here, and each read is a seam
// entry that may hand a signal over.
void wait_bit_changes(std::uint16_t port, std::uint8_t mask, std::uint64_t changes) {
    for (; changes != 0; --changes) {
        const std::uint32_t from = port_in(port, 1) & mask;
        while ((port_in(port, 1) & mask) == from) {
        }
    }
}

}  // namespace plat
