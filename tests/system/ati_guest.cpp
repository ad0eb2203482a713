// hvburn-systest: the ATI commands run directly on a real adapter, inside the system-test guest.
//
//   hvburn-systest DEVICE save NUM FILE [KBYTES] | checksum | info | listing | mech1 | state
//                  | map N
//
// DEVICE is the adapter's sysfs name (0000:00:02.0). The program prepares the ATI engine the way
// hvburn's entry does (hvburn.cfg from the current directory), runs one command and returns its
// status. Standard output carries exactly the command's messages, so that the harness can compare
// them with what hvburn-sim prints for the same image. On standard error it says what the adapter's
// command register and BARs 10h and 30h read before and after the command: they are read from the
// sysfs configuration file directly, not through the backend under test, so that a backend that
// restores them wrongly cannot also hide it. The host bridge's are reported beside them.
//
// "state" is no command either: it prints what hvburn-capture must leave as it found it. Nor is
// "map N": it maps the adapter's memory resource N, to show how the backend takes a refusal.
//
// "mech1" is no command: it reads every function's identification through the backend's
// mechanism #1 (ports CF8h/CFCh) and through sysfs, and prints both, for the harness to compare.
#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ati/asicinfo.h"
#include "ati/aticmd.h"
#include "front/config.h"
#include "platform/linux/host.h"
#include "platform/platform.h"

