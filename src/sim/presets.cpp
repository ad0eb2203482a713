/*
 * Holds the ready-made machines as TOML text together with the functions that build the flash
 * images those machines name. A caller picks a Preset from all_presets or find_preset and hands it
 * to write_preset, which writes the machine file, removes the images its text names and builds new
 * ones beside it. Text and image tables share the placeholder {stem}, replaced by the machine
 * file's name without its extension, so the names in both have to agree. The tables are constant,
 * and an image is built only when write_preset calls its function.
 */
#include "sim/presets.h"

#include <array>

#include "imagebuild/image.h"
#include "imagebuild/nv.h"
#include "safefile/safefile.h"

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

// ---- demo BIOS images ----------------------------------------------------------------------

// A board maker's image: PCIR, maker tag with model, version and card number, a part-number
// text, a sign-on text and a correct checksum.
struct Demo {
    // The same ID as the device_id in the text of the preset that uses the image; the two are
    // separate literals, so change both together.
    std::uint16_t device_id;
    const char* model;
    // A further piece of model text, empty for most rows; demo_r200 gives \"-128M\" here.
    const char* model_more;
    std::uint8_t revision;
    char letter;
    std::uint8_t number;
    // A letter, or 0 as demo_r200 passes.
    char suffix;
    std::uint8_t card_no;
    const char* part_text;
    const char* sign_on;
    // Image length in units of 512 bytes: 0x40 is 32 KB and 0x60 is 48 KB.
    std::uint8_t length_blocks;
};

// Copies a row into the image builder's spec field by field, so the order of Demo's members is
// free to differ from the spec's. The spec's size is not set and keeps its default; demo_rv200
// needs another size and fills a spec of its own.
imagebuild::Bytes demo_image(const Demo& d) {
    imagebuild::AtiImageSpec s;
    s.device_id = d.device_id;
    s.length_blocks = d.length_blocks;
    s.sign_on = d.sign_on;
    s.part_text = d.part_text;
    s.maker.revision = d.revision;
    s.maker.model = d.model;
    s.maker.model_more = d.model_more;
    s.maker.version_letter = d.letter;
    s.maker.version_number = d.number;
    s.maker.version_suffix = d.suffix;
    s.maker.card_no = d.card_no;
    return imagebuild::ati_image(s);
}

std::vector<std::uint8_t> demo_rv100() {
    imagebuild::Bytes b = demo_image({0x5159, "HV7000", "", 22, 'F', 3, 'a', 1, "113-71591-103",
                                      "\r\nHALVORN HV7000 64MB DDR VGA BIOS", 0x40});
    // The board maker's OEM text, after the maker tag.
    imagebuild::put_cstr(b, 0x2C0, "HX-7000 DDR 64M AGP");
    // The text went in after ati_image had finished the image, so the checksum has to be made
    // again. The length, 0x40 * 512 = 32768 bytes, must stay equal to the row's length_blocks.
    imagebuild::fix_checksum(b, 0x40 * 512);
    return b;
}

// Serves the boards with device ID 5B60h: the one in ati-serial, the one in ati-nv and the first
// of dual-ati.
std::vector<std::uint8_t> demo_rv370() {
    return demo_image({0x5B60, "HV3700", "", 22, 'B', 1, 'b', 2, "113-37001-201",
                       "\r\nHALVORN HV3700 PCI-E VGA BIOS", 0x40});
}

// Shares the device ID with demo_rv370 but differs in model, version, card number, part text and
// sign-on, so the two boards of dual-ati can be told apart by their images.
std::vector<std::uint8_t> demo_rv370_second() {
    return demo_image({0x5B60, "HV3750", "", 22, 'B', 4, 'c', 3, "113-37502-204",
                       "\r\nHALVORN HV3750 PCI-E VGA BIOS", 0x40});
}

