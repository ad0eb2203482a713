// Configuration space as the program sees it: the PCI BIOS services and mechanism #1 on ports
// CF8h/CFCh must give the same answers, all ones / failure for absent functions, and find devices
// in bus/device/function order.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "hw/pcilib.h"
#include "platform/linux/host.h"
#include "platform/platform.h"

namespace {

namespace fs = std::filesystem;

struct Function {
    std::uint8_t bus;
    std::uint8_t devfn;
};

// The functions the kernel shows in domain 0, read independently of the backend.
std::vector<Function> sysfs_functions() {
    std::vector<Function> v;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/sys/bus/pci/devices", ec)) {
        unsigned dom = 0, bus = 0, dev = 0, fn = 0;
        if (std::sscanf(e.path().filename().c_str(), "%x:%x:%x.%x", &dom, &bus, &dev, &fn) != 4)
            continue;
        if (dom != 0) continue;
        v.push_back({static_cast<std::uint8_t>(bus), static_cast<std::uint8_t>(dev << 3 | fn)});
    }
    return v;
}

std::uint32_t address(std::uint8_t bus, std::uint8_t devfn, std::uint8_t reg) {
    return 0x80000000u | static_cast<std::uint32_t>(bus) << 16 |
           static_cast<std::uint32_t>(devfn) << 8 | reg;
}

// A bus/device no machine populates: bus 30 is the last the vendor scan reaches, device 31.
constexpr std::uint8_t kNoBus = 30;
constexpr std::uint8_t kNoDevfn = 31 << 3;

// Reads on the real machine need the whole 256-byte header, which the kernel shows only to root.
class RealPci : public ::testing::Test {
  protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root (config space past 40h is root-only)";
        plat::host::set_sysfs_devices_dir("/sys/bus/pci/devices");
        fns_ = sysfs_functions();
        if (fns_.empty()) GTEST_SKIP() << "no PCI functions in sysfs";
    }
    std::vector<Function> fns_;
};

TEST_F(RealPci, Mechanism1AgreesWithPciBiosForEveryFunction) {
    for (const Function& f : fns_) {
        SCOPED_TRACE(testing::Message() << "bus " << int(f.bus) << " devfn " << int(f.devfn));
        std::uint16_t vendor = 0;
        std::uint8_t cls = 0, cap = 0;
        std::uint32_t id = 0;
        ASSERT_EQ(plat::pcibios_read16(f.bus, f.devfn, 0x00, &vendor), plat::kPciSuccessful);
        ASSERT_EQ(plat::pcibios_read8(f.bus, f.devfn, 0x0B, &cls), plat::kPciSuccessful);
        ASSERT_EQ(plat::pcibios_read8(f.bus, f.devfn, 0x34, &cap), plat::kPciSuccessful);
        ASSERT_EQ(plat::pcibios_read32(f.bus, f.devfn, 0x00, &id), plat::kPciSuccessful);
        EXPECT_EQ(id & 0xFFFF, vendor);

        // The accesses the vendor scan makes: the register goes into CF8h unmasked, the byte
        // comes from the lane CFCh + (register AND 3).
        plat::out32(0xCF8, address(f.bus, f.devfn, 0x0B));
        EXPECT_EQ(plat::in8(0xCFC + 3), cls);
        plat::out32(0xCF8, address(f.bus, f.devfn, 0x34));
        EXPECT_EQ(plat::in8(0xCFC), cap);
        plat::out32(0xCF8, address(f.bus, f.devfn, 0x00));
        EXPECT_EQ(plat::in16(0xCFC), vendor);
        EXPECT_EQ(plat::in16(0xCFC + 2), id >> 16);
        EXPECT_EQ(plat::in32(0xCFC), id);
        EXPECT_EQ(plat::in32(0xCF8), address(f.bus, f.devfn, 0x00));

        // With the enable bit clear no configuration cycle happens.
        plat::out32(0xCF8, address(f.bus, f.devfn, 0x00) & 0x7FFFFFFFu);
        EXPECT_EQ(plat::in32(0xCFC), 0xFFFFFFFFu);
    }
}

