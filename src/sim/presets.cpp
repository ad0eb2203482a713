#include "sim/presets.h"

#include <array>
#include <fstream>
#include <system_error>

namespace sim {
namespace {

// Every machine has the host bridge at 00:00.0, as a real PC does: a program that forgets to
// check for an empty adapter table ends up talking to it.
#define HOST_BRIDGE                                  \
    "[[device]]\n"                                   \
    "type = \"pci\"                 # host bridge\n" \
    "bus = 0\n"                                      \
    "device = 0\n"                                   \
    "vendor_id = 0x8086\n"                           \
    "device_id = 0x2560\n"                           \
    "class = 0x060000\n"                             \
    "link = \"pci\"\n"

constexpr std::array kPresets{
    Preset{"ati", "one ATI AGP board (5159h) with a parallel SST 39SF010A, direct wiring",
           "# hvburn-sim machine: one ATI AGP board with a parallel flash part\n" HOST_BRIDGE
           "\n[[device]]\n"
           "type = \"ati\"\n"
           "bus = 1\n"
           "device = 0\n"
           "device_id = 0x5159\n"
           "link = \"agp\"\n"
           "command = 0x0003\n"
           "strap = 4                     # parallel ROM\n"
           "private_id = 0\n"
           "bars = { fb = 0xd0000000, io = 0xc000, regs = 0xfe000000, rom = 0x0 }\n"
           "[device.flash]\n"
           "part = \"sst39sf010\"\n"
           "image = \"{stem}-ati0.rom\"\n"
           "wiring = \"direct\"\n"},
    Preset{"ati-serial", "one ATI PCI Express board (5B60h) with a serial ST M25P05",
           "# hvburn-sim machine: one ATI PCI Express board with a serial flash part\n" HOST_BRIDGE
           "\n[[device]]\n"
           "type = \"ati\"\n"
           "bus = 1\n"
           "device = 0\n"
           "device_id = 0x5B60\n"
           "link = \"pcie\"\n"
           "command = 0x0003\n"
           "strap = 1                     # serial ROM\n"
           "private_id = 0\n"
           "bars = { fb = 0xd0000000, io = 0xc000, regs = 0xfe000000, rom = 0x0 }\n"
           "[device.flash]\n"
           "part = \"m25p05\"\n"
           "image = \"{stem}-ati0.rom\"\n"},
    Preset{"nv", "one NV PCI Express board (0141h) with a serial SST 25VF512",
           "# hvburn-sim machine: one NV PCI Express board with a serial EEPROM\n" HOST_BRIDGE
           "\n[[device]]\n"
           "type = \"nv\"\n"
           "bus = 2\n"
           "device = 0\n"
           "device_id = 0x0141\n"
           "link = \"pcie\"\n"
           "command = 0x0003\n"
           "bars = { regs = 0xf0000000 }\n"
           "[device.eeprom]\n"
           "part = \"sst25vf512\"\n"
           "image = \"{stem}-nv0.rom\"\n"},
    Preset{"ati-nv", "an ATI PCI Express board on bus 1 and an NV PCI Express board on bus 2",
           "# hvburn-sim machine: an ATI and an NV PCI Express board\n" HOST_BRIDGE "\n[[device]]\n"
           "type = \"ati\"\n"
           "bus = 1\n"
           "device = 0\n"
           "device_id = 0x5B60\n"
           "link = \"pcie\"\n"
           "command = 0x0003\n"
           "strap = 1\n"
           "bars = { fb = 0xd0000000, io = 0xc000, regs = 0xfe000000, rom = 0x0 }\n"
           "[device.flash]\n"
           "part = \"m25p05\"\n"
           "image = \"{stem}-ati0.rom\"\n"
           "\n[[device]]\n"
           "type = \"nv\"\n"
           "bus = 2\n"
           "device = 0\n"
           "device_id = 0x0141\n"
           "link = \"pcie\"\n"
           "command = 0x0003\n"
           "bars = { regs = 0xf0000000 }\n"
           "[device.eeprom]\n"
           "part = \"sst25vf512\"\n"
           "image = \"{stem}-nv0.rom\"\n"},
    Preset{"dual-ati", "two ATI PCI Express boards (5B60h, serial M25P05) on buses 1 and 2",
           "# hvburn-sim machine: two ATI PCI Express boards; the one on bus 1 is the boot "
           "display\n" HOST_BRIDGE "\n[[device]]\n"
           "type = \"ati\"\n"
           "bus = 1\n"
           "device = 0\n"
           "device_id = 0x5B60\n"
           "link = \"pcie\"\n"
           "command = 0x0003\n"
           "strap = 1\n"
           "bars = { fb = 0xd0000000, io = 0xc000, regs = 0xfe000000, rom = 0x0 }\n"
           "[device.flash]\n"
           "part = \"m25p05\"\n"
           "image = \"{stem}-ati0.rom\"\n"
           "\n[[device]]\n"
           "type = \"ati\"\n"
           "bus = 2\n"
           "device = 0\n"
           "device_id = 0x5B60\n"
           "link = \"pcie\"\n"
           "command = 0x0002\n"
           "strap = 1\n"
           "bars = { fb = 0xc0000000, io = 0xc100, regs = 0xfe010000, rom = 0x0 }\n"
           "[device.flash]\n"
           "part = \"m25p05\"\n"
           "image = \"{stem}-ati1.rom\"\n"},
    Preset{"onboard-pci", "an on-board PCI display function only, with no AGP or PCIe capability",
           "# hvburn-sim machine: on-board PCI graphics and no add-in board\n" HOST_BRIDGE
           "\n[[device]]\n"
           "type = \"pci\"\n"
           "bus = 0\n"
           "device = 2\n"
           "vendor_id = 0x8086\n"
           "device_id = 0x2562\n"
           "class = 0x030000\n"
           "link = \"pci\"\n"
           "capabilities = [0x01]         # power management only\n"
           "command = 0x0003\n"
           "bars = { mem = 0xe8000000 }\n"},
};

#undef HOST_BRIDGE

}  // namespace

std::span<const Preset> all_presets() {
    return kPresets;
}

const Preset* find_preset(std::string_view name) {
    for (const Preset& p : kPresets)
        if (p.name == name) return &p;
    return nullptr;
}

std::string preset_text(const Preset& p, const std::filesystem::path& machine_path) {
    std::string text(p.text);
    const std::string stem = machine_path.stem().string();
    for (std::size_t at = text.find("{stem}"); at != std::string::npos;
         at = text.find("{stem}", at + stem.size()))
        text.replace(at, 6, stem);
    return text;
}

bool write_preset(const Preset& p, const std::filesystem::path& machine_path, std::string* error) {
    std::string text = preset_text(p, machine_path);
    {
        std::ofstream out(machine_path, std::ios::binary | std::ios::trunc);
        out << text;
        if (!out) {
            *error = machine_path.string() + ": cannot write the machine file";
            return false;
        }
    }
    // A ready-made machine comes with fresh flash: the images it names start over.
    std::filesystem::path dir = machine_path.parent_path();
    if (dir.empty()) dir = ".";
    for (std::size_t at = text.find("image = \""); at != std::string::npos;
         at = text.find("image = \"", at + 1)) {
        std::size_t b = at + 9;
        std::size_t e = text.find('"', b);
        std::error_code ec;
        std::filesystem::remove(dir / text.substr(b, e - b), ec);
    }
    return true;
}

}  // namespace sim