// The HDCP board keeps its keys in the top 1 KB of the 64 KB part, outside the BIOS image.
std::vector<std::uint8_t> demo_rv200() {
    imagebuild::AtiImageSpec s;
    s.device_id = 0x5157;
    // 0x7E blocks of 512 bytes end at FC00h, exactly where the key area begins; a longer image
    // would run into it.
    s.length_blocks = 0x7E;
    // The whole 64 KB part, not just the BIOS, so that the key area exists in the file.
    s.size = 0x10000;
    s.sign_on = "\r\nHALVORN HV7500 DVI VGA BIOS";
    s.part_text = "113-75001-110";
    s.maker.revision = 17;
    s.maker.model = "HV7500";
    s.maker.version_letter = 'F';
    s.maker.version_number = 2;
    s.maker.card_no = 0;
    imagebuild::Bytes b = imagebuild::ati_image(s);
    // Fills the 1024 key bytes with a repeatable pattern in place of keys. Offset FC00h gets 0Bh
    // and FC01h gets 30h; as 37 is odd, all 256 values occur before the pattern repeats, four
    // rounds in all. The bytes lie past the BIOS length, so no fix_checksum follows here as it
    // does in demo_rv100.
    for (std::size_t i = 0xFC00; i < 0x10000; ++i)
        imagebuild::put8(b, i, static_cast<std::uint8_t>(i * 37 + 11));
    return b;
}

// The only Demo row longer than 0x40 blocks: 0x60 blocks make C000h bytes.
std::vector<std::uint8_t> demo_r200() {
    return demo_image({0x514C, "HV8500LE", "-128M", 18, 'F', 5, 0, 1, "113-85001-104",
                       "\r\nHALVORN HV8500LE 128MB VGA BIOS", 0x60});
}

// Each entry pairs a file name with a function, not with bytes. The name has to match an image
// line in the preset's text: write_preset deletes what the text names but builds only what is
// listed here, so a name missing from this table would leave the machine without that file.
constexpr PresetImage kAtiImages[] = {{"{stem}-ati0.rom", demo_rv100}};
constexpr PresetImage kSerialImages[] = {{"{stem}-ati0.rom", demo_rv370}};
// Entry order carries no meaning to write_preset; the file name alone ties an image to its board,
// ati0 to bus 1 and ati1 to bus 2.
constexpr PresetImage kDualImages[] = {{"{stem}-ati0.rom", demo_rv370},
                                       {"{stem}-ati1.rom", demo_rv370_second}};
constexpr PresetImage kHdcpImages[] = {{"{stem}-ati0.rom", demo_rv200}};
constexpr PresetImage kR200Images[] = {{"{stem}-ati0.rom", demo_r200}};

// NV boards: a control block with BIOS version 5.17.00.26 on the serial board, a BIT header
// (BIOS data 5.17.00.26, OEM 01) on the parallel one; both carry the maker tag.
std::vector<std::uint8_t> demo_nv43() {
    // An empty initialiser leaves the whole spec at its defaults, so a change of those defaults in
    // imagebuild changes this image.
    return imagebuild::nv_image({});
}

std::vector<std::uint8_t> demo_nv40() {
    imagebuild::NvImageSpec s;
    s.device_id = 0x0040;
    s.control = imagebuild::NvControl::kBit;
    // The values are positional and follow the member order of the imagebuild type, which is not
    // the order of a Demo row; check that type before adding or moving one.
    s.maker = {22, "HV6800", "", 'F', 1, 0, 'a'};
    s.pcir_sign_on = "HALVORN HV6800 AGP";
    return imagebuild::nv_image(s);
}

// Changes only the maker tag and the BIOS version; the other fields keep the defaults that
// demo_nv43 uses, so both images of dual-nv describe the same kind of board.
std::vector<std::uint8_t> demo_nv43_second() {
    imagebuild::NvImageSpec s;
    s.maker = {22, "HV6600", "", 'F', 4, 0, 'c'};
    s.bios_version = {0x31, 0x02, 0x17, 0x05};
    return imagebuild::nv_image(s);
}

// Shared by nv, nv-page, nv-45lf010, nv-at25f and nv-m25p, whose board tables differ only in the
// part they name. An edit to the image reaches all five.
constexpr PresetImage kNvImages[] = {{"{stem}-nv0.rom", demo_nv43}};
constexpr PresetImage kNvParallelImages[] = {{"{stem}-nv0.rom", demo_nv40}};
constexpr PresetImage kAtiNvImages[] = {{"{stem}-ati0.rom", demo_rv370},
                                        {"{stem}-nv0.rom", demo_nv43}};