TEST_F(RealPci, AbsentFunctionReadsAllOnesAndFailsThePciBios) {
    plat::out32(0xCF8, address(kNoBus, kNoDevfn, 0x00));
    EXPECT_EQ(plat::in8(0xCFC), 0xFF);
    EXPECT_EQ(plat::in16(0xCFC), 0xFFFF);
    EXPECT_EQ(plat::in32(0xCFC), 0xFFFFFFFFu);
    plat::out32(0xCF8, address(kNoBus, kNoDevfn, 0x0B));
    EXPECT_EQ(plat::in8(0xCFC + 3), 0xFF);

    std::uint8_t b = 0x5A;
    std::uint16_t w = 0x5A5A;
    std::uint32_t d = 0x5A5A5A5A;
    EXPECT_NE(plat::pcibios_read8(kNoBus, kNoDevfn, 0x0B, &b), plat::kPciSuccessful);
    EXPECT_NE(plat::pcibios_read16(kNoBus, kNoDevfn, 0x00, &w), plat::kPciSuccessful);
    EXPECT_NE(plat::pcibios_read32(kNoBus, kNoDevfn, 0x00, &d), plat::kPciSuccessful);
    // Outputs stay as they were on failure.
    EXPECT_EQ(b, 0x5A);
    EXPECT_EQ(w, 0x5A5A);
    EXPECT_EQ(d, 0x5A5A5A5Au);
    EXPECT_NE(plat::pcibios_write8(kNoBus, kNoDevfn, 0x04, 0), plat::kPciSuccessful);
}

TEST_F(RealPci, FindDeviceFindsEachUniqueDeviceOnceAtItsAddress) {
    struct Ids {
        std::uint16_t vendor, device;
    };
    std::vector<Ids> ids;
    for (const Function& f : fns_) {
        std::uint32_t id = 0;
        ASSERT_EQ(plat::pcibios_read32(f.bus, f.devfn, 0, &id), plat::kPciSuccessful);
        ids.push_back({static_cast<std::uint16_t>(id), static_cast<std::uint16_t>(id >> 16)});
    }
    int checked = 0;
    for (std::size_t i = 0; i < fns_.size(); ++i) {
        const auto same = std::count_if(ids.begin(), ids.end(), [&](const Ids& o) {
            return o.vendor == ids[i].vendor && o.device == ids[i].device;
        });
        if (same != 1) continue;
        ++checked;
        std::uint16_t bdf = 0xBEEF;
        ASSERT_EQ(plat::pcibios_find_device(ids[i].device, ids[i].vendor, 0, &bdf),
                  plat::kPciSuccessful);
        EXPECT_EQ(bdf, fns_[i].bus << 8 | fns_[i].devfn);
        bdf = 0xBEEF;
        EXPECT_EQ(plat::pcibios_find_device(ids[i].device, ids[i].vendor, 1, &bdf),
                  plat::kPciDeviceNotFound);
        EXPECT_EQ(bdf, 0xBEEF);
    }
    if (checked == 0) GTEST_SKIP() << "no device with unique IDs";
}

// A made-up devices directory: several instances of one device in scrambled directory order, a
// function in another domain, and a function whose config file ends early (the kernel cuts reads
// short past what it exposes), here in the middle of a dword.
class FakePci : public ::testing::Test {
  protected:
    static constexpr std::uint16_t kVen = 0x1002, kDev = 0x5159;

