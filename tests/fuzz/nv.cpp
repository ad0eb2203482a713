// Fuzz target: the NV engine's scans over an EEPROM image that may hold anything. The bytes are
// the EEPROM of a simulated board with a parallel part (read through the PROM window by the
// size rules, the board information and the checksum) and an image copy of exactly their size
// (control block, BIT header and PCI data pointer scans). Nothing may read outside a buffer.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "nv/eeprom.h"
#include "nv/nv_pci.h"
#include "sim/machine.h"

namespace {

constexpr std::uint32_t kPart = 128 * 1024;

struct Board {
    std::unique_ptr<sim::Machine> machine;
    sim::NvAdapter* nv = nullptr;
    WORD chip = 0;
    Board() {
        char dir[] = "/tmp/hvfuzz-nv-XXXXXX";
        if (mkdtemp(dir) == nullptr) std::abort();
        std::string err;
        machine = sim::load_machine_text(
            "[[device]]\ntype = \"nv\"\nbus = 1\ndevice = 0\ndevice_id = 0x0141\n"
            "link = \"pcie\"\nbars = { regs = 0xf0000000 }\n[device.eeprom]\n"
            "part = \"sst39sf010\"\nimage = \"nv.rom\"\n",
            dir, "fuzz.toml", &err);
        if (!machine) std::abort();
        sim::install(machine.get());
        plat::enable_pointer_access();
        nv = dynamic_cast<sim::NvAdapter*>(machine->function_at(1, 0, 0));
        std::freopen("/dev/null", "w", stdout);
        short row = 0;
        if (mapNV(&chip, &row) != NVBOOL_True) std::abort();
        chip_flag = 0;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Board board;
    std::vector<BYTE> exact(data, data + size);
    show_rom_rev_and_crc(exact.data(), static_cast<DWORD>(exact.size()));
    WORD dev = 0, ven = 0;
    get_rom_image_PCI_devnumber(exact.data(), static_cast<DWORD>(exact.size()), &dev, &ven);

    sim::FlashStorage& cells = board.nv->eeprom()->cells;
    for (std::uint32_t i = 0; i < kPart; ++i) cells.store(i, i < size ? data[i] : 0xFF);
    if (enable_prom(board.chip) == NVBOOL_True) {
        DWORD rom_size = 0;
        get_rom_size(EEPROM_ID_SST_39SF010, board.chip, &rom_size);
        disable_prom(board.chip);
    }
    GetKDInfo(board.chip);
    GetKDChecksum(board.chip);
    display_rom_rev_and_crc(EEPROM_ID_SST_39SF010, board.chip);
    return 0;
}
