// Fuzz target: whatever the flash of a board holds, the commands that only read it (ATI -v, -c, -s,
// -i; NV -v, -c, -s) run through the whole program on a simulated board, read nothing outside
// their buffers, leave the flash as it was, and a saved file holds what the board's window shows
// of the flash.
//
// Input: one mode byte, then the flash contents (erased past them).
//   mode bits 0-1  the board: 0 ati (parallel SST 39SF010A), 1 ati-serial (M25P05),
//                  2 nv-parallel (SST 39VF512), 3 nv (serial SST 25VF512); the presets' machines
//   mode bits 2-3  the command: -v, -c, -s saved.rom, -i (NV: -v again)
// Seeds (tests/fuzz/corpus/installed/) come from tests/fuzz/make-seeds.
#include "harness.h"

namespace {

const char* const kBoards[4] = {"ati", "ati-serial", "nv-parallel", "nv"};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fz::quiet_stdout();
    fz::set_config(fz::shipped_config().data(), fz::shipped_config().size());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static fz::PresetMachine boards[4] = {
        fz::PresetMachine(kBoards[0]), fz::PresetMachine(kBoards[1]), fz::PresetMachine(kBoards[2]),
        fz::PresetMachine(kBoards[3])};
    if (size < 1) return 0;
    const std::uint8_t mode = data[0];
    const int board = mode & 3;
    const bool nv = board >= 2;
    auto m = boards[board].fresh(data + 1, size - 1);
    sim::FlashSocket* flash = fz::first_flash(m.get());
    if (flash == nullptr) std::abort();
    const fz::Bytes before = fz::cells_of(*flash);

    const std::filesystem::path saved = fz::scratch() / "saved.rom";
    std::filesystem::remove(saved);
    std::vector<std::string> words;
    switch ((mode >> 2) & 3) {
        case 0:
            words = {"-v"};
            break;
        case 1:
            words = {"-c"};
            break;
        case 2:
            words = {"-s", "saved.rom"};
            break;
        default:
            words = {nv ? "-v" : "-i"};
            break;
    }
    fz::run_hvburn(m.get(), words);

    if (fz::cells_of(*flash) != before) {
        std::fprintf(stderr, "fuzz_installed: %s changed the flash\n", words[0].c_str());
        std::abort();
    }
    if (words[0] == "-s" && std::filesystem::exists(saved)) {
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