    void SetUp() override {
        char tmpl[] = "/tmp/hvpci-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        add("0000:02:00.0", 256, kVen, kDev);
        add("0001:00:00.0", 256, kVen, kDev);  // another domain: never addressed
        add("0000:00:1f.3", 256, kVen, kDev);
        add("0000:01:00.1", 256, 0x8086, 0x2562);
        add("0000:01:00.0", 256, kVen, kDev);
        add("0000:03:00.0", 0x3E, 0x10DE, 0x0141);
        plat::host::set_sysfs_devices_dir(dir_.string());
    }
    void TearDown() override {
        plat::host::set_sysfs_devices_dir("/sys/bus/pci/devices");
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    void add(const std::string& name, std::size_t size, std::uint16_t ven, std::uint16_t dev) {
        fs::create_directories(dir_ / name);
        std::string bytes(size, '\0');
        for (std::size_t i = 4; i < size; ++i) bytes[i] = static_cast<char>(i);
        bytes[0] = static_cast<char>(ven);
        bytes[1] = static_cast<char>(ven >> 8);
        bytes[2] = static_cast<char>(dev);
        bytes[3] = static_cast<char>(dev >> 8);
        std::ofstream(dir_ / name / "config", std::ios::binary) << bytes;
    }
    std::string config(const std::string& name) {
        std::ifstream f(dir_ / name / "config", std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(f), {});
    }
    fs::path dir_;
};

TEST_F(FakePci, FindDeviceCountsInstancesInBusDeviceFunctionOrder) {
    struct Case {
        std::uint16_t vendor, device, index;
        int status;
        std::uint16_t bdf;
    } cases[] = {
        {kVen, kDev, 0, plat::kPciSuccessful, 0x00FB},  // 00:1f.3
        {kVen, kDev, 1, plat::kPciSuccessful, 0x0100},  // 01:00.0
        {kVen, kDev, 2, plat::kPciSuccessful, 0x0200},  // 02:00.0
        {kVen, kDev, 3, plat::kPciDeviceNotFound, 0xBEEF},
        {0x8086, 0x2562, 0, plat::kPciSuccessful, 0x0101},
        {0x8086, 0x5159, 0, plat::kPciDeviceNotFound, 0xBEEF},  // vendor and device must both match
        {0x10DE, 0x0141, 0, plat::kPciSuccessful, 0x0300},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << std::hex << c.vendor << ":" << c.device << " #" << c.index);
        std::uint16_t bdf = 0xBEEF;
        EXPECT_EQ(plat::pcibios_find_device(c.device, c.vendor, c.index, &bdf), c.status);
        EXPECT_EQ(bdf, c.bdf);
    }
}

TEST_F(FakePci, AccessesCutShortByTheKernelFail) {
    const std::uint8_t devfn = 0;
    std::uint16_t w = 0;
    std::uint32_t d = 0x12345678;
    EXPECT_EQ(plat::pcibios_read16(3, devfn, 0x3C, &w), plat::kPciSuccessful);
    EXPECT_EQ(w, 0x3D3C);
    // Half a dword is no value at all.
    EXPECT_EQ(plat::pcibios_read32(3, devfn, 0x3C, &d), plat::kPciBadRegister);
    EXPECT_EQ(d, 0x12345678u);
    EXPECT_EQ(plat::pcibios_read32(3, devfn, 0x40, &d), plat::kPciBadRegister);
    EXPECT_EQ(d, 0x12345678u);
    plat::out32(0xCF8, address(3, devfn, 0x3C));
    EXPECT_EQ(plat::in16(0xCFC), 0x3D3C);
    EXPECT_EQ(plat::in32(0xCFC), 0xFFFFFFFFu);
    EXPECT_EQ(plat::in16(0xCFE), 0xFFFF);
}

// A PCI Express function's config file goes on past 100h into extended space; the program's
// view ends with the 256-byte header, so nothing it does reaches past it.
TEST_F(FakePci, RegistersEndAt100hWhereTheFileGoesOn) {
    add("0000:04:00.0", 4096, 0x10DE, 0x0141);
    const std::string before = config("0000:04:00.0");
    std::uint32_t v = 0x5A5A;
    EXPECT_EQ(plat::host::config_read(4, 0, 0xFE, 2, &v), plat::kPciSuccessful);
    EXPECT_EQ(v, 0xFFFEu);
    v = 0x5A5A;
    EXPECT_EQ(plat::host::config_read(4, 0, 0xFF, 2, &v), plat::kPciBadRegister);
    EXPECT_EQ(plat::host::config_read(4, 0, 0xFD, 4, &v), plat::kPciBadRegister);
    EXPECT_EQ(v, 0x5A5Au);
    EXPECT_EQ(plat::host::config_write(4, 0, 0xFF, 2, 0x1234), plat::kPciBadRegister);
    EXPECT_EQ(plat::host::config_write(4, 0, 0xFE, 4, 0x12345678), plat::kPciBadRegister);
    EXPECT_EQ(config("0000:04:00.0"), before);
}

