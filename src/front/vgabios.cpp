// Vendor detection. The scan reads configuration space through mechanism #1 itself and counts
// display controllers on an AGP or PCI Express link; the last one found decides the vendor.
#include "front/vgabios.h"

#include <array>

#include "hw/flags.h"
#include "platform/platform.h"

std::int32_t ID = 0;

namespace {

// NVIDIA devices whose host clock register must be overridden while the engine works on them.
struct IdRange {
    std::uint16_t first, last;
};
constexpr IdRange kOverrideBlocks[] = {
    {0x00F0, 0x00F7}, {0x02E0, 0x02E7}, {0x00C0, 0x00CF}, {0x0120, 0x012F},
    {0x0140, 0x014F}, {0x0160, 0x016F}, {0x01D0, 0x01DF}, {0x0090, 0x009E},
    {0x0109, 0x0109}, {0x0130, 0x013F}, {0x0240, 0x024F}, {0x0190, 0x019F},
};

constexpr std::size_t override_devices() {
    std::size_t n = 0;
    for (const auto& b : kOverrideBlocks) n += b.last - b.first + 1u;
    return n;
}

// The devices and the end mark.
constexpr std::array<std::int32_t, override_devices() + 1> make_override_table() {
    std::array<std::int32_t, override_devices() + 1> t{};
    std::size_t n = 0;
    for (const auto& b : kOverrideBlocks)
        for (unsigned id = b.first; id <= b.last; ++id)
            t[n++] = static_cast<std::int32_t>((id << 16) | 0x10DEu);
    t[n] = -1;
    return t;
}

// The list is documented with 160 devices: an edit that changes a block's bounds stops the build.
static_assert(override_devices() == 160);

constexpr auto kOverrideTable = make_override_table();

constexpr std::uint16_t kConfigAddress = 0xCF8;
constexpr std::uint16_t kConfigData = 0xCFC;

std::uint8_t cfg_byte(std::uint32_t dev, unsigned reg) {
    plat::out32(kConfigAddress, dev | (reg & 0xFF));
    return plat::in8(static_cast<std::uint16_t>(kConfigData + (reg & 3)));
}

// A capability list has room for at most 48 entries in a 256-byte header; a longer walk has
// looped back on itself.
constexpr int kMaxCapabilities = 48;

bool on_agp_or_pcie(std::uint32_t dev) {
    unsigned p = cfg_byte(dev, 0x34);
    for (int step = 0; p != 0 && step < kMaxCapabilities; ++step) {
        std::uint8_t cap = cfg_byte(dev, p);
        if (cap == 0x02 || cap == 0x10) return true;
        p = cfg_byte(dev, (p + 1) & 0xFF);
    }
    return false;
}

}  // namespace

const std::span<const std::int32_t> host_clk_override = kOverrideTable;

int CheckVGABIOS() {
    int count = 0;
    std::uint32_t found = 0;
    bool remembered = false;
    for (std::uint32_t dev = 0x80000000u; dev < 0x801F0000u; dev += 0x800) {
        if (cfg_byte(dev, 0x0B) != 0x03) continue;
        if (!on_agp_or_pcie(dev)) continue;
        ++count;
        if (count >= 2) DualVGA = 1;
        found = dev;
        remembered = true;
    }
    if (!remembered) return 9;

    plat::out32(kConfigAddress, found);
    std::uint16_t vendor = plat::in16(kConfigData);
    switch (vendor) {
        case 0x1002:
            return 0;
        case 0x10DE:
            plat::out32(kConfigAddress, found);
            ID = static_cast<std::int32_t>(plat::in32(kConfigData));
            host_clk_override_flag = 0;
            for (int i = 0; host_clk_override[i] != -1; ++i) {
                if (host_clk_override[i] == ID) {
                    host_clk_override_flag = 1;
                    break;
                }
            }
            return 1;
        case 0x104A:
            return 2;
        case 0x1039:
            return 3;
        default:
            return 9;
    }
}
