// The one seam between the program and the machine it runs on.
//
// Everything the program needs from DOS, the DPMI host and the PC BIOS is a free function here.
// Two backends implement it: src/platform/linux (real hardware, as root) and src/platform/sim (the
// simulated PC). Nothing above this header touches a device, a port instruction or a clock itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace plat {

// ---- I/O ports -------------------------------------------------------------------------------
// Ports used: 61h (refresh toggle, bit 4), EBh (pacing), CF8h/CFCh-CFFh (configuration mechanism
// #1) and an adapter's I/O BAR. 16- and 32-bit accesses are single bus cycles.
std::uint8_t in8(std::uint16_t port);
std::uint16_t in16(std::uint16_t port);
std::uint32_t in32(std::uint16_t port);
void out8(std::uint16_t port, std::uint8_t v);
void out16(std::uint16_t port, std::uint16_t v);
void out32(std::uint16_t port, std::uint32_t v);
// A wait counted on a port bit (the refresh toggle, the program's only short timer): `changes`
// times over, one read of the 8-bit `port` gives the value the bits in `mask` start from, and
// further reads follow until those bits differ from it. Exactly the reads of that loop are made,
// each an in8 of its own, with signals handed over between them; only the calls are fewer. Bits
// that never change are waited on for ever, as by the loop.
void wait_bit_changes(std::uint16_t port, std::uint8_t mask, std::uint64_t changes);

// ---- PCI BIOS services (function group B1h) --------------------------------------------------
// Each returns the PCI BIOS status: 0 success, anything else failure. On failure the outputs are
// left as they were.
constexpr int kPciSuccessful = 0x00;
constexpr int kPciDeviceNotFound = 0x86;
constexpr int kPciBadRegister = 0x87;

// Finds instance `index` (0 = first) of the function with the given IDs, in bus/device/function
// order. busdevfn receives bus << 8 | device << 3 | function.
int pcibios_find_device(std::uint16_t device_id, std::uint16_t vendor_id, std::uint16_t index,
                        std::uint16_t* busdevfn);
int pcibios_read8(std::uint8_t bus, std::uint8_t devfn, std::uint8_t reg, std::uint8_t* v);
int pcibios_read16(std::uint8_t bus, std::uint8_t devfn, std::uint8_t reg, std::uint16_t* v);
int pcibios_read32(std::uint8_t bus, std::uint8_t devfn, std::uint8_t reg, std::uint32_t* v);
int pcibios_write8(std::uint8_t bus, std::uint8_t devfn, std::uint8_t reg, std::uint8_t v);
int pcibios_write16(std::uint8_t bus, std::uint8_t devfn, std::uint8_t reg, std::uint16_t v);
int pcibios_write32(std::uint8_t bus, std::uint8_t devfn, std::uint8_t reg, std::uint32_t v);

// ---- Physical windows ------------------------------------------------------------------------
// A window onto a physical address range. An invalid window (id < 0) means the mapping was
// refused. Every read and write below is one bus access, made in program order. Offsets at or past
// `size` are outside the window: reads there give all ones and writes are dropped.
struct Window {
    std::int32_t id = -1;
    std::uint32_t phys = 0;
    std::uint32_t size = 0;
    [[nodiscard]] bool valid() const { return id >= 0; }
};