// Where the kernel lets the config file be opened for reading only, the function still reads
// as itself (not as an empty slot), and a write to it fails instead of passing for done.
TEST_F(FakePci, FileOpenedForReadingOnlyIsStillTheFunction) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to read as an unprivileged user";
    fs::permissions(dir_,
                    fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                        fs::perms::others_exec,
                    fs::perm_options::add);
    const std::string before = config("0000:01:00.0");
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (seteuid(65534) != 0) _exit(3);
        plat::host::set_sysfs_devices_dir(dir_.string());
        std::uint16_t w = 0;
        const bool read =
            plat::pcibios_read16(1, 0, 0x06, &w) == plat::kPciSuccessful && w == 0x0706;
        const bool refused = plat::pcibios_write16(1, 0, 0x04, 0x0307) == plat::kPciBadRegister;
        _exit(read && refused ? 0 : read ? 2 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: not read; 2: the write passed; 3: no other user";
    EXPECT_EQ(config("0000:01:00.0"), before);
}

// Where the kernel refuses a read (an absent function, a file cut short) the program's own reads
// give all ones, as an empty slot does: a failed read never passes for a register's value.
TEST_F(FakePci, FailedReadsOfTheProgramAreAllOnes) {
    EXPECT_EQ(PCI_rb(9, 0, 0x0B), 0xFF);
    EXPECT_EQ(PCI_rw(9, 0, 0x00), 0xFFFF);
    EXPECT_EQ(PCI_rd(9, 0, 0x10), 0xFFFFFFFFu);
    EXPECT_EQ(PCI_rd(3, 0, 0x3C), 0xFFFFFFFFu);
    EXPECT_EQ(PCI_rw(3, 0, 0x3C), 0x3D3C);
}

TEST_F(FakePci, UnalignedPciBiosRegistersAreRefused) {
    std::uint16_t w = 0x1111;
    std::uint32_t d = 0x2222;
    EXPECT_EQ(plat::pcibios_read16(1, 0, 0x05, &w), plat::kPciBadRegister);
    EXPECT_EQ(plat::pcibios_read32(1, 0, 0x3E, &d), plat::kPciBadRegister);
    EXPECT_EQ(plat::pcibios_write16(1, 0, 0x05, 0), plat::kPciBadRegister);
    EXPECT_EQ(w, 0x1111);
    EXPECT_EQ(d, 0x2222u);
    EXPECT_EQ(plat::pcibios_read16(1, 0, 0x06, &w), plat::kPciSuccessful);
    EXPECT_EQ(w, 0x0706);
}

TEST_F(FakePci, WritesLandOnTheAddressedRegisterOnly) {
    struct Case {
        const char* what;
        void (*write)();
        std::size_t at;
        std::string bytes;
    } cases[] = {
        {"pcibios byte", [] { plat::pcibios_write8(1, 0, 0x31, 0xA1); }, 0x31, "\xA1"},
        {"pcibios word", [] { plat::pcibios_write16(1, 0, 0x04, 0x0307); }, 0x04, "\x07\x03"},
        {"pcibios dword", [] { plat::pcibios_write32(1, 0, 0x30, 0xFEDC0001); }, 0x30,
         std::string("\x01\x00\xDC\xFE", 4)},
        {"mech1 byte lane 2",
         [] {
             plat::out32(0xCF8, address(1, 0, 0x30));
             plat::out8(0xCFE, 0x77);
         },
         0x32, "\x77"},
        {"mech1 word lane 2",
         [] {
             plat::out32(0xCF8, address(1, 0, 0x10));
             plat::out16(0xCFE, 0xBEEF);
         },
         0x12, "\xEF\xBE"},
        {"mech1 dword",
         [] {
             plat::out32(0xCF8, address(1, 0, 0x18));
             plat::out32(0xCFC, 0xA5A5A5A5);
         },
         0x18, "\xA5\xA5\xA5\xA5"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string want = config("0000:01:00.0");
        want.replace(c.at, c.bytes.size(), c.bytes);
        // Each case on fresh descriptors, so that the file is read back as the kernel would show
        // it.
        plat::host::set_sysfs_devices_dir(dir_.string());
        c.write();
        EXPECT_EQ(config("0000:01:00.0"), want);
    }
    // With the enable bit clear, or for an absent function, nothing is written anywhere.
    const std::string before = config("0000:01:00.0");
    plat::out32(0xCF8, address(1, 0, 0x18) & 0x7FFFFFFFu);
    plat::out32(0xCFC, 0);
    plat::out32(0xCF8, address(1, 2 << 3, 0x18));
    plat::out32(0xCFC, 0);
    EXPECT_EQ(config("0000:01:00.0"), before);
}

}  // namespace
