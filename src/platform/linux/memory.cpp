// Physical windows: mmap of /dev/mem.
//
// The program asks for fixed-size windows (128 KiB, 32 MiB) at an aperture's base, whatever the
// aperture's real size. Past a small aperture lie other devices' regions, and a kernel built with
// CONFIG_STRICT_DEVMEM / CONFIG_IO_STRICT_DEVMEM refuses pages of regions it guards (the I/O APIC
// at FEC00000h, regions a driver has claimed). One mmap of the whole range then fails although the
// part the program uses is perfectly mappable. So a refused whole mapping is retried page by page
// into one reserved stretch of address space, which keeps the mapped pages contiguous; refused
// pages read as all ones and drop writes, as an undecoded bus would. Only when no page at all can
// be mapped is the window refused. A refusal inside a region a driver has claimed names that
// driver (host::region_holder), since unbinding it is what the user can do about it.
//
// Physical memory holds far more than the adapters: a window whose address came from a failed
// read, an unassigned BAR or a moved one lands on RAM or on another device. So every window is
// checked against what the display adapters decode (host::decoded_ranges): bytes outside those
// ranges are never mapped, read as all ones and drop writes, as they would on a bus where nothing
// answers, with one note per window address on standard error. A window wholly outside is still
// given (the ROM probe at an unassigned ROM BAR must find nothing there, not fail).
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/common/signals.h"
#include "platform/linux/host.h"
#include "platform/platform.h"

