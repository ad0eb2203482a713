// Fuzz target: whatever the flash of a board holds, the commands that read it (ATI -v, -c, -s, -i;
// NV -v, -c, -s) run through the whole program on a simulated board, read nothing outside their
// buffers, leave the flash as it was, and a saved file holds what the board's window shows of the
// flash. The program command (-p) with the board's own demo image shows the installed content to
// the checks that read it (card number, part number, BIOS age, NV device and size); it may leave
// the flash as it was or holding that image.
//
// Input: one mode byte, then the flash contents (erased past them).
//   mode bits 0-1  the board: 0 ati (parallel SST 39SF010A), 1 ati-serial (M25P05),
//                  2 nv-parallel (SST 39VF512), 3 nv (serial SST 25VF512); the presets' machines
//   mode bits 2-4  the command: ATI -v, -c, -s saved.rom, -i, -p bios.rom (then again from -v);
//                  NV -v, -c, -s saved.rom, -p bios.rom (then again)
// The program command runs with a budget of 200 ms of virtual time (the checks, identification
// and the start of the erase; see program.cpp).
// Seeds (tests/fuzz/corpus/installed/) come from tests/fuzz/make-seeds.
#include "harness.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    return fz::init_program_target();
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::uint8_t mode = data[0];
    const bool nv = fz::board_is_nv(mode);
    auto m = fz::board(mode).fresh(data + 1, size - 1);
    sim::FlashSocket* flash = fz::board_flash(m.get());
    const fz::Bytes before = fz::cells_of(*flash);

    static const char* const kAti[] = {"-v", "-c", "-s", "-i", "-p"};
    static const char* const kNv[] = {"-v", "-c", "-s", "-p"};
    const unsigned cmd = (mode >> 2) & 7;
    const std::string word = nv ? kNv[cmd % 4] : kAti[cmd % 5];
    std::vector<std::string> words{word};
    const std::filesystem::path saved = fz::scratch() / "saved.rom";
    std::filesystem::remove(saved);
    if (word == "-s") words.push_back("saved.rom");
    const fz::Bytes& file = fz::board(mode).image();
    if (word == "-p") {
        if (!fz::write_file(fz::scratch() / "bios.rom", file.data(), file.size())) std::abort();
        words.push_back("bios.rom");
    }
    fz::run_hvburn(m.get(), words, "n", word == "-p" ? 200'000'000 : 0);

    const fz::Bytes after = fz::cells_of(*flash);
    if (word == "-p" ? !fz::holds_image_of(before, after, file) : after != before) {
        std::fprintf(stderr, "fuzz_installed: %s changed the flash\n", word.c_str());
        std::abort();
    }
    if (word == "-s" && std::filesystem::exists(saved)) {
        // The size comes from the image header and may pass the part's end: the address lines
        // past the part are not connected, so the copy then repeats the part.
        const fz::Bytes got = fz::read_file(saved);
        for (std::size_t i = 0; i < got.size(); ++i)
            if (got[i] != before[i % before.size()]) {
                std::fprintf(stderr, "fuzz_installed: saved byte %zx is not the flash's\n", i);
                std::abort();
            }
    }
    return 0;
}
