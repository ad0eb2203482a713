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

// "Physical memory" of 8 pages; byte at address a holds pattern(a).
class FakeMem : public ::testing::Test {
  protected:
    static constexpr std::size_t kPages = 8;
    static std::uint8_t pattern(std::uint64_t a) {
        return static_cast<std::uint8_t>(a * 7 + (a >> 8));
    }

    void SetUp() override {
        pg_ = static_cast<std::uint32_t>(sysconf(_SC_PAGESIZE));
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

    EXPECT_TRUE(plat::unmap_physical(w));
    EXPECT_FALSE(plat::unmap_physical(w));
    EXPECT_EQ(plat::read8(w, 0), 0xFF);  // a released window reaches nothing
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

}  // namespace
