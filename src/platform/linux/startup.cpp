// Start-up checks and I/O port rights.
//
// Everything the program does reaches PCI configuration space, physical memory or I/O ports, and
// all of those need root. Checking once at start gives the user one clear line instead of a trail
// of half-failed accesses. Port rights are different: some kernels (and virtual machines) never
// grant them even to root, and the program's port use is either emulated (configuration mechanism
// #1, port 61h's toggle, the pacing port) or non-essential, so their absence is only noted. They
// are asked for port by port, for no more ports than the program uses: a process running as root
// with every port open can reach any device of the machine by mistake.
#include <unistd.h>

#include <algorithm>
#include <bitset>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/linux/host.h"

#if defined(__x86_64__) || defined(__i386__)
#include <sys/io.h>
#define HV_HAVE_PORT_IO 1
#else
#define HV_HAVE_PORT_IO 0
#endif

namespace plat::host {
namespace {

// The fixed ports the program uses: the speaker gate and refresh toggle, the pacing port, the
// timer's channel 2 and mode register. An adapter's I/O aperture is added at its first access.
constexpr std::uint16_t kFixedPorts[][2] = {{0x61, 1}, {0xEB, 1}, {0x42, 2}};

struct PortRights {
    std::bitset<0x10000> granted;  // ports ioperm opened
    bool all = false;              // iopl(3) was needed and given
    bool fixed = false;            // the fixed ports are open
    bool asked_iopl = false;
    bool refused = false;  // the kernel gives no port rights: not asked again
    int err = 0;           // why the last request was refused
    bool noted = false;
};

PortRights rights;

int real_ioperm(unsigned long from, unsigned long num, int on) {
#if HV_HAVE_PORT_IO
    return ioperm(from, num, on);
#else
    (void)from, (void)num, (void)on;
    errno = ENOSYS;
    return -1;
#endif
}

int real_iopl(int level) {
#if HV_HAVE_PORT_IO
    return iopl(level);
#else
    (void)level;
    errno = ENOSYS;
    return -1;
#endif
}

PortCalls calls{real_ioperm, real_iopl};

}  // namespace

void start() {
    if (geteuid() != 0) {
        std::fputs(
            "hvburn: must run as root (it reaches PCI configuration space, physical memory and I/O "
            "ports)\n",
            stderr);
        std::exit(1);
    }
    (void)port_rights();
}

bool port_rights() {
    if (!rights.fixed) {
        bool ok = true;
        for (const auto& [port, n] : kFixedPorts) ok &= port_rights(port, n);
        rights.fixed = ok;
        if (!ok) return false;
    }
    return true;
}

bool port_rights(std::uint16_t port, unsigned width) {
    if (rights.all) return true;
    const unsigned end = std::min(static_cast<unsigned>(port) + width, 0x10000u);
    bool have = true;
    for (unsigned p = port; p < end; ++p) have &= rights.granted[p];
    if (have) return true;
    if (rights.refused) return false;
    // ioperm opens just these ports. Its bitmap spans the whole port space on current kernels;
    // an old one that stops at 3FFh says EINVAL for a port above, and only then is iopl(3) asked
    // for, once.
    if (calls.ioperm(port, end - port, 1) == 0) {
        for (unsigned p = port; p < end; ++p) rights.granted[p] = true;
        return true;
    }
    rights.err = errno;
    if (rights.err == EINVAL && end > 0x400 && !rights.asked_iopl) {
        rights.asked_iopl = true;
        if (calls.iopl(3) == 0) {
            rights.all = true;
            return true;
        }
        rights.err = errno;
    }
    // Without rights (no privilege, a kernel or VM that has none) every later access would ask
    // in vain.
    rights.refused = rights.err != EINVAL;
    return false;
}

void note_port_unreachable(std::uint16_t port) {
    if (rights.noted) return;
    rights.noted = true;
    std::fprintf(stderr,
                 "hvburn: no I/O port rights (ioperm: %s); port %04Xh and any other port "
                 "without an emulation read as all ones and drop writes\n",
                 std::strerror(rights.err), static_cast<unsigned>(port));
}

void set_port_calls(PortCalls c) {
    calls = c.ioperm && c.iopl ? c : PortCalls{real_ioperm, real_iopl};
    rights = PortRights{};
}

}  // namespace plat::host

namespace plat {

const char* setting(const char* name) {
    return std::getenv(name);
}

}  // namespace plat
