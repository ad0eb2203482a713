// A made-up machine for the Linux backend: a sysfs devices directory whose functions have a
// `config` file and a `resource` file as the kernel shows them (and a `driver` link where one is
// bound), the kernel's map of physical memory, and a plain file standing for physical memory, its
// offset being the physical address.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "platform/linux/host.h"

namespace fake {

namespace fs = std::filesystem;

// The whole of the file at `p` (empty when it cannot be read).
inline std::string slurp(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

constexpr std::uint64_t kMem = 0x200;  // IORESOURCE_MEM
constexpr std::uint64_t kIo = 0x100;   // IORESOURCE_IO

// One line of a `resource` file: [start, start + size) with the kernel's flags; size 0 writes the
// all-zero line of a resource the function does not have.
struct Resource {
    std::uint64_t start = 0;
    std::uint64_t size = 0;
    std::uint64_t flags = 0;
};

// A configuration header: IDs, class, command and the BARs, everything else 0.
struct Header {
    std::uint16_t vendor = 0x1002, device = 0x5159;
    std::uint32_t class_code = 0x030000;
    std::uint16_t command = 0x0003;
    std::uint32_t bar[6] = {};
    std::uint32_t rom = 0;
    std::uint16_t subsystem_vendor = 0;
    std::size_t length = 256;  // shorter: the kernel cuts reads past it, so they fail

    std::string bytes() const {
        std::string b(256, '\0');
        auto put = [&b](std::size_t at, std::uint32_t v, int n) {
            for (int i = 0; i < n; ++i) b[at + i] = static_cast<char>(v >> (8 * i));
        };
        put(0x00, vendor, 2);
        put(0x02, device, 2);
        put(0x04, command, 2);
        put(0x09, class_code, 3);
        for (int i = 0; i < 6; ++i) put(0x10 + 4 * i, bar[i], 4);
        put(0x2C, subsystem_vendor, 2);
        put(0x30, rom, 4);
        return b.substr(0, length);
    }
};

class Machine {
  public:
    Machine() {
        char tmpl[] = "/tmp/hvfake-XXXXXX";
        if (mkdtemp(tmpl) != nullptr) dir_ = tmpl;
        plat::host::set_sysfs_devices_dir((dir_ / "devices").string());
        plat::host::set_iomem_path((dir_ / "iomem").string());
    }
    ~Machine() {
        plat::host::set_sysfs_devices_dir("/sys/bus/pci/devices");
        plat::host::set_mem_device("/dev/mem");
        plat::host::set_iomem_path("/proc/iomem");
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    // A function named like "0000:01:00.0"; resources in the kernel's order (BAR 0-5, ROM).
    void add(const std::string& name, const Header& h, const std::vector<Resource>& res) {
        const fs::path d = dir_ / "devices" / name;
        fs::create_directories(d);
        std::ofstream(d / "config", std::ios::binary) << h.bytes();
        std::ofstream r(d / "resource");
        for (std::size_t i = 0; i < 7 || i < res.size(); ++i) {
            const Resource x = i < res.size() ? res[i] : Resource{};
            char line[80];
            std::snprintf(line, sizeof line, "0x%016llx 0x%016llx 0x%016llx\n",
                          static_cast<unsigned long long>(x.start),
                          static_cast<unsigned long long>(x.size ? x.start + x.size - 1 : 0),
                          static_cast<unsigned long long>(x.flags));
            r << line;
        }
        // Fresh descriptors, so that the backend reads the files as written now.
        plat::host::set_sysfs_devices_dir((dir_ / "devices").string());
    }
    // Binds a kernel driver to a function added before: its `driver` link, as the kernel makes it.
    void bind(const std::string& name, const std::string& driver) {
        fs::create_symlink("../../../bus/pci/drivers/" + driver,
                           dir_ / "devices" / name / "driver");
        plat::host::set_sysfs_devices_dir((dir_ / "devices").string());
    }
    // The kernel's map of physical memory (/proc/iomem), as text.
    void iomem(const std::string& text) { std::ofstream(dir_ / "iomem") << text; }
    std::string config(const std::string& name) const {
        return slurp(dir_ / "devices" / name / "config");
    }
    // Changes one byte of a function's configuration space in place, as the device itself would.
    void set_config_byte(const std::string& name, std::size_t reg, std::uint8_t v) {
        std::fstream f(dir_ / "devices" / name / "config",
                       std::ios::binary | std::ios::in | std::ios::out);
        f.seekp(static_cast<std::streamoff>(reg));
        f.put(static_cast<char>(v));
    }

    // Physical memory of `size` bytes, byte a holding pattern(a), as the backend's memory device.
    void memory(std::size_t size) {
        std::string b(size, '\0');
        char* cells = b.data();
        for (std::size_t a = 0; a < size; ++a) cells[a] = static_cast<char>(pattern(a));
        std::ofstream(mem_path(), std::ios::binary) << b;
        plat::host::set_mem_device(mem_path().string());
    }
    std::string memory_bytes() const { return slurp(mem_path()); }
    static std::uint8_t pattern(std::uint64_t a) {
        return static_cast<std::uint8_t>(a * 7 + (a >> 8));
    }
    // Writes bytes into physical memory before the run.
    void poke(std::size_t at, const std::string& bytes) {
        std::fstream f(mem_path(), std::ios::binary | std::ios::in | std::ios::out);
        f.seekp(static_cast<std::streamoff>(at));
        f << bytes;
        f.close();
        plat::host::set_mem_device(mem_path().string());
    }

  private:
    fs::path mem_path() const { return dir_ / "mem"; }
    fs::path dir_;
};

}  // namespace fake
