// Who holds a physical range, from the kernel's map of physical memory (/proc/iomem).
//
// The map is a tree, two spaces of indent per level: a PCI function's resource appears named by
// the function ("0000:00:02.0"), and what a driver claims inside it is nested under it with the
// name the driver gave ("radeonfb mmio"). A kernel built with CONFIG_IO_STRICT_DEVMEM refuses to
// map exactly those claims, so when a mapping is refused the claim names the driver to unbind.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/linux/host.h"

namespace plat::host {
namespace {

std::string iomem_path = "/proc/iomem";

// A large server's map is some tens of kilobytes; anything past this bound is not read.
constexpr std::size_t kMaxMap = 1 << 20;

std::string read_map() {
    std::string text;
    const int f = open(iomem_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (f < 0) return text;
    char buf[4096];
    while (text.size() < kMaxMap) {
        const ssize_t got = read(f, buf, sizeof buf);
        if (got <= 0) break;
        text.append(buf, static_cast<std::size_t>(got));
    }
    close(f);
    return text;
}

bool parse_function(const std::string& name, std::uint16_t* bdf) {
    unsigned dom = 0, bus = 0, dev = 0, fn = 0;
    int used = 0;
    if (std::sscanf(name.c_str(), "%4x:%2x:%2x.%1x%n", &dom, &bus, &dev, &fn, &used) != 4 ||
        static_cast<std::size_t>(used) != name.size() || dom != 0 || bus > 0xFF || dev > 0x1F ||
        fn > 7)
        return false;
    *bdf = static_cast<std::uint16_t>(bus << 8 | dev << 3 | fn);
    return true;
}

}  // namespace

RegionHolder region_holder(std::uint64_t first, std::uint64_t last) {
    RegionHolder h;
    const std::string text = read_map();
    // The names of the entries enclosing the current line, one per level of indent.
    std::vector<std::string> path;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        const std::size_t indent = line.find_first_not_of(' ');
        unsigned long long lo = 0, hi = 0;
        int used = 0;
        if (indent == std::string::npos ||
            std::sscanf(line.c_str() + indent, "%llx-%llx : %n", &lo, &hi, &used) != 2 || used == 0)
            continue;
        const std::size_t depth = indent / 2;
        path.resize(depth);
        path.push_back(line.substr(indent + static_cast<std::size_t>(used)));
        if (lo > last || hi < first || depth == 0) continue;
        std::uint16_t bdf = 0;
        if (parse_function(path.back(), &bdf) || !parse_function(path[depth - 1], &bdf)) continue;
        h.found = true;
        // Only plain characters reach the terminal.
        for (char c : path.back()) h.owner += c >= 0x20 && c < 0x7F ? c : '?';
        h.bdf = bdf;
        h.driver = bound_driver(bdf);
        return h;
    }
    return h;
}

void set_iomem_path(const std::string& path) {
    iomem_path = path;
}

}  // namespace plat::host
