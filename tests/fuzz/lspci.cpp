// Fuzz target: a bug report's `lspci -xxxx` dump may hold anything. The reader either takes its
// functions or names one error in one line; what it takes, the capture writes as a machine file
// with a ROM copy for each ATI and NV adapter (hvburn-capture --from-lspci), and that file must
// load with the strict loader: a copy the simulator refuses rehearses nothing.
//
// Input: one byte (bits 0-1: the ROM copies hold 0 (none), 2, 32 or 64 KiB), then the dump.
// Seeds (tests/fuzz/corpus/lspci/): the dumps of the presets' machines, from make-seeds.
#include "capture/capture.h"
#include "harness.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fz::quiet_stdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    std::vector<capture::Function> fns;
    std::string err;
    if (!capture::parse_lspci(text, "dump.txt", &fns, &err)) {
        // A refusal is one line that names the dump.
        if (err.rfind("dump.txt:", 0) != 0 || err.find('\n') != std::string::npos)
            fz::broken("fuzz_lspci", "a refusal must be one line naming the dump: '" + err + "'");
        return 0;
    }
    static const std::size_t kRomSizes[4] = {0, 2 << 10, 32 << 10, 64 << 10};
    std::vector<std::vector<std::uint8_t>> images(fns.size());
    for (std::size_t k = 0; k < fns.size(); ++k)
        if (std::string(capture::type_of(fns[k])) != "pci")
            images[k].assign(kRomSizes[data[0] & 3], 0xFF);

    const std::filesystem::path dir = fz::scratch() / "c";
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    std::filesystem::create_directory(dir);
    std::vector<std::string> warnings;
    if (!capture::write_machine((dir / "c.toml").string(), fns, {}, images, &warnings, &err))
        fz::broken("fuzz_lspci", "the dump was taken but its copy does not load: " + err);
    return 0;
}