constexpr PresetImage kDualNvImages[] = {{"{stem}-nv0.rom", demo_nv43},
                                         {"{stem}-nv1.rom", demo_nv43_second}};

// Each text is one string literal: the HOST_BRIDGE macro joins its neighbours at compile time,
// which a constant variable could not do. The command values carry the enables, 0x0003 for I/O and
// memory and 0x0002 for memory alone, which the second boards of dual-nv and dual-ati have. In
// two-board presets the BAR addresses must not overlap, hence regs at 0xfe000000 and 0xfe010000 in
// dual-ati. A rom of 0x0 is an unassigned BAR, which claims no addresses. The array's length
// follows from its entries, so a new preset needs no count changed.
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
           "wiring = \"direct\"\n",
           kAtiImages},
    Preset{"ati-serial", "one ATI PCI Express board (5B60h) with a serial ST M25P05",
           "# hvburn-sim machine: one ATI PCI Express board with a serial flash part\n" HOST_BRIDGE
           "\n[[device]]\n"
           "type = \"ati\"\n"
           "bus = 1\n"
           "device = 0\n"
           "device_id = 0x5B60\n"
           "link = \"pcie\"\n"
           "command = 0x0003\n"
           "strap = 6                     # serial ROM, ST M25P05\n"
           "private_id = 0\n"
           "bars = { fb = 0xd0000000, io = 0xc000, regs = 0xfe000000, rom = 0x0 }\n"
           "[device.flash]\n"
           "part = \"m25p05\"\n"
           "image = \"{stem}-ati0.rom\"\n",
           kSerialImages},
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
           "image = \"{stem}-nv0.rom\"\n",
           kNvImages},
    Preset{"nv-parallel", "one NV AGP board (0040h) with a parallel SST 39VF512",
           "# hvburn-sim machine: one NV AGP board with a parallel EEPROM\n" HOST_BRIDGE
           "\n[[device]]\n"
           "type = \"nv\"\n"
           "bus = 1\n"
           "device = 0\n"
           "device_id = 0x0040\n"
           "link = \"agp\"\n"
           "command = 0x0003\n"
           "bars = { regs = 0xf0000000 }\n"
           "[device.eeprom]\n"
           "part = \"sst39vf512\"\n"
           "image = \"{stem}-nv0.rom\"\n",
           kNvParallelImages},
    Preset{"dual-nv", "two NV PCI Express boards (0141h, serial SST 25VF512) on buses 2 and 3",
           "# hvburn-sim machine: two NV PCI Express boards\n" HOST_BRIDGE "\n[[device]]\n"
           "type = \"nv\"\n"
           "bus = 2\n"
           "device = 0\n"
           "device_id = 0x0141\n"
           "link = \"pcie\"\n"
           "command = 0x0003\n"
           "bars = { regs = 0xf0000000 }\n"
           "[device.eeprom]\n"
           "part = \"sst25vf512\"\n"
           "image = \"{stem}-nv0.rom\"\n"
           "\n[[device]]\n"
           "type = \"nv\"\n"
           "bus = 3\n"
           "device = 0\n"
           "device_id = 0x0141\n"
           "link = \"pcie\"\n"
           "command = 0x0002\n"
           "bars = { regs = 0xf1000000 }\n"
           "[device.eeprom]\n"
           "part = \"sst25vf512\"\n"
           "image = \"{stem}-nv1.rom\"\n",
           kDualNvImages},
    Preset{"ati-nv", "an ATI PCI Express board on bus 1 and an NV PCI Express board on bus 2",
           "# hvburn-sim machine: an ATI and an NV PCI Express board\n" HOST_BRIDGE "\n[[device]]\n"
           "type = \"ati\"\n"
           "bus = 1\n"
           "device = 0\n"
           "device_id = 0x5B60\n"
           "link = \"pcie\"\n"
           "command = 0x0003\n"
           "strap = 6\n"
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
           "image = \"{stem}-nv0.rom\"\n",
           kAtiNvImages},
    Preset{"dual-ati", "two ATI PCI Express boards (5B60h, serial M25P05) on buses 1 and 2",
           "# hvburn-sim machine: two ATI PCI Express boards; the one on bus 1 is the boot "
           "display\n" HOST_BRIDGE "\n[[device]]\n"
           "type = \"ati\"\n"
           "bus = 1\n"
           "device = 0\n"
           "device_id = 0x5B60\n"
           "link = \"pcie\"\n"
           "command = 0x0003\n"
           "strap = 6\n"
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
           "strap = 6\n"
           "bars = { fb = 0xc0000000, io = 0xc100, regs = 0xfe010000, rom = 0x0 }\n"
           "[device.flash]\n"
           "part = \"m25p05\"\n"
           "image = \"{stem}-ati1.rom\"\n",
           kDualImages},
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
    Preset{"ati-hdcp",
           "one ATI AGP board (5157h, HDCP keys in the top 1 KB) with a parallel SST 39VF512",
           "# hvburn-sim machine: an ATI AGP board with HDCP, a parallel flash part\n" HOST_BRIDGE
           "\n[[device]]\n"
           "type = \"ati\"\n"
           "bus = 1\n"
           "device = 0\n"
           "device_id = 0x5157\n"
           "link = \"agp\"\n"
           "command = 0x0003\n"
           "strap = 4                     # parallel ROM\n"
           "bars = { fb = 0xd0000000, io = 0xc000, regs = 0xfe000000, rom = 0x0 }\n"
           "[device.flash]\n"
           "part = \"sst39vf512\"\n"
           "image = \"{stem}-ati0.rom\"\n",
           kHdcpImages},
    Preset{"ati-r200", "one ATI AGP R200 board (514Ch) with a parallel Am29LV010B, inverted wiring",
           "# hvburn-sim machine: an ATI R200 AGP board whose parallel part is wired "
           "inverted\n" HOST_BRIDGE "\n[[device]]\n"
           "type = \"ati\"\n"
           "bus = 1\n"
           "device = 0\n"
           "device_id = 0x514C\n"
           "link = \"agp\"\n"
           "command = 0x0003\n"
           "strap = 4                     # parallel ROM\n"
           "private_id = 0\n"
           "bars = { fb = 0xd0000000, io = 0xc000, regs = 0xfe000000, rom = 0xfd000000 }\n"
           "rom_at_power_on = false       # the bridge does not route the ROM's reset address\n"
           "[device.flash]\n"
           "part = \"am29lv010\"\n"
           "image = \"{stem}-ati0.rom\"\n"
           "wiring = \"inverted\"\n",
           kR200Images},
    Preset{"nv-page", "one NV PCI Express board (0141h) with a parallel page-write SST 29EE010",
           "# hvburn-sim machine: an NV board, parallel page-write EEPROM\n" HOST_BRIDGE
           "\n[[device]]\n"
           "type = \"nv\"\n"
           "bus = 2\n"
           "device = 0\n"
           "device_id = 0x0141\n"
           "link = \"pcie\"\n"
           "command = 0x0003\n"
           "bars = { regs = 0xf0000000 }\n"
           "[device.eeprom]\n"
           "part = \"sst29ee010\"\n"
           "image = \"{stem}-nv0.rom\"\n",
           kNvImages},
    Preset{"nv-45lf010", "one NV PCI Express board (0141h) with a serial SST 45LF010",
           "# hvburn-sim machine: an NV board, serial SST 45LF010\n" HOST_BRIDGE "\n[[device]]\n"
           "type = \"nv\"\n"
           "bus = 2\n"
           "device = 0\n"
           "device_id = 0x0141\n"
           "link = \"pcie\"\n"
           "command = 0x0003\n"
           "bars = { regs = 0xf0000000 }\n"
           "[device.eeprom]\n"
           "part = \"sst45lf010\"\n"
           "image = \"{stem}-nv0.rom\"\n",
           kNvImages},
    Preset{"nv-at25f", "one NV PCI Express board (0141h) with a serial Atmel AT25F512",
           "# hvburn-sim machine: an NV board, serial Atmel AT25F512\n" HOST_BRIDGE "\n[[device]]\n"
           "type = \"nv\"\n"
           "bus = 2\n"
           "device = 0\n"
           "device_id = 0x0141\n"
           "link = \"pcie\"\n"
           "command = 0x0003\n"
           "bars = { regs = 0xf0000000 }\n"
           "[device.eeprom]\n"
           "part = \"at25f512\"\n"
           "image = \"{stem}-nv0.rom\"\n",
           kNvImages},
    Preset{"nv-m25p", "one NV PCI Express board (0141h) with a serial ST M25P05",
           "# hvburn-sim machine: an NV board, serial ST M25P05\n" HOST_BRIDGE "\n[[device]]\n"
           "type = \"nv\"\n"
           "bus = 2\n"
           "device = 0\n"
           "device_id = 0x0141\n"
           "link = \"pcie\"\n"
           "command = 0x0003\n"
           "bars = { regs = 0xf0000000 }\n"
           "[device.eeprom]\n"
           "part = \"m25p05\"\n"
           "image = \"{stem}-nv0.rom\"\n",
           kNvImages},
};

