// Physical windows. The real /dev/mem can only be exercised where it exists; the rest of the
// behaviour (offsets, widths, refused pages, release) is checked on a plain file standing in for
// physical memory, with chosen pages refused the way a strict-devmem kernel refuses guarded ones.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fake_machine.h"
#include "platform/linux/host.h"
#include "platform/platform.h"

namespace {

namespace fs = std::filesystem;

int count_lines(const std::string& s) {
    int n = 0;
    for (char c : s) n += c == '\n';
    return n;
}

TEST(RealDevMem, WindowIsRefusedWithTheCauseWhenNothingCanBeMapped) {
    if (fs::exists("/dev/mem")) GTEST_SKIP() << "/dev/mem exists here";
    plat::host::set_mem_device("/dev/mem");
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const plat::Window w = plat::map_physical(0xFE000000u, 0x20000);
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(w.valid());
    EXPECT_EQ(out, "");
    EXPECT_EQ(count_lines(err), 1) << err;
    EXPECT_NE(err.find("/dev/mem"), std::string::npos) << err;
    // An invalid window reads as nothing at all.
    EXPECT_EQ(plat::read32(w, 0), 0xFFFFFFFFu);
    EXPECT_FALSE(plat::unmap_physical(w));
}

// "Physical memory" of 8 pages; byte at address a holds pattern(a). A display adapter decodes
// pages 1-7, where the windows of these tests lie.
class FakeMem : public ::testing::Test {
  protected:
    static constexpr std::size_t kPages = 8;
    static std::uint8_t pattern(std::uint64_t a) {
        return static_cast<std::uint8_t>(a * 7 + (a >> 8));
    }

    void SetUp() override {
        pg_ = static_cast<std::uint32_t>(sysconf(_SC_PAGESIZE));
        fake::Header h;
        h.bar[0] = pg_;
        adapter_.add("0000:01:00.0", h, {{pg_, (kPages - 1) * pg_, fake::kMem}});
        char tmpl[] = "/tmp/hvmem-XXXXXX";
        int fd = mkstemp(tmpl);
        ASSERT_GE(fd, 0);
        path_ = tmpl;
        std::vector<std::uint8_t> bytes(kPages * pg_);
        for (std::size_t a = 0; a < bytes.size(); ++a) bytes[a] = pattern(a);
        ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        close(fd);
        plat::host::set_mem_device(path_);
        plat::host::set_page_refusal(nullptr);
    }
    void TearDown() override {
        plat::host::set_page_refusal(nullptr);
        plat::host::set_mem_device("/dev/mem");
        fs::remove(path_);
    }
    std::uint8_t at(std::uint64_t a) {
        int fd = open(path_.c_str(), O_RDONLY);
        std::uint8_t b = 0;
        EXPECT_EQ(pread(fd, &b, 1, static_cast<off_t>(a)), 1);
        close(fd);
        return b;
    }
    std::uint32_t expect32(std::uint64_t a) {
        return pattern(a) | pattern(a + 1) << 8 | pattern(a + 2) << 16 |
               static_cast<std::uint32_t>(pattern(a + 3)) << 24;
    }
    void refuse_page(std::uint64_t page_index) {
        const std::uint64_t p = page_index * pg_;
        plat::host::set_page_refusal([p](std::uint64_t phys) { return phys == p; });
    }
    std::uint32_t pg_ = 4096;
    std::string path_;
    fake::Machine adapter_;
};

// The open flags of this process's descriptor on `path`; -1 when it holds none.
long open_flags_of(const std::string& path) {
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        if (fs::read_symlink(e.path(), ec) != path) continue;
        std::ifstream info("/proc/self/fdinfo/" + e.path().filename().string());
        std::string key;
        while (info >> key)
            if (key == "flags:") {
                long flags = -1;
                info >> std::oct >> flags;
                return flags;
            }
    }
    return -1;
}

// The kernel maps /dev/mem uncached only through a descriptor opened with O_SYNC; cached, a
// store to a flash part or a register could stay in the cache or come out of order.
TEST_F(FakeMem, DeviceIsOpenedForSynchronousAccess) {
    const plat::Window w = plat::map_physical(0, pg_);
    ASSERT_TRUE(w.valid());
    const long flags = open_flags_of(path_);
    ASSERT_NE(flags, -1) << "no descriptor on " << path_;
    EXPECT_EQ(flags & O_SYNC, O_SYNC);
    EXPECT_EQ(flags & O_ACCMODE, O_RDWR);
    EXPECT_TRUE(plat::unmap_physical(w));
}

