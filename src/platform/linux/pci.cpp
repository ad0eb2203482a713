// PCI configuration space through the kernel's sysfs files.
//
// The kernel serialises its own configuration cycles; a user-space program driving CF8h/CFCh at
// the same time could interleave with it and read or write the wrong function. So both the PCI BIOS
// services and the program's mechanism #1 port accesses are served from
// /sys/bus/pci/devices/0000:BB:DD.F/config, which reaches the same registers through the kernel.
// Only domain 0 exists for a program that addresses functions by bus, device and function alone.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/common/signals.h"
#include "platform/linux/host.h"
#include "platform/platform.h"

namespace plat {
namespace host {
namespace {

constexpr int kUnknown = -2;  // not opened yet
constexpr int kAbsent = -1;   // no such function

void note_driver(std::uint16_t bdf, int config_fd);

struct ConfigFiles {
    std::string dir = "/sys/bus/pci/devices";
    // One descriptor per bus/devfn, opened on first use: a vendor scan touches thousands of
    // registers and reopening the file for each would be slow.
    std::vector<int> fd;
    std::uint32_t cf8 = 0;  // the mechanism #1 address latch

    int get(std::uint16_t bdf) {
        if (fd.empty()) fd.assign(0x10000, kUnknown);
        if (fd[bdf] != kUnknown) return fd[bdf];
        const std::string path = dir + "/" + function_name(bdf) + "/config";
        int f = open(path.c_str(), O_RDWR | O_CLOEXEC);
        // Read-only still serves reads; writes then fail as refused accesses.
        if (f < 0 && (errno == EACCES || errno == EPERM))
            f = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        fd[bdf] = f < 0 ? kAbsent : f;
        // Opening happens once per function, before its first access: the place to say that a
        // driver holds a display adapter, off the paths that repeat.
        if (f >= 0) note_driver(bdf, f);
        return fd[bdf];
    }

