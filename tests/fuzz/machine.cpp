// Fuzz target: a machine file may hold anything. The strict loader either builds a machine or
// names one error; a machine it builds then runs a short hvburn command (-i, -v, -c or -s) with a
// budget of virtual time, like `hvburn-sim --cut-at-us`. Neither the loader, nor the simulated
// hardware, nor the program may crash, read outside a buffer or hang on what the file describes.
//
// Input: one byte choosing the command (bits 0-1: -i, -v, -c, -s saved.rom), then the text.
// Texts holding '/' or '\' are skipped: an image path may then leave the scratch directory, and
// the fuzzer must not write files outside it.
// Seeds (tests/fuzz/corpus/machine/): the presets' machine files, from make-seeds.
#include "harness.h"

namespace {

constexpr std::uint64_t kBudgetNs = 1'000'000'000;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    return fz::init_program_target();
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    if (text.find_first_of("/\\") != std::string::npos) return 0;
    // Image files of one run must not be found by the next.
    const std::filesystem::path dir = fz::scratch() / "m";
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    std::filesystem::create_directory(dir);

    std::string err;
    {
        auto m = sim::load_machine_text(text, dir, "m.toml", &err);
        if (!m) {
            if (err.empty() || err.find('\n') != std::string::npos) {
                std::fprintf(stderr, "fuzz_machine: a refusal must be one line: '%s'\n",
                             err.c_str());
                std::abort();
            }
        } else {
            static const char* const kCommands[4] = {"-i", "-v", "-c", "-s"};
            std::vector<std::string> words{kCommands[data[0] & 3]};
            if (words[0] == "-s") words.push_back("saved.rom");
            fz::run_hvburn(m.get(), words, "", kBudgetNs);
        }
    }
    return 0;
}
