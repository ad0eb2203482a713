// Pieces of the Linux backend that its own files share, plus the start-up call of main.cpp and the
// few hooks its tests use to point the backend at a fake sysfs tree or a fake memory device.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace plat::host {

// Called by main before anything else: refuses to run without root (one line on standard error,
// exit status 1) and asks the kernel for I/O port rights.
void start();

// ---- I/O port rights -------------------------------------------------------------------------
// True when the process may execute port instructions on the fixed ports the program uses (61h,
// EBh, 42h/43h); the first call asks the kernel for them (ioperm).
bool port_rights();
// True when the process may execute port instructions on `width` ports from `port`; asks the kernel
// for just those ports the first time (ioperm; iopl only where ioperm cannot reach them).
bool port_rights(std::uint16_t port, unsigned width);
// Says once, on standard error, that a port access was served without rights.
void note_port_unreachable(std::uint16_t port);

// ---- Configuration space through sysfs -------------------------------------------------------
// Reads or writes n bytes (1, 2 or 4) at register `reg` of bus/devfn, little-endian in *v.
// Returns a PCI BIOS status: kPciDeviceNotFound for an absent function, kPciBadRegister for an
// access the kernel refused or cut short.
int config_read(std::uint8_t bus, std::uint8_t devfn, unsigned reg, unsigned n, std::uint32_t* v);
int config_write(std::uint8_t bus, std::uint8_t devfn, unsigned reg, unsigned n, std::uint32_t v);

// The functions present in domain 0, as bus << 8 | devfn, in bus/device/function order.
std::vector<std::uint16_t> present_functions();

// The physical memory ranges the display adapters (base class 03h) decode: every memory BAR and
// expansion ROM as the kernel reports it in each function's sysfs `resource` file, and the same
// size at the address the BAR holds in configuration space right now. Unassigned (0) ones claim
// nothing.
struct PhysRange {
    std::uint64_t base;
    std::uint64_t size;
};
std::vector<PhysRange> decoded_ranges();

// ---- Kernel drivers --------------------------------------------------------------------------
// A display adapter that a kernel driver drives may be reprogrammed under the program's feet, and
// a kernel built with CONFIG_IO_STRICT_DEVMEM refuses to map the memory regions the driver holds.
// The first configuration access to a function of base class 03h reads its `driver` link in
// sysfs and, when a driver is bound, says so once on standard error with what to do about it.

// A function's sysfs name, "0000:BB:DD.F".
std::string function_name(std::uint16_t bdf);
// The name of the driver bound to a function, "" when none is (or the link cannot be read).
std::string bound_driver(std::uint16_t bdf);
// What to do about a bound driver: "unbind it (echo ... > .../unbind) or boot with iomem=relaxed".
std::string unbind_advice(std::uint16_t bdf, const std::string& driver);

// Who holds physical memory in [first, last] according to /proc/iomem: the name of a region
// claimed inside a PCI function's resource ("radeonfb mmio"), that function and its bound driver
// ("" when none). `found` is false when no such claim overlaps the range.
struct RegionHolder {
    bool found = false;
    std::string owner;
    std::uint16_t bdf = 0;
    std::string driver;
};
RegionHolder region_holder(std::uint64_t first, std::uint64_t last);

// Configuration mechanism #1 served on top of config_read/config_write. `covers` says whether an
// access of `width` bytes at `port` touches CF8h-CFFh; such accesses never reach the real ports,
// because the kernel drives them concurrently.
bool mech1_covers(std::uint16_t port, unsigned width);
std::uint32_t mech1_in(std::uint16_t port, unsigned width);
void mech1_out(std::uint16_t port, unsigned width, std::uint32_t v);

// ---- Time ------------------------------------------------------------------------------------
std::uint64_t monotonic_ns();
// Spins until at least `ns` nanoseconds have passed.
void spin_ns(std::uint64_t ns);

// ---- Test hooks ------------------------------------------------------------------------------
// Where the PCI devices directory lives ("/sys/bus/pci/devices" unless a test says otherwise).
// Changing it forgets every cached file descriptor and the mechanism #1 latch.
void set_sysfs_devices_dir(const std::string& dir);
// Where the kernel's map of physical memory lives ("/proc/iomem" unless a test says otherwise).
void set_iomem_path(const std::string& path);
// Which file stands for physical memory ("/dev/mem" unless a test says otherwise), and a filter
// that makes the backend treat chosen pages as refused by the kernel, the way CONFIG_STRICT_DEVMEM
// refuses guarded regions. Changing the device closes the one it had open; every window must be
// unmapped first.
void set_mem_device(const std::string& path);
void set_page_refusal(std::function<bool(std::uint64_t phys_page)> refuse);
// The kernel calls behind port_rights (ioperm and iopl unless a test says otherwise; empty ones
// put them back). Changing them forgets every right asked for.
struct PortCalls {
    std::function<int(unsigned long from, unsigned long num, int on)> ioperm;
    std::function<int(int level)> iopl;
};
void set_port_calls(PortCalls c);

}  // namespace plat::host