namespace plat {
namespace {

// Reduced-alignment views, so that an unaligned access the program makes is still one load or
// store (x86 does those in one bus access) without undefined behaviour.
typedef std::uint16_t u16_any __attribute__((aligned(1)));
typedef std::uint32_t u32_any __attribute__((aligned(1)));

template <typename T>
struct Unaligned;
template <>
struct Unaligned<std::uint8_t> {
    using type = std::uint8_t;
};
template <>
struct Unaligned<std::uint16_t> {
    using type = u16_any;
};
template <>
struct Unaligned<std::uint32_t> {
    using type = u32_any;
};

struct Mapping {
    bool live = false;
    std::uint8_t* base = nullptr;  // the page-aligned start of the mapped stretch
    std::size_t span = 0;          // bytes reserved at base
    std::uint32_t lead = 0;        // offset of the window's first byte from base
    std::uint32_t size = 0;
    std::vector<bool> refused;  // per page; empty when the whole stretch is mapped
    // The window's bytes an adapter decodes, as [first, end) offsets, merged; all of them when
    // `whole` is set.
    bool whole = true;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> decoded;
};

struct MemDevice {
    std::string path = "/dev/mem";
    bool tried = false;
    int fd = -1;
    int err = 0;
    std::function<bool(std::uint64_t)> refuse;
    std::set<std::uint32_t> noted_undecoded;  // window addresses already noted
    // Window ids are never reused, so a stale Window can never reach another window's pages.
    std::vector<Mapping> maps;
};

MemDevice mem;

std::size_t page_size() {
    static const std::size_t pg = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    return pg;
}

const char* open_cause(int err) {
    switch (err) {
        case ENOENT:
            return "/dev/mem is missing (the kernel was built without CONFIG_DEVMEM)";
        case EACCES:
        case EPERM:
            return "not allowed to open /dev/mem (hvburn must run as root)";
        default:
            return "/dev/mem cannot be opened";
    }
}

const char* map_cause(int err) {
    switch (err) {
        case EPERM:
        case EACCES:
            return "the kernel guards this range: not root, a driver holds the region, or the "
                   "kernel needs iomem=relaxed (CONFIG_STRICT_DEVMEM)";
        case EINVAL:
        case ENXIO:
            return "the range is not mappable physical address space";
        default:
            return "mmap of /dev/mem failed";
    }
}

void refuse_message(std::uint32_t phys, std::uint32_t len, const std::string& why, int err) {
    std::fprintf(stderr, "hvburn: cannot map physical memory %08Xh (%u bytes): %s (%s)\n",
                 static_cast<unsigned>(phys), static_cast<unsigned>(len), why.c_str(),
                 std::strerror(err));
}

// The kernel refused the pages [first, last] with err. Where a driver's claim covers them, that
// claim is the cause, and it says which driver to unbind; "" otherwise.
std::string holder_cause(std::uint64_t first, std::uint64_t last, int err) {
    if (err != EPERM && err != EACCES) return "";
    const host::RegionHolder h = host::region_holder(first, last);
    if (!h.found) return "";
    const std::string claim = "\"" + h.owner + "\" of " + host::function_name(h.bdf);
    if (h.driver.empty()) {
        return claim + " holds the region in /proc/iomem, though no driver is bound to the " +
               "adapter; boot with iomem=relaxed";
    }
    return "the kernel driver " + h.driver + " holds the region (" + claim + " in /proc/iomem); " +
           host::unbind_advice(h.bdf, h.driver);
}

bool open_device() {
    if (!mem.tried) {
        mem.tried = true;
        // O_SYNC makes the kernel map the range uncached: register and flash accesses must reach
        // the device, not a cache line.
        mem.fd = open(mem.path.c_str(), O_RDWR | O_SYNC | O_CLOEXEC);
        mem.err = mem.fd < 0 ? errno : 0;
    }
    return mem.fd >= 0;
}

bool refused_by_filter(std::uint64_t phys_page) {
    return mem.refuse && mem.refuse(phys_page);
}

Mapping* find(std::int32_t id) {
    if (id < 0 || static_cast<std::size_t>(id) >= mem.maps.size()) return nullptr;
    Mapping& m = mem.maps[static_cast<std::size_t>(id)];
    return m.live ? &m : nullptr;
}

// Whether the bytes [off, off + n) of the window are decoded by an adapter and lie on mapped
// pages.
bool mapped(const Mapping& m, std::uint32_t off, unsigned n) {
    if (!m.whole) {
        bool inside = false;
        for (const auto& [first, end] : m.decoded)
            inside |= off >= first && static_cast<std::uint64_t>(off) + n <= end;
        if (!inside) return false;
    }
    if (m.refused.empty()) return true;
    const std::size_t first = (m.lead + off) / page_size();
    const std::size_t last = (m.lead + off + n - 1) / page_size();
    for (std::size_t p = first; p <= last; ++p) {
        if (m.refused[p]) return false;
    }
    return true;
}

template <typename T>
T read_at(std::int32_t id, std::uint32_t off) {
    sig::point();
    constexpr unsigned n = sizeof(T);
    const Mapping* m = find(id);
    if (m == nullptr || off >= m->size) return static_cast<T>(~T{0});
    if (static_cast<std::uint64_t>(off) + n <= m->size && mapped(*m, off, n)) {
        using U = typename Unaligned<T>::type;
        return *reinterpret_cast<volatile const U*>(m->base + m->lead + off);
    }
    // The access runs past the window or touches a refused page: byte by byte, so that the bytes
    // that do exist are still read and the others read as all ones.
    T v = 0;
    for (unsigned i = 0; i < n; ++i) {
        std::uint8_t b = 0xFF;
        if (static_cast<std::uint64_t>(off) + i < m->size && mapped(*m, off + i, 1))
            b = *reinterpret_cast<volatile const std::uint8_t*>(m->base + m->lead + off + i);
        v = static_cast<T>(v | static_cast<T>(static_cast<T>(b) << (8 * i)));
    }
    return v;
}

template <typename T>
void write_at(std::int32_t id, std::uint32_t off, T v) {
    sig::point();
    constexpr unsigned n = sizeof(T);
    const Mapping* m = find(id);
    if (m == nullptr || off >= m->size) return;
    if (static_cast<std::uint64_t>(off) + n <= m->size && mapped(*m, off, n)) {
        using U = typename Unaligned<T>::type;
        *reinterpret_cast<volatile U*>(m->base + m->lead + off) = v;
        return;
    }
    for (unsigned i = 0; i < n; ++i) {
        if (static_cast<std::uint64_t>(off) + i < m->size && mapped(*m, off + i, 1))
            *reinterpret_cast<volatile std::uint8_t*>(m->base + m->lead + off + i) =
                static_cast<std::uint8_t>(v >> (8 * i));
    }
}

// Marks in *m which bytes of the window [phys, phys + len) an adapter decodes, and returns, per
// page of the stretch m describes, whether none of its bytes is decoded.
std::vector<bool> decode_window(std::uint32_t phys, std::uint32_t len, Mapping* m) {
    const std::uint64_t lo = phys;
    const std::uint64_t hi = lo + len;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> parts;
    for (const host::PhysRange& r : host::decoded_ranges()) {
        const std::uint64_t a = std::max(lo, r.base);
        const std::uint64_t b = std::min(hi, r.base + r.size);
        if (a < b) parts.emplace_back(a - lo, b - lo);
    }
    std::sort(parts.begin(), parts.end());
    m->decoded.clear();
    for (const auto& [a, b] : parts) {
        if (!m->decoded.empty() && a <= m->decoded.back().second) {
            m->decoded.back().second =
                std::max(m->decoded.back().second, static_cast<std::uint32_t>(b));
        } else {
            m->decoded.emplace_back(static_cast<std::uint32_t>(a), static_cast<std::uint32_t>(b));
        }
    }
    m->whole = m->decoded.size() == 1 && m->decoded[0].first == 0 && m->decoded[0].second == len;
    const std::size_t pg = page_size();
    std::vector<bool> outside(m->span / pg, true);
    for (const auto& [a, b] : m->decoded)
        for (std::size_t p = (m->lead + a) / pg; p <= (m->lead + b - 1) / pg; ++p)
            outside[p] = false;
    return outside;
}

void note_undecoded(std::uint32_t phys, std::uint32_t len, const Mapping& m) {
    if (!mem.noted_undecoded.insert(phys).second) return;
    std::uint64_t inside = 0;
    for (const auto& [a, b] : m.decoded) inside += b - a;
    std::fprintf(stderr,
                 "hvburn: physical window %08Xh (%u bytes): %llu bytes lie outside every display "
                 "adapter's apertures; they read as all ones and drop writes\n",
                 static_cast<unsigned>(phys), static_cast<unsigned>(len),
                 static_cast<unsigned long long>(len - inside));
}

// Makes the mapping a window.
Window keep(Mapping m, std::uint32_t phys, std::uint32_t len) {
    if (!m.whole) note_undecoded(phys, len, m);
    m.live = true;
    mem.maps.push_back(std::move(m));
    Window w;
    w.id = static_cast<std::int32_t>(mem.maps.size() - 1);
    w.phys = phys;
    w.size = len;
    return w;
}

}  // namespace

Window map_physical(std::uint32_t phys, std::uint32_t len) {
    Window w;
    if (len == 0) {
        refuse_message(phys, len, "empty range", EINVAL);
        return w;
    }
    if (!open_device()) {
        refuse_message(phys, len, open_cause(mem.err), mem.err);
        return w;
    }
    const std::uint64_t pg = page_size();
    const std::uint64_t start = phys & ~(pg - 1);
    const std::uint64_t end = (static_cast<std::uint64_t>(phys) + len + pg - 1) & ~(pg - 1);
    const auto span = static_cast<std::size_t>(end - start);
    const std::size_t pages = span / pg;

    Mapping m;
    m.span = span;
    m.lead = static_cast<std::uint32_t>(phys - start);
    m.size = len;
    const std::vector<bool> outside = decode_window(phys, len, &m);
    std::size_t undecoded = 0;
    for (std::size_t i = 0; i < pages; ++i) undecoded += outside[i];
    if (undecoded == pages) {
        // Nothing here is an adapter's: no page is mapped at all.
        m.span = 0;
        return keep(std::move(m), phys, len);
    }

    bool any_filtered = undecoded > 0;
    for (std::size_t i = 0; i < pages && !any_filtered; ++i)
        any_filtered = refused_by_filter(start + i * pg);
    int err = EPERM;
    if (!any_filtered) {
        void* p = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_SHARED, mem.fd,
                       static_cast<off_t>(start));
        if (p != MAP_FAILED) {
            m.base = static_cast<std::uint8_t*>(p);
        } else {
            err = errno;
        }
    }
    std::size_t refused = 0;
    std::uint64_t first_refused = 0, last_refused = 0;  // the kernel's refusals, not the undecoded
    if (m.base == nullptr) {
        void* r =
            mmap(nullptr, span, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (r == MAP_FAILED) {
            refuse_message(phys, len, "no address space left for the window", errno);
            return w;
        }
        m.base = static_cast<std::uint8_t*>(r);
        m.refused.assign(pages, false);
        for (std::size_t i = 0; i < pages; ++i) {
            std::uint8_t* at = m.base + i * pg;
            if (outside[i]) {
                m.refused[i] = true;  // not the kernel's refusal: nothing is asked for
                continue;
            }
            bool ok = false;
            if (!refused_by_filter(start + i * pg)) {
                void* q = mmap(at, pg, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, mem.fd,
                               static_cast<off_t>(start + i * pg));
                ok = q != MAP_FAILED;
                if (!ok) {
                    err = errno;
                    // A failed fixed mapping may have torn a hole in the reservation; fill it
                    // again so nothing else lands inside the window.
                    mmap(at, pg, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED,
                         -1, 0);
                }
            }
            if (!ok) {
                m.refused[i] = true;
                if (refused++ == 0) first_refused = start + i * pg;
                last_refused = start + i * pg + pg - 1;
            }
        }
        const std::string held =
            refused > 0 ? holder_cause(first_refused, last_refused, err) : std::string();
        if (refused == pages - undecoded) {
            munmap(m.base, span);
            refuse_message(phys, len, held.empty() ? map_cause(err) : held, err);
            return w;
        }
        if (refused > 0) {
            std::fprintf(stderr,
                         "hvburn: physical window %08Xh (%u bytes): the kernel refused %zu of %zu "
                         "pages (%s)%s%s; they read as all ones and drop writes\n",
                         static_cast<unsigned>(phys), static_cast<unsigned>(len), refused,
                         pages - undecoded, std::strerror(err), held.empty() ? "" : ": ",
                         held.c_str());
        } else if (undecoded == 0) {
            m.refused.clear();
        }
    }
    return keep(std::move(m), phys, len);
}

bool unmap_physical(Window w) {
    Mapping* m = find(w.id);
    if (m == nullptr) return false;
    const bool ok = m->span == 0 || munmap(m->base, m->span) == 0;
    m->live = false;
    m->refused = {};
    return ok;
}

std::uint8_t by_id::read8(std::int32_t id, std::uint32_t off) {
    return read_at<std::uint8_t>(id, off);
}
std::uint16_t by_id::read16(std::int32_t id, std::uint32_t off) {
    return read_at<std::uint16_t>(id, off);
}
std::uint32_t by_id::read32(std::int32_t id, std::uint32_t off) {
    return read_at<std::uint32_t>(id, off);
}
void by_id::write8(std::int32_t id, std::uint32_t off, std::uint8_t v) {
    write_at(id, off, v);
}
void by_id::write16(std::int32_t id, std::uint32_t off, std::uint16_t v) {
    write_at(id, off, v);
}
void by_id::write32(std::int32_t id, std::uint32_t off, std::uint32_t v) {
    write_at(id, off, v);
}

void read_bytes(Window w, std::uint32_t off, std::uint8_t* dst, std::uint32_t n) {
    for (std::uint32_t i = 0; i < n; ++i) dst[i] = read8(w, off + i);
}
std::uint32_t count_same(Window w, std::uint32_t off, const std::uint8_t* want, std::uint32_t n) {
    std::uint32_t i = 0;
    while (i < n && read8(w, off + i) == want[i]) ++i;
    return i;
}
std::uint32_t count_differ(Window w, const std::uint32_t* offs, const std::uint8_t* want,
                           std::uint32_t n) {
    std::uint32_t differ = 0;
    for (std::uint32_t i = 0; i < n; ++i)
        if (read8(w, offs[i]) != want[i]) ++differ;
    return differ;
}
std::uint32_t find_bytes(Window w, std::uint32_t from, std::uint32_t to, const std::uint8_t* text,
                         std::uint32_t n) {
    for (std::uint32_t p = from; p < to; ++p)
        if (count_same(w, p, text, n) == n) return p;
    return to;
}
void store_complements(Window w, const std::uint8_t* held, std::uint32_t n, std::uint32_t step) {
    for (std::uint32_t i = 0; i < n; i += step) {
        write8(w, i, static_cast<std::uint8_t>(~held[i]));
        (void)clock_ticks();
    }
}

// Real accesses, however many: the part answers in its own time.
bool poll_status(const StatusPoll& p) {
    std::uint8_t s = read8(p.status, p.status_off);
    while ((s & p.busy) != 0) {
        if (p.expired(clock_ticks(), p.start, p.limit)) return false;
        write32(p.reg, p.rearm_off, p.rearm);
        s = read8(p.status, p.status_off);
    }
    return true;
}
bool poll_readback(const ReadbackPoll& p) {
    while (read8(p.w, p.off) != p.want)
        if (p.expired(clock_ticks(), p.start, p.limit)) return false;
    return true;
}

// Windows are plain pointers into the process's address space: there is no selector to set up.
void enable_pointer_access() {}
void disable_pointer_access() {}

namespace host {

void set_mem_device(const std::string& path) {
    if (mem.fd >= 0) close(mem.fd);
    mem.fd = -1;
    mem.tried = false;
    mem.err = 0;
    mem.path = path;
    mem.noted_undecoded.clear();
}

void set_page_refusal(std::function<bool(std::uint64_t phys_page)> refuse) {
    mem.refuse = std::move(refuse);
}

}  // namespace host
}  // namespace plat
