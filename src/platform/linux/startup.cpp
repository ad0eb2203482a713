// Start-up checks and I/O port rights.
//
// Everything the program does reaches PCI configuration space, physical memory or I/O ports, and
// all of those need root. Checking once at start gives the user one clear line instead of a trail
// of half-failed accesses. Port rights are different: some kernels (and virtual machines) never
// grant them even to root, and the program's port use is either emulated (configuration mechanism
// #1, port 61h's toggle, the pacing port) or non-essential, so their absence is only noted.
#include <unistd.h>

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

struct PortRights {
    bool asked = false;
    bool granted = false;
    int err = 0;  // why they were refused
    bool noted = false;
};

PortRights rights;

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
    if (rights.asked) return rights.granted;
    rights.asked = true;
#if HV_HAVE_PORT_IO
    // iopl(3) opens every port in one call; ioperm over the whole port space is the fallback for
    // kernels that restrict iopl but still keep the I/O bitmap.
    if (iopl(3) == 0 || ioperm(0, 0x10000, 1) == 0) {
        rights.granted = true;
    } else {
        rights.err = errno;
    }
#else
    rights.err = ENOSYS;
#endif
    return rights.granted;
}

void note_port_unreachable(std::uint16_t port) {
    if (rights.noted) return;
    rights.noted = true;
    std::fprintf(stderr,
                 "hvburn: no I/O port rights (iopl/ioperm: %s); port %04Xh and any other port "
                 "without an emulation read as all ones and drop writes\n",
                 std::strerror(rights.err), static_cast<unsigned>(port));
}

}  // namespace plat::host

namespace plat {

const char* setting(const char* name) {
    return std::getenv(name);
}

}  // namespace plat