TEST_F(FakeMem, ReadsAndWritesReachTheAddressedBytesWithinTheWindowOnly) {
    // A window that starts and ends inside pages, as an aperture base plus a register offset would.
    const std::uint32_t phys = pg_ + 0x10;
    const std::uint32_t size = 2 * pg_;
    testing::internal::CaptureStderr();
    const plat::Window w = plat::map_physical(phys, size);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");  // nothing refused, nothing to say
    ASSERT_TRUE(w.valid());
    EXPECT_EQ(w.size, size);

    struct Read {
        std::uint32_t off;
        unsigned width;
        std::uint32_t want;
    } reads[] = {
        {0, 1, pattern(phys)},
        {1, 2, static_cast<std::uint32_t>(expect32(phys + 1) & 0xFFFF)},    // unaligned word
        {pg_ - 0x12, 4, expect32(phys + pg_ - 0x12)},                       // across a page
        {size - 1, 1, pattern(phys + size - 1)},                            // last byte
        {size - 2, 4, (expect32(phys + size - 2) & 0xFFFF) | 0xFFFF0000u},  // runs out of it
        {size, 1, 0xFF},
        {size, 4, 0xFFFFFFFFu},
        {0xFFFFFFFFu, 2, 0xFFFF},
    };
    for (const Read& r : reads) {
        SCOPED_TRACE(testing::Message() << "offset " << std::hex << r.off << " width " << r.width);
        const std::uint32_t got = r.width == 1   ? plat::read8(w, r.off)
                                  : r.width == 2 ? plat::read16(w, r.off)
                                                 : plat::read32(w, r.off);
        EXPECT_EQ(got, r.want);
    }
    // Runs of byte reads are those reads: past the window's end they read all ones, and a
    // compare stops at the first byte that differs.
    std::vector<std::uint8_t> run(0x30);
    plat::read_bytes(w, size - 0x10, run.data(), static_cast<std::uint32_t>(run.size()));
    for (std::uint32_t i = 0; i < run.size(); ++i)
        EXPECT_EQ(run[i], i < 0x10 ? pattern(phys + size - 0x10 + i) : 0xFF) << i;
    std::vector<std::uint8_t> want = run;
    want[0x14] ^= 1;
    EXPECT_EQ(plat::count_same(w, size - 0x10, want.data(), 0x30), 0x14u);
    EXPECT_EQ(plat::count_same(w, size - 0x10, run.data(), 0x30), 0x30u);
    // A compare of scattered bytes reads every one and counts those that differ.
    const std::uint32_t offs[] = {size + 4, size - 0x10, size - 1, size - 0x10};
    const std::uint8_t expect[] = {0xFF, run[0], static_cast<std::uint8_t>(~run[0x0F]), run[1]};
    EXPECT_EQ(plat::count_differ(w, offs, expect, 4), run[0] == run[1] ? 1u : 2u);
    // A search finds the first position where its text stands, the ones past the end included;
    // the end when there is none.
    const std::uint32_t base = size - 0x10;
    EXPECT_EQ(plat::find_bytes(w, base, base + 0x20, run.data() + 0x0C, 3), base + 0x0C);
    EXPECT_EQ(plat::find_bytes(w, base, base + 0x20, run.data() + 0x0E, 4), base + 0x0E);
    EXPECT_EQ(plat::find_bytes(w, base, base + 0x20, want.data() + 0x12, 3), base + 0x20);

    plat::write32(w, 0x20, 0x11223344);
    plat::write16(w, pg_ - 0x11, 0xA55A);  // straddles the page boundary inside the window
    plat::write8(w, size - 1, 0x99);
    plat::write32(w, size - 1, 0xCCCCCCCC);  // only the byte inside the window is written
    plat::write32(w, size, 0xDEADBEEF);      // outside: dropped
    EXPECT_EQ(at(phys + 0x20), 0x44);
    EXPECT_EQ(at(phys + 0x23), 0x11);
    EXPECT_EQ(at(phys + pg_ - 0x11), 0x5A);
    EXPECT_EQ(at(phys + pg_ - 0x10), 0xA5);
    EXPECT_EQ(at(phys + size - 1), 0xCC);
    EXPECT_EQ(at(phys + size), pattern(phys + size));
    EXPECT_EQ(at(phys + size + 3), pattern(phys + size + 3));
    // A run of stores turns over every third byte from the window's start and no other; past
    // the window's end the stores are dropped.
    std::vector<std::uint8_t> held(size + 6);
    for (std::uint32_t i = 0; i < held.size(); ++i) held[i] = static_cast<std::uint8_t>(i * 5);
    plat::store_complements(w, held.data(), static_cast<std::uint32_t>(held.size()), 3);
    for (std::uint32_t i = 0; i < 8; ++i)
        EXPECT_EQ(at(phys + 0x100 + i), (0x100 + i) % 3 == 0
                                            ? static_cast<std::uint8_t>(~held[0x100 + i])
                                            : pattern(phys + 0x100 + i))
            << i;
    EXPECT_EQ(at(phys + size), pattern(phys + size));
    EXPECT_EQ(at(phys + size + 3), pattern(phys + size + 3));

    EXPECT_TRUE(plat::unmap_physical(w));
    EXPECT_FALSE(plat::unmap_physical(w));
    EXPECT_EQ(plat::read8(w, 0), 0xFF);  // a released window reaches nothing
}