#undef HOST_BRIDGE

}  // namespace

// The span views the constant table in the order written above and stays valid for the whole run.
std::span<const Preset> all_presets() {
    return kPresets;
}

// The match is exact, case included, and the first hit wins, so names have to stay unique. The
// pointer leads into the constant table; the caller neither frees it nor has to copy it.
const Preset* find_preset(std::string_view name) {
    for (const Preset& p : kPresets)
        if (p.name == name) return &p;
    return nullptr;
}

// Expands the placeholder for one machine path without touching the disk. For pc/box.toml the stem
// is box, and the line image = \"{stem}-ati0.rom\" becomes image = \"box-ati0.rom\". Only the last
// extension goes: a.b.toml gives a.b. A text without the placeholder, such as that of onboard-pci,
// comes back unchanged.
std::string preset_text(const Preset& p, const std::filesystem::path& machine_path) {
    std::string text(p.text);
    const std::string stem = machine_path.stem().string();
    // The search goes on behind the inserted stem, so a file name that itself contains the
    // placeholder is not expanded again and the loop ends.
    for (std::size_t at = text.find("{stem}"); at != std::string::npos;
         at = text.find("{stem}", at + stem.size()))
        text.replace(at, 6, stem);
    return text;
}

// Works in three steps: machine file, removal of the images the text names, then the new images.
// The first failure returns false at once and leaves the earlier steps done, with error handed to
// the helper that failed.
bool write_preset(const Preset& p, const std::filesystem::path& machine_path, std::string* error) {
    std::string text = preset_text(p, machine_path);
    if (!safefile::write(machine_path.string(), text, error)) return false;
    // A ready-made machine comes with fresh flash: the images it names start over.
    std::filesystem::path dir = machine_path.parent_path();
    // A bare name such as box.toml has no parent path, so its images go to the current directory,
    // where the machine file goes as well.
    if (dir.empty()) dir = ".";
    // Finds the names in the expanded text by plain search, not with a TOML parser. It relies on
    // the preset texts writing the key with exactly one space on either side of the equals sign;
    // an entry spaced otherwise would be passed over.
    for (std::size_t at = text.find("image = \""); at != std::string::npos;
         at = text.find("image = \"", at + 1)) {
        // Skips the 9 characters of the search text, its opening quote included. For image =
        // \"box-ati0.rom\" found at 0, b is 9, e is 21, and the 12 characters between them are the
        // name.
        std::size_t b = at + 9;
        std::size_t e = text.find('"', b);
        if (!safefile::remove((dir / text.substr(b, e - b)).string(), error)) return false;
    }
    const std::string stem = machine_path.stem().string();
    // Goes round zero times for onboard-pci, which lists no images.
    for (const PresetImage& img : p.images) {
        std::string name(img.file);
        // One replacement is enough, since each name in the tables holds the placeholder once; 6
        // is its length. The stem is the one preset_text used, so the file gets the name the
        // machine text refers to.
        if (std::size_t at = name.find("{stem}"); at != std::string::npos)
            name.replace(at, 6, stem);
        // The image is built here, in memory, just before it is written.
        if (!imagebuild::write_file((dir / name).string(), img.build(), error)) return false;
    }
    return true;
}

}  // namespace sim