Window map_physical(std::uint32_t phys, std::uint32_t len);
bool unmap_physical(Window w);
// The accesses by the window's id alone, which is all a backend needs to find the mapping. A
// window passed whole is three words that the compiler splits between registers and the stack
// and puts together again for each call; a driver's loop then stalls on every access, waiting
// for the halves it has just stored.
namespace by_id {
std::uint8_t read8(std::int32_t id, std::uint32_t off);
std::uint16_t read16(std::int32_t id, std::uint32_t off);
std::uint32_t read32(std::int32_t id, std::uint32_t off);
void write8(std::int32_t id, std::uint32_t off, std::uint8_t v);
void write16(std::int32_t id, std::uint32_t off, std::uint16_t v);
void write32(std::int32_t id, std::uint32_t off, std::uint32_t v);
}  // namespace by_id
inline std::uint8_t read8(Window w, std::uint32_t off) {
    return by_id::read8(w.id, off);
}
inline std::uint16_t read16(Window w, std::uint32_t off) {
    return by_id::read16(w.id, off);
}
inline std::uint32_t read32(Window w, std::uint32_t off) {
    return by_id::read32(w.id, off);
}
inline void write8(Window w, std::uint32_t off, std::uint8_t v) {
    by_id::write8(w.id, off, v);
}
inline void write16(Window w, std::uint32_t off, std::uint16_t v) {
    by_id::write16(w.id, off, v);
}
inline void write32(Window w, std::uint32_t off, std::uint32_t v) {
    by_id::write32(w.id, off, v);
}
// Runs of byte reads: exactly the read8 calls of the loop each stands for, in address order,
// with signals handed over between them; only the calls are fewer. read_bytes reads n bytes
// from `off` on into dst; count_same reads while each byte equals want[i] (the first that
// differs is read too) and gives how many did.
void read_bytes(Window w, std::uint32_t off, std::uint8_t* dst, std::uint32_t n);
std::uint32_t count_same(Window w, std::uint32_t off, const std::uint8_t* want, std::uint32_t n);
// A compare of scattered bytes, as the same kind of run: the n bytes at offs[0], offs[1]...
// are read in turn, every one, and the count of those that differ from want[i] is returned
// (the loop `for i: if (read8(offs[i]) != want[i]) ++differ;`).
std::uint32_t count_differ(Window w, const std::uint32_t* offs, const std::uint8_t* want,
                           std::uint32_t n);
// A search, as the same kind of run: the first position p from `from` up to (not including) `to`
// where the n bytes of `text` stand, each position read byte by byte up to the first that
// differs (the loop `for p: i = 0; while (i < n && read8(p + i) == text[i]) ++i;`); `to` when
// there is none.
std::uint32_t find_bytes(Window w, std::uint32_t from, std::uint32_t to, const std::uint8_t* text,
                         std::uint32_t n);
// A run of stores, as the same kind of run: the complement of held[i] at offset i for i = 0,
// step, 2 * step... below n, each store followed by one clock_ticks() read whose count is not
// used (the loop `for (i = 0; i < n; i += step) { write8(i, ~held[i]); clock_ticks(); }`).
void store_complements(Window w, const std::uint8_t* held, std::uint32_t n, std::uint32_t step);
// The polls below: a read; while it does not end the poll, one clock_ticks() read, which ends
// the poll (false) when expired(ticks, start, limit) holds for the count it gave, then the next
// round. Exactly the accesses of that loop are made, each an access of its own, with signals
// handed over between them; only the calls are fewer. `expired` depends on its arguments alone.
struct PollExpiry {
    std::uint32_t start = 0;
    std::uint32_t limit = 0;
    bool (*expired)(std::uint32_t ticks, std::uint32_t start, std::uint32_t limit) = nullptr;
};
// A status poll: the read is a read8 of `status` at `status_off`, and the poll goes on while it
// has any of the bits in `busy` set, with one write32 of `rearm` at `rearm_off` of `reg` before
// each further read; true once the read has none of them.
struct StatusPoll : PollExpiry {
    Window reg;
    std::uint32_t rearm_off = 0;
    std::uint32_t rearm = 0;
    Window status;
    std::uint32_t status_off = 0;
    std::uint8_t busy = 0;
};
bool poll_status(const StatusPoll& p);
// A read-back poll: the read is a read8 at `off` of `w`, and the poll goes on while it does not
// give `want`; true once it does.
struct ReadbackPoll : PollExpiry {
    Window w;
    std::uint32_t off = 0;
    std::uint8_t want = 0;
};
bool poll_readback(const ReadbackPoll& p);
// What DOS extenders call selector set-up: windows are usable only in between.
void enable_pointer_access();
void disable_pointer_access();