namespace {

const char* const kDevices = "/sys/bus/pci/devices/";

bool read_config(const std::string& device, unsigned reg, unsigned n, std::uint32_t* v) {
    const std::string path = kDevices + device + "/config";
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    unsigned char b[4] = {};
    const bool ok = pread(fd, b, n, reg) == static_cast<ssize_t>(n);
    close(fd);
    std::uint32_t x = 0;
    for (unsigned i = 0; i < n; ++i) x |= static_cast<std::uint32_t>(b[i]) << (8 * i);
    *v = x;
    return ok;
}

bool config_words(const std::string& device, char* out, std::size_t n) {
    std::uint32_t cmd = 0, bar10 = 0, bar30 = 0;
    if (!read_config(device, 0x04, 2, &cmd) || !read_config(device, 0x10, 4, &bar10) ||
        !read_config(device, 0x30, 4, &bar30))
        return false;
    std::snprintf(out, n, "%04X %08X %08X", static_cast<unsigned>(cmd),
                  static_cast<unsigned>(bar10), static_cast<unsigned>(bar30));
    return true;
}

// The adapter's registers, and the host bridge's: with no adapter in the table, "adapter 0"
// would name bus 0, device 0, and a set-up there would move the bridge's windows.
void report_config(const std::string& device, const char* when) {
    char adapter[32], bridge[32];
    if (!config_words(device, adapter, sizeof adapter) ||
        !config_words("0000:00:00.0", bridge, sizeof bridge)) {
        std::fprintf(stderr, "config %s: unreadable\n", when);
        return;
    }
    std::fprintf(stderr, "config %s: %s host bridge %s\n", when, adapter, bridge);
}

// The same preparation hvburn's entry makes before an ATI command.
bool prepare() {
    FILE* fp = std::fopen("hvburn.cfg", "r");
    if (fp == nullptr) {
        std::fprintf(stderr, "hvburn-systest: no hvburn.cfg here\n");
        return false;
    }
    asicinfo = static_cast<ASICINFO*>(std::calloc(kMaxAsic, sizeof(ASICINFO)));
    rominfo = static_cast<ROMINFO*>(std::calloc(kMaxRom, sizeof(ROMINFO)));
    if (asicinfo == nullptr || rominfo == nullptr) {
        std::fclose(fp);
        return false;
    }
    readconfig(fp);
    std::fclose(fp);
    if (nasic == 0 || nrom == 0) {
        std::fprintf(stderr, "hvburn-systest: hvburn.cfg defines no families or no parts\n");
        return false;
    }
    return true;
}

// Every function the kernel lists in domain 0, identified twice.
int mech1() {
    DIR* d = opendir(kDevices);
    if (d == nullptr) return 1;
    while (dirent* e = readdir(d)) {
        unsigned dom = 0, bus = 0, dev = 0, fn = 0;
        char tail = 0;
        if (std::sscanf(e->d_name, "%4x:%2x:%2x.%1x%c", &dom, &bus, &dev, &fn, &tail) != 4 ||
            dom != 0)
            continue;
        std::uint32_t direct = 0;
        if (!read_config(e->d_name, 0, 4, &direct)) continue;
        plat::out32(0xCF8, 0x80000000u | bus << 16 | dev << 11 | fn << 8);
        const std::uint32_t ports = plat::in32(0xCFC);
        // The subsystem ids through the upper byte lanes, as the program reads words.
        plat::out32(0xCF8, 0x80000000u | bus << 16 | dev << 11 | fn << 8 | 0x2C);
        const std::uint32_t sub = plat::in16(0xCFC) | static_cast<std::uint32_t>(plat::in16(0xCFE))
                                                          << 16;
        std::uint32_t sub_direct = 0;
        if (!read_config(e->d_name, 0x2C, 4, &sub_direct)) continue;
        std::printf("%s sysfs %08X %08X ports %08X %08X\n", e->d_name,
                    static_cast<unsigned>(direct), static_cast<unsigned>(sub_direct),
                    static_cast<unsigned>(ports), static_cast<unsigned>(sub));
    }
    closedir(d);
    // A function that is not there reads as all ones (device 31 of bus 0 is never populated by
    // the guest's machine).
    plat::out32(0xCF8, 0x80000000u | 31u << 11);
    std::printf("absent ports %08X\n", static_cast<unsigned>(plat::in32(0xCFC)));
    return 0;
}

// What the capture must leave as it found it: the whole configuration space of the adapter and of
// the host bridge, and the adapter registers it may touch (the write gate, the strap and chip
// configuration, the serial-ROM controller and pads, and every register the families of
// hvburn.cfg for this device read or write), read through the sysfs resource file of the register
// BAR, not through the backend under test.
int state(const std::string& device) {
    for (const std::string& d : {device, std::string("0000:00:00.0")}) {
        std::printf("config %s:", d.c_str());
        for (unsigned r = 0; r < 256; r += 4) {
            std::uint32_t v = 0;
            if (!read_config(d, r, 4, &v)) return 1;
            std::printf(" %08X", static_cast<unsigned>(v));
        }
        std::printf("\n");
    }
    std::uint32_t did = 0;
    if (!read_config(device, 0x02, 2, &did)) return 1;
    std::vector<unsigned> regs = {0x30, 0xE4, 0x198, 0x19C, 0x1A0, 0x1C0, 0x1C4};
    for (unsigned i = 0; i < nasic; ++i) {
        const ASICINFO& a = asicinfo[i];
        if ((did & a.idmask) != a.id) continue;
        if (a.flreg != 0xFFFF) regs.push_back(a.flreg);
        for (unsigned k = 0; k < a.ninit && k < std::size(a.initreg); ++k)
            regs.push_back(a.initreg[k]);
        for (unsigned k = 0; k < a.nend && k < std::size(a.endreg); ++k)
            regs.push_back(a.endreg[k]);
        for (unsigned k = 0; k < a.nenable && k < std::size(a.enreg); ++k)
            regs.push_back(a.enreg[k]);
        for (unsigned k = 0; k < a.ndisable && k < std::size(a.disreg); ++k)
            regs.push_back(a.disreg[k]);
    }
    for (unsigned& r : regs) r &= ~3u;
    std::sort(regs.begin(), regs.end());
    regs.erase(std::unique(regs.begin(), regs.end()), regs.end());
    const std::string path = kDevices + device + "/resource2";
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 1;
    const std::size_t len = 0x4000;
    void* p = mmap(nullptr, len, PROT_READ, MAP_SHARED, fd, 0);
    close(fd);
    if (p == MAP_FAILED) return 1;
    std::printf("registers:");
    for (unsigned r : regs)
        if (r + 4 <= len)
            std::printf(" %03X=%08X", r,
                        static_cast<unsigned>(static_cast<volatile std::uint32_t*>(p)[r / 4]));
    std::printf("\n");
    munmap(p, len);
    return 0;
}

// Maps exactly the memory resource N of the adapter (0-5 its BARs, 6 its ROM) as the kernel
// placed it, through the backend: "mapped" or "refused" on standard output, the backend's reasons
// on standard error.
int map_resource(const std::string& device, const char* index) {
    const std::string path = kDevices + device + "/resource";
    FILE* f = std::fopen(path.c_str(), "r");
    if (f == nullptr) return 2;
    const int n = std::atoi(index);
    if (n < 0 || n > 6) return 2;
    unsigned long long start = 0, end = 0, flags = 0;
    for (int i = 0; i <= n; ++i) {
        if (std::fscanf(f, "%llx %llx %llx", &start, &end, &flags) != 3) start = end = 0;
    }
    std::fclose(f);
    if (end <= start || end > 0xFFFFFFFFull) return 2;
    const plat::Window w = plat::map_physical(static_cast<std::uint32_t>(start),
                                              static_cast<std::uint32_t>(end - start + 1));
    std::printf("%s\n", w.valid() ? "mapped" : "refused");
    if (w.valid()) plat::unmap_physical(w);
    return w.valid() ? 0 : 1;
}

int usage() {
    std::fprintf(stderr,
                 "usage: hvburn-systest DEVICE save NUM FILE [KBYTES] | checksum | info | listing "
                 "| mech1 | state | map N\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    plat::host::start();
    if (argc < 3) return usage();
    const std::string device = argv[1];
    const std::string cmd = argv[2];
    if (cmd == "mech1") return mech1();
    if (cmd == "map" && argc == 4) return map_resource(device, argv[3]);
    if (!prepare()) return 1;
    if (cmd == "state") return state(device);
    plat::enable_pointer_access();

    report_config(device, "before");
    int status = 0;
    if (cmd == "save" && (argc == 5 || argc == 6)) {
        status = ComLnSave(argv[3], argv[4], argc == 6 ? argv[5] : nullptr);
    } else if (cmd == "checksum" && argc == 3) {
        ComKDChecksum();
    } else if (cmd == "info" && argc == 3) {
        ComKDInfo();
    } else if (cmd == "listing" && argc == 3) {
        status = ComLnInfo();
    } else {
        return usage();
    }
    std::fflush(stdout);
    report_config(device, "after");
    return status;
}
