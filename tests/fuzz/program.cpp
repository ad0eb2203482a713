// Fuzz target: the program commands of both engines on a BIOS file that may hold anything. The
// file goes through every check of -p (or -u) against a simulated board; when the checks pass the
// board is programmed for real. Whatever the file, the flash ends as it was or holding an image of
// the file (see fz::holds_image_of), and nothing is read outside a buffer.
//
// Input: one mode byte, then the file.
//   mode bits 0-1  the board: 0 ati (parallel SST 39SF010A), 1 ati-serial (M25P05),
//                  2 nv-parallel (SST 39VF512), 3 nv (serial SST 25VF512)
//   mode bit 2     -u instead of -p
//   mode bit 3     -f (ATI)
//   mode bit 4     the answer to a question is y (else n)
//   mode bit 5     the file's first two bytes are made 55h AAh (a plain image)
//   mode bit 6     else its first four are made "$HX0" (a bundle file)
//   mode bit 7     the whole run; else the power goes off after 200 ms of virtual time, past the
//                  checks, the identification and the start of the erase: a full erase and write
//                  of a serial part costs the fuzzer about a second, the checks a few ms. A cut
//                  leaves the flash partly written, which must still hold only the file's bytes.
// The ATI engine ends the program on a file that is neither (by design); such files run only on
// the NV boards.
// Seeds (tests/fuzz/corpus/program/) come from tests/fuzz/make-seeds.
#include "harness.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    return fz::init_program_target();
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::uint8_t mode = data[0];
    const bool nv = fz::board_is_nv(mode);
    fz::Bytes file(data + 1, data + size);
    if ((mode & 0x20) && file.size() >= 2) {
        file[0] = 0x55;
        file[1] = 0xAA;
    } else if ((mode & 0x40) && file.size() >= 4) {
        std::memcpy(file.data(), "$HX0", 4);
    }
    const bool plain = file.size() >= 2 && file[0] == 0x55 && file[1] == 0xAA;
    const bool bundle = file.size() >= 4 && std::memcmp(file.data(), "$HX0", 4) == 0;
    if (!nv && !plain && !bundle) return 0;
    if (!fz::write_file(fz::scratch() / "bios.rom", file.data(), file.size())) std::abort();

    auto m = fz::board(mode).fresh();
    sim::FlashSocket* flash = fz::board_flash(m.get());
    const fz::Bytes before = fz::cells_of(*flash);

    std::vector<std::string> words;
    if (mode & 8 && !nv) words.push_back("-f");
    words.push_back(mode & 4 ? "-u" : "-p");
    words.push_back("bios.rom");
    const std::string keys(1, mode & 0x10 ? 'y' : 'n');
    fz::run_hvburn(m.get(), words, keys, mode & 0x80 ? 0 : 200'000'000);

    if (!fz::holds_image_of(before, fz::cells_of(*flash), file)) {
        std::fprintf(stderr,
                     "fuzz_program: the flash holds neither its old content nor the file\n");
        std::abort();
    }
    return 0;
}