// The part behind a status poll, played by the poll's own expiry rule, which the loop asks once
// a round: it checks that the re-arming store came since it was last asked, clears the status
// byte's busy bit when the part turns ready, and says the time is up when told to.
struct PollPart {
    plat::Window w;
    int calls = 0;
    int ready_at = 0;   // the call at which the part turns ready (0: never)
    int expire_at = 0;  // the call that finds the time up (0: never)
    bool rearmed_each_round = true;
};
PollPart* poll_part = nullptr;
constexpr std::uint32_t kRearmOff = 0x40;
constexpr std::uint32_t kRearm = 0x09000010;
bool part_expiry(std::uint32_t, std::uint32_t, std::uint32_t) {
    PollPart& p = *poll_part;
    if (++p.calls > 1 && plat::read32(p.w, kRearmOff) != kRearm) p.rearmed_each_round = false;
    plat::write32(p.w, kRearmOff, 0);
    if (p.calls == p.ready_at) plat::write8(p.w, 0, 0x80);
    return p.calls == p.expire_at;
}

TEST_F(FakeMem, TheStatusPollIsTheLoopOfReadsExpiryAndStores) {
    struct Case {
        const char* name;
        std::uint8_t status;  // as the first read finds it; bit 0 is the busy bit
        int ready_at, expire_at;
        bool idle;
        int calls;
    };
    const Case cases[] = {
        {"idle at the first read, other bits set", 0xFE, 0, 0, true, 0},
        {"ready in the third round", 0x81, 3, 0, true, 3},
        {"time up in the second round", 0x01, 0, 2, false, 2},
        {"time up as the part turns ready", 0x01, 2, 2, false, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PollPart part;
        part.w = plat::map_physical(pg_, pg_);
        ASSERT_TRUE(part.w.valid());
        part.ready_at = c.ready_at;
        part.expire_at = c.expire_at;
        poll_part = &part;
        plat::write8(part.w, 0, c.status);
        plat::write32(part.w, kRearmOff, 0);
        plat::StatusPoll p;
        p.reg = part.w;
        p.rearm_off = kRearmOff;
        p.rearm = kRearm;
        p.status = part.w;
        p.busy = 0x01;
        p.expired = part_expiry;
        EXPECT_EQ(plat::poll_status(p), c.idle);
        EXPECT_EQ(part.calls, c.calls);
        EXPECT_TRUE(part.rearmed_each_round);
        // A round that found the time up stores nothing after it.
        EXPECT_EQ(plat::read32(part.w, kRearmOff), c.idle && c.calls != 0 ? kRearm : 0u);
        EXPECT_TRUE(plat::unmap_physical(part.w));
        poll_part = nullptr;
    }
}

// The read-back poll's part: the byte turns up when the expiry is asked for the ready_at-th
// time, the time is up at the expire_at-th (0: never).
struct ReadbackPart {
    plat::Window w;
    int ready_at = 0, expire_at = 0, calls = 0;
};
ReadbackPart* readback_part = nullptr;
bool readback_expiry(std::uint32_t, std::uint32_t, std::uint32_t) {
    ReadbackPart& p = *readback_part;
    if (++p.calls == p.ready_at) plat::write8(p.w, 0x10, 0x5A);
    return p.calls == p.expire_at;
}

TEST_F(FakeMem, TheReadbackPollIsTheLoopOfReadsAndExpiry) {
    struct Case {
        const char* name;
        std::uint8_t first;  // what the first read finds
        int ready_at, expire_at;
        bool got;
        int calls;
    };
    const Case cases[] = {
        {"there at the first read", 0x5A, 0, 0, true, 0},
        {"there in the third round", 0xA5, 3, 0, true, 3},
        {"time up in the second round", 0xA5, 0, 2, false, 2},
        {"time up as the byte turns up", 0xA5, 2, 2, false, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReadbackPart part;
        part.w = plat::map_physical(pg_, pg_);
        ASSERT_TRUE(part.w.valid());
        part.ready_at = c.ready_at;
        part.expire_at = c.expire_at;
        readback_part = &part;
        plat::write8(part.w, 0x10, c.first);
        plat::ReadbackPoll p;
        p.w = part.w;
        p.off = 0x10;
        p.want = 0x5A;
        p.expired = readback_expiry;
        EXPECT_EQ(plat::poll_readback(p), c.got);
        EXPECT_EQ(part.calls, c.calls);
        EXPECT_TRUE(plat::unmap_physical(part.w));
        readback_part = nullptr;
    }
}

TEST_F(FakeMem, RefusedPagesReadAllOnesAndDropWritesWithOneNote) {
    // Window over pages 2, 3, 4; page 3 is guarded.
    refuse_page(3);
    const std::uint32_t phys = 2 * pg_;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const plat::Window w = plat::map_physical(phys, 3 * pg_);
    const std::uint32_t mid = pg_;  // window offset of the refused page
    const std::uint32_t before_mid = plat::read32(w, mid - 2);
    const std::uint32_t after_mid = plat::read32(w, 2 * pg_ - 2);
    const std::uint8_t in_mid = plat::read8(w, mid + 5);
    const std::uint32_t in_mid32 = plat::read32(w, mid + 8);
    plat::write32(w, mid - 2, 0);      // half on the refused page
    plat::write8(w, mid + 5, 0);       // wholly on it
    plat::write32(w, 2 * pg_ + 4, 0);  // past it
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(w.valid());
    EXPECT_EQ(out, "");
    EXPECT_EQ(count_lines(err), 1) << err;
    EXPECT_NE(err.find("1 of 3"), std::string::npos) << err;

    EXPECT_EQ(plat::read32(w, 0), expect32(phys));
    EXPECT_EQ(before_mid, (expect32(phys + mid - 2) & 0xFFFF) | 0xFFFF0000u);
    EXPECT_EQ(after_mid, (expect32(phys + 2 * pg_ - 2) & 0xFFFF0000u) | 0xFFFF);
    EXPECT_EQ(in_mid, 0xFF);
    EXPECT_EQ(in_mid32, 0xFFFFFFFFu);
    EXPECT_EQ(at(phys + mid - 2), 0);
    EXPECT_EQ(at(phys + mid - 1), 0);
    EXPECT_EQ(at(phys + mid), pattern(phys + mid));
    EXPECT_EQ(at(phys + mid + 5), pattern(phys + mid + 5));
    EXPECT_EQ(at(phys + 2 * pg_ + 4), 0);
    EXPECT_TRUE(plat::unmap_physical(w));
}

TEST_F(FakeMem, WindowOfOnlyRefusedPagesIsRefusedNamingTheLikelyCauses) {
    plat::host::set_page_refusal([](std::uint64_t) { return true; });
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const plat::Window w = plat::map_physical(pg_, 2 * pg_);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_FALSE(w.valid());
    EXPECT_EQ(count_lines(err), 1) << err;
    EXPECT_NE(err.find("iomem=relaxed"), std::string::npos) << err;
    EXPECT_NE(err.find("driver"), std::string::npos) << err;
}

// Windows over what the display adapters decode and past it: the kernel's ranges, a BAR moved
// in configuration space (the ROM to a new address), a BAR smaller than a page, another class of
// function, low memory and an address near 4 GiB that a failed read gives. Only the decoded bytes
// are read and written; the rest read all ones and drop writes, with one note per window.
TEST(DecodedWindows, OnlyWhatTheDisplayAdaptersDecodeIsReached) {
    const std::uint64_t pg = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
    fake::Machine m;
    fake::Header vga;
    vga.bar[0] = static_cast<std::uint32_t>(16 * pg);
    vga.bar[2] = static_cast<std::uint32_t>(8 * pg);
    vga.rom = static_cast<std::uint32_t>(32 * pg) | 1;  // moved where the kernel never put it
    m.add("0000:01:00.0", vga,
          {{16 * pg, 8 * pg, fake::kMem},
           {},
           {8 * pg, 0x100, fake::kMem},
           {},
           {},
           {},
           {0, 2 * pg, fake::kMem}});
    fake::Header nic;
    nic.class_code = 0x020000;
    nic.bar[0] = static_cast<std::uint32_t>(40 * pg);
    m.add("0000:02:00.0", nic, {{40 * pg, pg, fake::kMem}});
    m.memory(64 * pg);

    struct Case {
        const char* what;
        std::uint64_t phys, len;
        std::uint64_t reach;  // bytes of the window from its start that are decoded
    } cases[] = {
        {"inside a BAR", 16 * pg + 0x10, 2 * pg, 2 * pg},
        {"past the end of a BAR", 22 * pg, 4 * pg, 2 * pg},
        {"the moved ROM BAR", 32 * pg, 2 * pg, 2 * pg},
        {"a BAR of 256 bytes", 8 * pg, pg, 0x100},
        {"low memory, where an unassigned BAR points", 0, 2 * pg, 0},
        {"another class of function", 40 * pg, pg, 0},
        {"near 4 GiB, where a failed read points", 0xFFFFFFF0u, 0x20000, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string before = m.memory_bytes();
        testing::internal::CaptureStderr();
        const plat::Window w = plat::map_physical(static_cast<std::uint32_t>(c.phys),
                                                  static_cast<std::uint32_t>(c.len));
        ASSERT_TRUE(w.valid());
        std::vector<std::uint64_t> offs = {0, 0xFF, 0x100, pg - 1, pg, c.len - 1};
        for (std::uint64_t off : offs) {
            if (off >= c.len) continue;
            const auto o = static_cast<std::uint32_t>(off);
            const std::uint8_t want = off < c.reach ? fake::Machine::pattern(c.phys + off) : 0xFF;
            EXPECT_EQ(plat::read8(w, o), want) << "offset " << off;
            plat::write8(w, o, static_cast<std::uint8_t>(~fake::Machine::pattern(c.phys + off)));
        }
        EXPECT_TRUE(plat::unmap_physical(w));
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(count_lines(err), c.reach == c.len ? 0 : 1) << err;

        std::string want = before;
        for (std::uint64_t off : offs)
            if (off < c.reach)
                want[c.phys + off] = static_cast<char>(~fake::Machine::pattern(c.phys + off));
        EXPECT_EQ(m.memory_bytes() == want, true) << "physical memory outside the decoded bytes";
    }
}

}  // namespace

// A kernel driver bound to a display adapter is said once, before the adapter's first
// configuration access, with the way to unbind it; functions of other classes, and adapters no
// driver holds, give nothing to say.
TEST(KernelDrivers, ABoundDisplayDriverIsSaidOncePerAdapter) {
    struct Case {
        const char* what;
        std::uint32_t class_code;
        const char* driver;  // nullptr: none bound
        bool said;
    } cases[] = {
        {"VGA controller bound to radeonfb", 0x030000, "radeonfb", true},
        {"3D controller bound to nouveau", 0x030200, "nouveau", true},
        {"VGA controller without a driver", 0x030000, nullptr, false},
        {"network controller bound to e1000e", 0x020000, "e1000e", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fake::Machine m;
        fake::Header h;
        h.class_code = c.class_code;
        m.add("0000:01:00.0", h, {});
        if (c.driver != nullptr) m.bind("0000:01:00.0", c.driver);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        std::uint16_t vendor = 0;
        EXPECT_EQ(plat::pcibios_read16(1, 0, 0x00, &vendor), plat::kPciSuccessful);
        EXPECT_EQ(plat::pcibios_write16(1, 0, 0x04, 0x0003), plat::kPciSuccessful);
        plat::out32(0xCF8, 0x80010000u);
        EXPECT_EQ(plat::in32(0xCFC), 0x51591002u);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        std::string want;
        if (c.said) {
            const std::string d = c.driver;
            want = "hvburn: display adapter 0000:01:00.0 is driven by the kernel driver " + d +
                   ": it may reprogram the adapter and hold its memory regions, and a kernel "
                   "built with CONFIG_IO_STRICT_DEVMEM refuses mappings of them; unbind it (echo "
                   "0000:01:00.0 > /sys/bus/pci/drivers/" +
                   d + "/unbind) or boot with iomem=relaxed\n";
        }
        EXPECT_EQ(err, want);
    }
}

// Mappings the kernel refuses inside an adapter's apertures, with the kernel's map of physical
// memory saying who holds them: a driver's claim names the driver and how to unbind it, a claim
// with no driver bound (a firmware frame buffer) names the claim, and a refusal no claim explains
// keeps the list of likely causes.
TEST(KernelDrivers, ARefusedMappingNamesTheDriverThatHoldsTheRegion) {
    const std::uint64_t pg = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
    auto range = [](std::uint64_t lo, std::uint64_t size) {
        char b[40];
        std::snprintf(b, sizeof b, "%08llx-%08llx : ", static_cast<unsigned long long>(lo),
                      static_cast<unsigned long long>(lo + size - 1));
        return std::string(b);
    };
    // The frame buffer at pages 16-23, the registers at page 8.
    const std::string pci_bus = range(0, 64 * pg) + "PCI Bus 0000:00\n";
    const std::string fb = "  " + range(16 * pg, 8 * pg) + "0000:01:00.0\n";
    const std::string regs = "  " + range(8 * pg, pg) + "0000:01:00.0\n";
    struct Case {
        const char* what;
        std::string iomem;
        bool bound;
        std::uint64_t phys, len;
        std::uint64_t refused_page;  // 0: every page
        std::vector<std::string> said;
    } cases[] = {
        {"registers held by the bound driver",
         pci_bus + regs + "    " + range(8 * pg, pg) + "radeonfb mmio\n" + fb,
         true,
         8 * pg,
         pg,
         0,
         {"cannot map physical memory",
          ": the kernel driver radeonfb holds the region (\"radeonfb mmio\" of 0000:01:00.0 in "
          "/proc/iomem); unbind it (echo 0000:01:00.0 > /sys/bus/pci/drivers/radeonfb/unbind) or "
          "boot with iomem=relaxed (Operation not permitted)\n"}},
        {"one page of the frame buffer held by the bound driver",
         pci_bus + regs + fb + "    " + range(16 * pg, 8 * pg) + "radeonfb framebuffer\n",
         true,
         16 * pg,
         2 * pg,
         17,
         {"the kernel refused 1 of 2 pages (Operation not permitted): the kernel driver radeonfb "
          "holds the region (\"radeonfb framebuffer\" of 0000:01:00.0 in /proc/iomem); unbind it",
          "; they read as all ones and drop writes\n"}},
        {"frame buffer held by a firmware frame buffer, no driver bound",
         pci_bus + regs + fb + "    " + range(16 * pg, 8 * pg) + "efifb\n",
         false,
         16 * pg,
         2 * pg,
         0,
         {"cannot map physical memory",
          ": \"efifb\" of 0000:01:00.0 holds the region in "
          "/proc/iomem, though no driver is bound to the adapter; "
          "boot with iomem=relaxed"}},
        {"no claim inside the adapter's resource",
         range(8 * pg, pg) + "Reserved\n" + pci_bus + regs + fb,
         true,
         8 * pg,
         pg,
         0,
         {"cannot map physical memory",
          "not root, a driver holds the region, or the kernel needs "
          "iomem=relaxed"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fake::Machine m;
        fake::Header vga;
        vga.bar[0] = static_cast<std::uint32_t>(16 * pg);
        vga.bar[2] = static_cast<std::uint32_t>(8 * pg);
        m.add("0000:01:00.0", vga, {{16 * pg, 8 * pg, fake::kMem}, {}, {8 * pg, pg, fake::kMem}});
        if (c.bound) m.bind("0000:01:00.0", "radeonfb");
        m.iomem(c.iomem);
        m.memory(64 * pg);
        const std::uint64_t only = c.refused_page * pg;
        plat::host::set_page_refusal(
            [only](std::uint64_t phys) { return only == 0 || phys == only; });
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const plat::Window w = plat::map_physical(static_cast<std::uint32_t>(c.phys),
                                                  static_cast<std::uint32_t>(c.len));
        const std::string err = testing::internal::GetCapturedStderr();
        plat::host::set_page_refusal(nullptr);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(w.valid(), c.refused_page != 0);
        if (w.valid()) {
            EXPECT_TRUE(plat::unmap_physical(w));
        }
        // The refusal is the last line; the bound driver's own line may come before it.
        const std::string last = err.substr(err.rfind('\n', err.size() - 2) + 1);
        std::size_t at = 0;
        for (const std::string& s : c.said) {
            at = last.find(s, at);
            EXPECT_NE(at, std::string::npos) << "'" << s << "' missing from " << err;
        }
        EXPECT_EQ(count_lines(err), c.bound ? 2 : 1) << err;
    }
}