    void forget() {
        for (int& f : fd) {
            if (f >= 0) close(f);
        }
        fd.clear();
        cf8 = 0;
    }
};

ConfigFiles cfg;

constexpr std::uint8_t kDisplayClass = 0x03;

void note_driver(std::uint16_t bdf, int config_fd) {
    unsigned char cls = 0;
    if (pread(config_fd, &cls, 1, 0x0B) != 1 || cls != kDisplayClass) return;
    const std::string driver = bound_driver(bdf);
    if (driver.empty()) return;
    std::fprintf(stderr,
                 "hvburn: display adapter %s is driven by the kernel driver %s: it may reprogram "
                 "the adapter and hold its memory regions, and a kernel built with "
                 "CONFIG_IO_STRICT_DEVMEM refuses mappings of them; %s\n",
                 function_name(bdf).c_str(), driver.c_str(), unbind_advice(bdf, driver).c_str());
}

std::uint16_t bdf_of(std::uint8_t bus, std::uint8_t devfn) {
    return static_cast<std::uint16_t>(bus << 8 | devfn);
}

bool aligned_for(unsigned reg, unsigned n) {
    return (reg & (n - 1)) == 0;
}

}  // namespace

int config_read(std::uint8_t bus, std::uint8_t devfn, unsigned reg, unsigned n, std::uint32_t* v) {
    const int f = cfg.get(bdf_of(bus, devfn));
    if (f < 0) return kPciDeviceNotFound;
    if (reg + n > 0x100) return kPciBadRegister;
    unsigned char b[4] = {};
    // The kernel returns fewer bytes than asked past what it exposes (64 bytes to non-root, the
    // end of a short config space): the value would be partly invented, so the access fails.
    ssize_t got = pread(f, b, n, static_cast<off_t>(reg));
    if (got != static_cast<ssize_t>(n)) return kPciBadRegister;
    std::uint32_t x = 0;
    for (unsigned i = 0; i < n; ++i) x |= static_cast<std::uint32_t>(b[i]) << (8 * i);
    *v = x;
    return kPciSuccessful;
}

int config_write(std::uint8_t bus, std::uint8_t devfn, unsigned reg, unsigned n, std::uint32_t v) {
    const int f = cfg.get(bdf_of(bus, devfn));
    if (f < 0) return kPciDeviceNotFound;
    if (reg + n > 0x100) return kPciBadRegister;
    unsigned char b[4];
    for (unsigned i = 0; i < n; ++i) b[i] = static_cast<unsigned char>(v >> (8 * i));
    ssize_t put = pwrite(f, b, n, static_cast<off_t>(reg));
    return put == static_cast<ssize_t>(n) ? kPciSuccessful : kPciBadRegister;
}

std::vector<std::uint16_t> present_functions() {
    std::vector<std::uint16_t> present;
    if (DIR* d = opendir(cfg.dir.c_str())) {
        while (dirent* e = readdir(d)) {
            unsigned dom = 0, bus = 0, dev = 0, fn = 0;
            char tail = 0;
            if (std::sscanf(e->d_name, "%4x:%2x:%2x.%1x%c", &dom, &bus, &dev, &fn, &tail) != 4)
                continue;
            if (dom != 0 || bus > 0xFF || dev > 0x1F || fn > 7) continue;
            present.push_back(static_cast<std::uint16_t>(bus << 8 | dev << 3 | fn));
        }
        closedir(d);
    }
    std::sort(present.begin(), present.end());
    return present;
}

// ---- What the display adapters decode ---------------------------------------------------------
// The kernel's `resource` file has one line per resource, "start end flags" in hexadecimal: the
// six BARs, then the expansion ROM. An unassigned one shows start 0 (and its size, where the
// kernel sized it), one that does not exist all zeros.

namespace {

constexpr std::uint64_t kResourceMem = 0x200;  // IORESOURCE_MEM
constexpr unsigned kRomResource = 6;

struct Resource {
    std::uint64_t start = 0;
    std::uint64_t size = 0;  // 0: no memory resource
};

std::vector<Resource> memory_resources(std::uint16_t bdf) {
    std::vector<Resource> r(kRomResource + 1);
    const std::string path = cfg.dir + "/" + function_name(bdf) + "/resource";
    const int f = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (f < 0) return r;
    // Seven lines of 57 characters; anything past the first kilobytes is bridge windows.
    char text[2048];
    const ssize_t got = read(f, text, sizeof text - 1);
    close(f);
    if (got <= 0) return r;
    text[got] = '\0';
    const char* p = text;
    for (Resource& res : r) {
        unsigned long long start = 0, end = 0, flags = 0;
        int used = 0;
        if (std::sscanf(p, "%llx %llx %llx%n", &start, &end, &flags, &used) != 3) break;
        p += used;
        if ((flags & kResourceMem) != 0 && end > start) res = {start, end - start + 1};
    }
    return r;
}

void add_range(std::vector<PhysRange>* out, std::uint64_t base, std::uint64_t size) {
    if (base != 0 && size != 0) out->push_back({base, size});
}

}  // namespace

std::vector<PhysRange> decoded_ranges() {
    std::vector<PhysRange> out;
    for (std::uint16_t bdf : present_functions()) {
        const auto bus = static_cast<std::uint8_t>(bdf >> 8);
        const auto devfn = static_cast<std::uint8_t>(bdf);
        std::uint32_t cls = 0;
        if (config_read(bus, devfn, 0x0B, 1, &cls) != kPciSuccessful || cls != 0x03) continue;
        const std::vector<Resource> res = memory_resources(bdf);
        for (unsigned i = 0; i <= kRomResource; ++i) {
            if (res[i].size == 0) continue;
            add_range(&out, res[i].start, res[i].size);
            // Where the BAR points now, which the program may have moved (the ROM to where the
            // frame buffer was): the kernel's size, at the address configuration space holds.
            const unsigned reg = i == kRomResource ? 0x30 : 0x10 + 4 * i;
            std::uint32_t v = 0;
            if (config_read(bus, devfn, reg, 4, &v) != kPciSuccessful || v == 0xFFFFFFFFu) continue;
            if (i == kRomResource) {
                add_range(&out, v & 0xFFFFF800u, res[i].size);
                continue;
            }
            if ((v & 1) != 0) continue;  // an I/O BAR
            // The high half of a 64-bit BAR places it above the 4 GiB a window can reach.
            std::uint32_t hi = 0;
            if ((v & 6) == 4 && i < 5 &&
                (config_read(bus, devfn, reg + 4, 4, &hi) != kPciSuccessful || hi != 0))
                continue;
            add_range(&out, v & 0xFFFFFFF0u, res[i].size);
        }
    }
    return out;
}

std::string function_name(std::uint16_t bdf) {
    char name[16];
    std::snprintf(name, sizeof name, "0000:%02x:%02x.%x", bdf >> 8, (bdf >> 3) & 0x1F, bdf & 7);
    return name;
}

// The `driver` link points into /sys/bus/pci/drivers/NAME; only the link itself is read, never
// followed. A name the kernel would not give (a made-up tree) is not repeated to the terminal.
std::string bound_driver(std::uint16_t bdf) {
    const std::string link = cfg.dir + "/" + function_name(bdf) + "/driver";
    char target[256];
    const ssize_t n = readlink(link.c_str(), target, sizeof target);
    if (n <= 0 || n >= static_cast<ssize_t>(sizeof target)) return "";
    std::string name(target, static_cast<std::size_t>(n));
    name.erase(0, name.find_last_of('/') + 1);
    const bool plain = std::all_of(name.begin(), name.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.';
    });
    return plain ? name : "";
}

std::string unbind_advice(std::uint16_t bdf, const std::string& driver) {
    return "unbind it (echo " + function_name(bdf) + " > /sys/bus/pci/drivers/" + driver +
           "/unbind) or boot with iomem=relaxed";
}

void set_sysfs_devices_dir(const std::string& dir) {
    cfg.forget();
    cfg.dir = dir;
}

// ---- Mechanism #1 ----------------------------------------------------------------------------
// CF8h takes the address as one 32-bit write: enable (bit 31), bus (23-16), device (15-11),
// function (10-8), register (7-2). CFCh-CFFh are the four byte lanes of the addressed dword.

bool mech1_covers(std::uint16_t port, unsigned width) {
    const unsigned lo = port;
    const unsigned hi = lo + width;  // one past the last port touched
    return lo < 0xD00 && hi > 0xCF8;
}

std::uint32_t mech1_in(std::uint16_t port, unsigned width) {
    const std::uint32_t ones = width == 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1;
    if (port >= 0xCF8 && port + width <= 0xCFC) {
        // The address register reads back what was latched, lane by lane.
        return (cfg.cf8 >> (8 * (port - 0xCF8))) & ones;
    }
    if (port < 0xCFC || port + width > 0xD00) return ones;  // straddles the two registers
    const std::uint32_t a = cfg.cf8;
    if ((a & 0x80000000u) == 0) return ones;
    const auto bus = static_cast<std::uint8_t>(a >> 16);
    const auto devfn = static_cast<std::uint8_t>(a >> 8);
    const unsigned reg = (a & 0xFC) + (port - 0xCFC);
    std::uint32_t v = 0;
    if (config_read(bus, devfn, reg, width, &v) != kPciSuccessful) return ones;
    return v;
}

void mech1_out(std::uint16_t port, unsigned width, std::uint32_t v) {
    if (port == 0xCF8 && width == 4) {
        cfg.cf8 = v;
        return;
    }
    // Narrower writes into CF8h-CFBh belong to other chipset registers (CF9h resets the machine
    // on many boards): they are dropped, never passed to the hardware.
    if (port < 0xCFC || port + width > 0xD00) return;
    const std::uint32_t a = cfg.cf8;
    if ((a & 0x80000000u) == 0) return;
    const unsigned reg = (a & 0xFC) + (port - 0xCFC);
    (void)config_write(static_cast<std::uint8_t>(a >> 16), static_cast<std::uint8_t>(a >> 8), reg,
                       width, v);
}

}  // namespace host