// ---- Time ------------------------------------------------------------------------------------
void delay_ms(std::uint32_t ms);
// A tick counter at 91 ticks per second.
std::uint32_t clock_ticks();

// ---- Speaker ---------------------------------------------------------------------------------
void sound(std::uint32_t hz);
void nosound();

// ---- Keyboard --------------------------------------------------------------------------------
// Both reads wait for a key. key_echo also shows it. When standard input ends while the program
// waits for a key, the backend says so on standard error and ends the process with status 1.
int key_noecho();
int key_echo();
bool key_waiting();

// ---- Screen (video BIOS services on display page 0) ------------------------------------------
// Writes one character with a colour attribute at the cursor without moving the cursor.
void put_char_attr(char c, std::uint8_t attr);
void get_cursor(int* row, int* col);
void set_cursor(int row, int col);

// ---- Files written whole ---------------------------------------------------------------------
// The program runs as root, often in a directory others can write to. A file it writes is written
// whole or not at all: the bytes go to a new temporary name in the same directory (created
// exclusively, never through a symlink), are made durable (fsync of the file and the directory)
// and replace `path` in one rename. A symlink planted at `path` is replaced, never followed; a
// path that names anything but a regular file (a directory, a FIFO, a device) is refused (the
// simulator keeps the program off its own flash images at link time). Each returns 0 on
// success, else an errno value, and leaves nothing behind on failure.
int write_file_whole(const char* path, const void* data, std::size_t len);
// 0 when write_file_whole could replace path now: nothing, a regular file or a symlink stands
// there, and its directory takes new names. Checked, not tried: nothing is created, so a command
// can refuse a name before it reads a part for it.
int can_write_whole(const char* path);
// Removes a regular file or a symlink at path (never what a link points to); 0 also when there
// was nothing to remove.
int remove_file(const char* path);
// Reads a regular file of at most max bytes, never through a symlink and never waiting on a FIFO
// or a device: 0 with *len bytes in buf, EFBIG when the file holds more than max (nothing of it
// is to be used then), else an errno value.
int read_regular_file(const char* path, void* buf, std::size_t max, std::size_t* len);
// Opens a file the user named as input for binary reading, only when it is a regular file: a
// FIFO or a device at the name is refused (it would hold the open, or never end). nullptr with
// *err set otherwise.
std::FILE* open_input_file(const char* path, int* err);
// Reads up to max bytes of a regular file owned by this user, never through a symlink: what the
// program reads back of its own making cannot be planted by someone else.
int read_own_file(const char* path, void* buf, std::size_t max, std::size_t* len);
// One line on standard error: the file the program could not write, read or remove, and why
// (file_error_reason: the errno value in words, the refusals above named as such).
void report_file_error(const char* path, int err);
const char* file_error_reason(int err);
// The path of `name` among the files installed with the program (its data directory, found from
// where the running program itself lies, so that an installation under any prefix finds its
// own); 0, or an errno value when it cannot be told or the path would not fit in `max` bytes.
int installed_file(const char* name, char* path, std::size_t max);
// A directory for files of the program's own (created 0700 when absent); refused when it is a
// symlink, not a directory, or not owned by this user.
int make_own_dir(const char* path);

// ---- Settings --------------------------------------------------------------------------------
// The value of a setting the user gives the program from outside its command line (the process
// environment on both backends), or null when it is not set.
const char* setting(const char* name);

// ---- Interrupts ------------------------------------------------------------------------------
// SIGINT, SIGTERM and SIGHUP are caught, and only ever acted on between two seam calls, so that
// whatever the program set up is in a known state when it is put back. The program names the
// handler that puts it back and ends the process. While signals are held (a part is being
// erased or written) a caught signal waits; the last release_signals hands it over, and the
// handler learns that it waited.
using SignalHandler = void (*)(int sig, bool was_held);
void on_signal(SignalHandler h);
void hold_signals();
void release_signals();

}  // namespace plat
