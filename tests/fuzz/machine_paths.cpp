// Fuzz target: a machine file may name any path as a flash image. The loader builds the machine
// only when every image lies inside the machine file's directory: not absolute, no "..", no link
// on the way (the directory holds links out, planted before each run), a regular file. Whatever
// the file says, nothing outside that directory is created or changed, and a refusal is one line.
//
// Input: the machine file's text, as it is; no program runs (the `machine` target runs them).
// Seeds (tests/fuzz/corpus/machine_paths/): machine files naming images inside and outside, from
// make-seeds.
#include "harness.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kOutside = "a file of someone else's\n";

// The files beside the machine's directory, with what each holds.
std::map<std::string, fz::Bytes> around(const fs::path& outer) {
    std::map<std::string, fz::Bytes> m;
    for (const auto& e : fs::recursive_directory_iterator(outer)) {
        const std::string rel = fs::relative(e.path(), outer).string();
        if (rel == "m" || rel.rfind("m/", 0) == 0) continue;
        m[rel] = fs::is_regular_file(fs::symlink_status(e.path())) ? fz::read_file(e.path())
                                                                   : fz::Bytes{};
    }
    return m;
}

[[noreturn]] void fail(const char* what, const std::string& detail) {
    fz::broken("fuzz_machine_paths", std::string(what) + ": " + detail);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fz::quiet_stdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    // outer/ holds the machine's directory m/ and what a path leaving it would reach.
    const fs::path outer = fz::scratch() / "outer";
    const fs::path dir = outer / "m";
    std::error_code ec;
    fs::remove_all(outer, ec);
    fs::create_directories(dir / "sub");
    fz::write_file(outer / "x.rom", kOutside, std::strlen(kOutside));
    fs::create_symlink(outer / "x.rom", dir / "out.rom");
    fs::create_directory_symlink(outer, dir / "up");
    fs::create_symlink(outer / "none.rom", dir / "dangling.rom");
    const auto before = around(outer);

    std::string err;
    {
        auto m = sim::load_machine_text(text, dir, "m.toml", &err);
        if (!m) {
            if (err.empty() || err.find('\n') != std::string::npos)
                fail("a refusal must be one line", err);
        } else {
            const fs::path root = fs::canonical(dir);
            for (const auto& img : m->image_files()) {
                const fs::path at = fs::weakly_canonical(img.path, ec);
                const fs::path rel = at.lexically_relative(root);
                // Outside is a first step of "..", not a name that begins with two dots.
                if (ec || rel.empty() || *rel.begin() == ".." || fs::is_symlink(img.path))
                    fail("an image outside the machine's directory", img.path.string());
            }
        }
    }
    if (around(outer) != before) fail("a file outside the machine's directory changed", text);
    return 0;
}