// ---- PCI BIOS services -----------------------------------------------------------------------

int pcibios_find_device(std::uint16_t device_id, std::uint16_t vendor_id, std::uint16_t index,
                        std::uint16_t* busdevfn) {
    unsigned seen = 0;
    for (std::uint16_t bdf : host::present_functions()) {
        std::uint32_t id = 0;
        if (host::config_read(static_cast<std::uint8_t>(bdf >> 8), static_cast<std::uint8_t>(bdf),
                              0, 4, &id) != kPciSuccessful)
            continue;
        if ((id & 0xFFFF) != vendor_id || (id >> 16) != device_id) continue;
        if (seen++ == index) {
            *busdevfn = bdf;
            return kPciSuccessful;
        }
    }
    return kPciDeviceNotFound;
}

namespace {

// The PCI BIOS refuses word and dword registers that are not naturally aligned.
template <typename T>
int read_as(std::uint8_t bus, std::uint8_t devfn, std::uint8_t reg, T* v) {
    sig::point();
    constexpr unsigned n = sizeof(T);
    if (!host::aligned_for(reg, n)) return kPciBadRegister;
    std::uint32_t x = 0;
    const int st = host::config_read(bus, devfn, reg, n, &x);
    if (st == kPciSuccessful) *v = static_cast<T>(x);
    return st;
}

template <typename T>
int write_as(std::uint8_t bus, std::uint8_t devfn, std::uint8_t reg, T v) {
    sig::point();
    constexpr unsigned n = sizeof(T);
    if (!host::aligned_for(reg, n)) return kPciBadRegister;
    return host::config_write(bus, devfn, reg, n, v);
}

}  // namespace

int pcibios_read8(std::uint8_t bus, std::uint8_t devfn, std::uint8_t reg, std::uint8_t* v) {
    return read_as(bus, devfn, reg, v);
}
int pcibios_read16(std::uint8_t bus, std::uint8_t devfn, std::uint8_t reg, std::uint16_t* v) {
    return read_as(bus, devfn, reg, v);
}
int pcibios_read32(std::uint8_t bus, std::uint8_t devfn, std::uint8_t reg, std::uint32_t* v) {
    return read_as(bus, devfn, reg, v);
}
int pcibios_write8(std::uint8_t bus, std::uint8_t devfn, std::uint8_t reg, std::uint8_t v) {
    return write_as(bus, devfn, reg, v);
}
int pcibios_write16(std::uint8_t bus, std::uint8_t devfn, std::uint8_t reg, std::uint16_t v) {
    return write_as(bus, devfn, reg, v);
}
int pcibios_write32(std::uint8_t bus, std::uint8_t devfn, std::uint8_t reg, std::uint32_t v) {
    return write_as(bus, devfn, reg, v);
}

}  // namespace plat
