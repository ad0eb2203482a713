// Fuzzing the BIOS-image operations (libFuzzer, under ASan and UBSan).
//
// Input: one mode byte, then the bytes of a BIOS file.
//   mode bit 0  the installed ROM of the simulated board holds the file bytes too (else a tagged
//               image with card number 2)
//   mode bit 1  `uncheck` set
//   mode bit 2  the file's first two bytes are made 55h AAh (a plain image)
//   mode bit 3  else the first four are made "$HX0" (a bundle file)
// Every operation on an image in memory runs on the file bytes in a buffer of exactly their
// size, so that a read one byte past it is caught. GetFileInfo runs on the file (fmemopen) only
// when it starts as a plain image or a bundle file: any other file ends the program by design.
//
// Seeds (tests/fuzz/corpus/image/): images from hvburn-mkimage with the mode byte put before:
//   seed() { m=$1 n=$2; shift 2; hvburn-mkimage "$@" -o t.bin && { printf "\\x$m"; cat t.bin; } >
//   $n; } hvburn-mkimage --length 2 --card 3 --revision 17 -o a.rom hvburn-mkimage --length 2
//   --card 2 -o b.rom seed 00 plain-fits --length 2 --card 2 seed 00 notag-5159-4x16 --length 2
//   --no-tag --text 0x120:4x16 --text 0x56:9 seed 00 notag-5157-kd539 --length 2 --no-tag --device
//   0x5157 --text 0x120:kd539 seed 00 bundle-slot4-fits --bundle 1=a.rom 4=b.rom seed 01
//   installed-is-file --length 2 --card 5 --model HV9250XTPRO seed 02 bundle-uncheck --bundle
//   0=a.rom
#include "image/image.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ati/asicinfo.h"
#include "ati/aticmd.h"
#include "front/config.h"
#include "hw/flags.h"
#include "imagebuild/image.h"
#include "sim/ati.h"
#include "sim/machine.h"

namespace {

std::unique_ptr<sim::Machine> machine;
std::vector<ASICINFO> asics(kMaxAsic);
imagebuild::Bytes default_rom;
sim::AtiAdapter* board = nullptr;

std::size_t rom_used = 0x20000;  // cells that may differ from FFh

// The installed ROM: `size` bytes, erased after them.
void load_rom(const std::uint8_t* data, std::size_t size) {
    sim::FlashStorage& cells = board->flash()->cells;
    std::size_t n = std::min<std::size_t>(size, cells.size());
    for (std::size_t i = 0; i < n; ++i) cells.store(static_cast<std::uint32_t>(i), data[i]);
    for (std::size_t i = n; i < rom_used; ++i) cells.store(static_cast<std::uint32_t>(i), 0xFF);
    rom_used = n;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The program's own lines ("newest") would drown the fuzzer's.
    if (std::freopen("/dev/null", "w", stdout) == nullptr) return 1;

    char dir[] = "/tmp/hvfuzz-image-XXXXXX";
    if (mkdtemp(dir) == nullptr) return 1;
    std::string rom = std::string(dir) + "/ati.rom";
    const char* text =
        "[[device]]\ntype = \"ati\"\nbus = 1\ndevice = 0\ndevice_id = 0x5159\nlink = \"agp\"\n"
        "strap = 4\nbars = { fb = 0xd0000000, io = 0xc000, regs = 0xfe000000, rom = 0xfd000000 }\n"
        "[device.flash]\npart = \"sst39sf010\"\nimage = \"ati.rom\"\n";
    std::string err;
    machine = sim::load_machine_text(text, dir, "m.toml", &err);
    // The cells stay mapped; the files need not stay.
    unlink(rom.c_str());
    rmdir(dir);
    if (!machine) {
        std::fprintf(stderr, "fuzz_image: %s\n", err.c_str());
        return 1;
    }
    sim::install(machine.get());
    plat::enable_pointer_access();
    board = dynamic_cast<sim::AtiAdapter*>(machine->function_at(1, 0, 0));
    if (board == nullptr || board->flash() == nullptr) return 1;

    asicinfo = asics.data();
    std::string cfg = "asic 5159 FFFF RV100 FFFF 0 0\n";
    FILE* f = fmemopen(cfg.data(), cfg.size(), "r");
    readconfig(f);
    std::fclose(f);

    imagebuild::AtiImageSpec s;
    s.maker.card_no = 2;
    default_rom = imagebuild::ati_image(s);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::uint8_t mode = data[0];
    // The file bytes in a heap block of exactly their size.
    std::size_t n = size - 1;
    std::unique_ptr<BYTE[]> file(new BYTE[n ? n : 1]);
    if (n) std::memcpy(file.get(), data + 1, n);
    if ((mode & 4) && n >= 2) {
        file[0] = 0x55;
        file[1] = 0xAA;
    } else if ((mode & 8) && n >= 4) {
        std::memcpy(file.get(), "$HX0", 4);
    }
    std::span<const BYTE> image(file.get(), n);

    // Operations on an image in memory.
    char pn[kPartNumSize];
    std::memset(pn, 0, sizeof pn);
    if (PartNumSearch(image, pn) == 0) {
        char family[kPartNumSize];
        PartNumFamily(pn, family);
        (void)PartNumVersion(pn);
    }
    if (n >= kPartNumSize) {  // a part-number field full of raw bytes, without NUL
        char raw[kPartNumSize];
        std::memcpy(raw, file.get(), kPartNumSize);
        char family[kPartNumSize];
        PartNumFamily(raw, family);
        (void)PartNumVersion(raw);
    }
    (void)GetCardNoForNoTable(image);
    (void)FindMakerTag(image, kTagStart, 0x10000);
    (void)FindMakerTag(image, kTagStart, ImageLength(image));
    (void)OptionRomSum(image, ImageLength(image));
    (void)FillChecksum(image);

    // The board, then the card-number check on the bytes and the file.
    if (mode & 1)
        load_rom(file.get(), n);
    else
        load_rom(default_rom.data(), default_rom.size());
    uncheck = (mode & 2) ? 1 : 0;
    BYTE verdict = 0xEE;
    (void)CheckCardNo(image, &verdict, 0);
    if (verdict > 1) std::abort();

    bool plain = n >= 2 && file[0] == 0x55 && file[1] == 0xAA;
    bool bundle = n >= 4 && std::memcmp(file.get(), "$HX0", 4) == 0;
    if (plain || bundle) {
        FILE* fp = fmemopen(file.get(), n, "rb");
        if (fp != nullptr) {
            lPtr = 0;
            iSize = 0;
            cCardNo = 0;
            iNewest = 0;
            GetFileInfo(&lPtr, &iSize, &cCardNo, fp, 0);
            if (cCardNo > 1) std::abort();
            if (plain && lPtr != 0) std::abort();
            std::fclose(fp);
        }
    }
    SetupAccess(0, 0, nullptr, nullptr, nullptr, 0);
    return 0;
}
