// Fuzz target: hvburn.cfg may hold anything. The program reads it at every ATI start; the families
// and parts it parsed then drive a command on a simulated board: the listing (-i, which identifies
// parts by the rom records), the board information (-v) and checksum (-c) with the families'
// init and end sequences, or the program command (-p) with the image the board already holds.
// No command may read outside a table or a buffer, or loop for ever; the listing and the
// information commands leave the flash as it was, and -p leaves it as it was or holding the image.
//
// Input: one mode byte, then the text of hvburn.cfg.
//   mode bit 0     the board: 0 ati (parallel SST 39SF010A), 1 ati-serial (M25P05)
//   mode bits 1-2  the command: -i, -v, -c, -p of the board's own image
//   mode bit 3     -d (the debug lines, which print what was parsed)
// Seeds (tests/fuzz/corpus/cfg/): the shipped hvburn.cfg and small variants, from make-seeds.
#include "harness.h"

namespace {

// A virtual-time budget per run: a board the configuration makes unusable must not keep the
// fuzzer waiting through all the program's time-outs.
constexpr std::uint64_t kBudgetNs = 2'000'000'000;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fz::quiet_stdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static fz::PresetMachine boards[2] = {fz::PresetMachine("ati"),
                                          fz::PresetMachine("ati-serial")};
    if (size < 1) return 0;
    const std::uint8_t mode = data[0];
    fz::set_config(data + 1, size - 1);
    auto m = boards[mode & 1].fresh();
    sim::FlashSocket* flash = fz::first_flash(m.get());
    if (flash == nullptr) std::abort();
    const fz::Bytes before = fz::cells_of(*flash);

    std::vector<std::string> words;
    if (mode & 8) words.push_back("-d");
    const int cmd = (mode >> 1) & 3;
    switch (cmd) {
        case 0:
            words.push_back("-i");
            break;
        case 1:
            words.push_back("-v");
            break;
        case 2:
            words.push_back("-c");
            break;
        default:
            if (!fz::write_file(fz::scratch() / "bios.rom", before.data(), before.size()))
                std::abort();
            words.push_back("-p");
            words.push_back("bios.rom");
            break;
    }
    const int rc = fz::run_hvburn(m.get(), words, "", kBudgetNs);

    const fz::Bytes after = fz::cells_of(*flash);
    const bool ok =
        cmd == 3 ? rc == 125 || fz::holds_image_of(before, after, before) : after == before;
    if (!ok) {
        std::fprintf(stderr, "fuzz_cfg: %s changed the flash\n", words.back().c_str());
        std::abort();
    }
    return 0;
}
