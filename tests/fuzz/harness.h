// What the fuzz targets that run whole hvburn commands share: a scratch directory the program
// runs in (hvburn.cfg, the BIOS file, error.log, saved ROMs), the simulator presets as machines
// that start from their power-on state at every execution, keys on standard input, and the
// program's process-wide state put back to what a fresh process starts with.
//
// Every execution is one run of the program, as `hvburn-sim` would make it, only in the fuzzer's
// own process: the machine is loaded anew (its flash from pristine copies of the image files), the
// globals the program starts from are reset, and hvburn_main runs in the scratch directory.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ati/asicinfo.h"
#include "ati/aticmd.h"
#include "front/config.h"
#include "front/hvburn.h"
#include "front/vgabios.h"
#include "hw/flags.h"
#include "hw/release.h"
#include "image/image.h"
#include "nv/eeprom.h"
#include "nv/nv_pci.h"
#include "nv/zephlow.h"
#include "sim/ati.h"
#include "sim/machine.h"
#include "sim/nv.h"
#include "sim/presets.h"
#include "support/track.h"

namespace fz {

using Bytes = std::vector<std::uint8_t>;

inline Bytes read_file(const std::filesystem::path& p) {
    Bytes b;
    FILE* f = std::fopen(p.c_str(), "rb");
    if (f == nullptr) return b;
    if (std::fseek(f, 0, SEEK_END) == 0) {
        long n = std::ftell(f);
        if (n > 0) b.resize(static_cast<std::size_t>(n));
        std::rewind(f);
        b.resize(std::fread(b.data(), 1, b.size(), f));
    }
    std::fclose(f);
    return b;
}

inline bool write_file(const std::filesystem::path& p, const void* data, std::size_t n) {
    FILE* f = std::fopen(p.c_str(), "wb");
    if (f == nullptr) return false;
    bool ok = std::fwrite(data, 1, n, f) == n;
    return std::fclose(f) == 0 && ok;
}

// The scratch directory, made once per fuzzing process and removed at its end.
inline const std::filesystem::path& scratch() {
    static std::filesystem::path dir = [] {
        char t[] = "/tmp/hvfuzz-XXXXXX";
        if (mkdtemp(t) == nullptr) std::abort();
        std::filesystem::path d = t;
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(scratch(), ec);
        });
        return d;
    }();
    return dir;
}

// The program's lines would drown the fuzzer's; its diagnostics on standard error stay.
// Stops the fuzzer on a property that does not hold: one line naming the target and what failed.
[[noreturn]] inline void broken(const char* target, const std::string& what) {
    std::fprintf(stderr, "%s: %s\n", target, what.c_str());
    std::abort();
}

inline void quiet_stdout() {
    if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
}

// A preset written once into the scratch directory; `fresh()` gives a machine in its power-on
// state with its flash as the preset made it.
class PresetMachine {
  public:
    explicit PresetMachine(const char* name) {
        const sim::Preset* p = sim::find_preset(name);
        if (p == nullptr) std::abort();
        path_ = scratch() / (std::string(name) + ".toml");
        std::string err;
        if (!sim::write_preset(*p, path_, &err)) {
            std::fprintf(stderr, "fuzz: %s\n", err.c_str());
            std::abort();
        }
        // The image files the machine names, as the preset wrote them.
        auto m = sim::load_machine_file(path_, &err);
        if (!m) std::abort();
        for (const auto& f : m->functions()) {
            sim::FlashSocket* s = nullptr;
            if (auto* a = dynamic_cast<sim::AtiAdapter*>(f.get())) s = a->flash();
            if (auto* n = dynamic_cast<sim::NvAdapter*>(f.get())) s = n->eeprom();
            if (s != nullptr) images_[s->cells.path()] = read_file(s->cells.path());
        }
    }
    // With `flash`, the board's flash (the preset's only image file) holds those bytes instead,
    // erased past them.
    std::unique_ptr<sim::Machine> fresh(const std::uint8_t* flash = nullptr,
                                        std::size_t n = 0) const {
        if (flash != nullptr && images_.size() != 1) std::abort();
        for (const auto& [p, bytes] : images_) {
            const Bytes* b = &bytes;
            Bytes mine;
            if (flash != nullptr) {
                mine.assign(bytes.size(), 0xFF);
                std::memcpy(mine.data(), flash, std::min(n, mine.size()));
                b = &mine;
            }
            if (!write_file(p, b->data(), b->size())) std::abort();
        }
        std::string err;
        auto m = sim::load_machine_file(path_, &err);
        if (!m) {
            std::fprintf(stderr, "fuzz: %s\n", err.c_str());
            std::abort();
        }
        return m;
    }

    // The flash image the preset made (for a preset with one flash part).
    const Bytes& image() const {
        if (images_.size() != 1) std::abort();
        return images_.begin()->second;
    }

  private:
    std::filesystem::path path_;
    std::map<std::filesystem::path, Bytes> images_;
};

// The flash part of the first ATI or NV adapter of the machine.
inline sim::FlashSocket* first_flash(sim::Machine* m) {
    for (const auto& f : m->functions()) {
        if (auto* a = dynamic_cast<sim::AtiAdapter*>(f.get()); a != nullptr && a->flash())
            return a->flash();
        if (auto* n = dynamic_cast<sim::NvAdapter*>(f.get()); n != nullptr && n->eeprom())
            return n->eeprom();
    }
    return nullptr;
}

// The four boards the targets that program or read a board choose from with bits 0-1 of their
// mode byte: 0 ati (parallel SST 39SF010A), 1 ati-serial (M25P05), 2 nv-parallel (SST 39VF512),
// 3 nv (serial SST 25VF512). Written into the scratch directory at the first use, after
// LLVMFuzzerInitialize.
inline const PresetMachine& board(unsigned mode) {
    static const PresetMachine boards[4] = {PresetMachine("ati"), PresetMachine("ati-serial"),
                                            PresetMachine("nv-parallel"), PresetMachine("nv")};
    return boards[mode & 3];
}

// Whether that board is one of the NV engine's.
inline bool board_is_nv(unsigned mode) {
    return (mode & 3) >= 2;
}

// The flash part of a machine made from a preset board, which always has one.
inline sim::FlashSocket* board_flash(sim::Machine* m) {
    sim::FlashSocket* flash = first_flash(m);
    if (flash == nullptr) std::abort();
    return flash;
}

// The cells of a part, as its image file holds them (the file is the part's storage, mapped
// shared): one read instead of a model access per cell.
inline Bytes cells_of(const sim::FlashSocket& s) {
    Bytes b = read_file(s.cells.path());
    if (b.size() != s.cells.size()) std::abort();
    return b;
}

// The keys the run reads, as a file on standard input; past them standard input ends.
inline void set_keys(const std::string& keys) {
    const std::filesystem::path p = scratch() / "keys";
    if (!write_file(p, keys.data(), keys.size())) std::abort();
    int fd = open(p.c_str(), O_RDONLY);
    if (fd < 0 || dup2(fd, STDIN_FILENO) < 0) std::abort();
    close(fd);
}

// The hvburn.cfg of the repository, the one the program ships with.
inline const Bytes& shipped_config() {
    static Bytes b = read_file(std::filesystem::path(__FILE__).parent_path() / "../../hvburn.cfg");
    return b;
}

inline void set_config(const void* text, std::size_t n) {
    if (!write_file(scratch() / "hvburn.cfg", text, n)) std::abort();
}

// The set-up of a target that runs program commands, for its LLVMFuzzerInitialize: standard
// output quiet and the shipped hvburn.cfg in the scratch directory.
inline int init_program_target() {
    quiet_stdout();
    set_config(shipped_config().data(), shipped_config().size());
    return 0;
}

// A program command may leave the flash as it was or holding an image of the BIOS file: each
// changed cell holds the file's byte at the image offset, or FFh (the padding past the image, an
// erased cell). The image starts at 0 (a plain image) or at one of the bundle file's offsets.
inline bool holds_image_of(const Bytes& before, const Bytes& after, const Bytes& file) {
    if (after == before) return true;
    std::vector<std::uint64_t> starts{0};
    if (file.size() >= 36 && std::memcmp(file.data(), "$HX0", 4) == 0)
        for (int i = 0; i < 8; ++i) {
            const std::uint8_t* q = file.data() + 4 + 4 * i;
            starts.push_back(q[0] | q[1] << 8 | q[2] << 16 |
                             static_cast<std::uint64_t>(q[3]) << 24);
        }
    for (std::uint64_t p : starts) {
        bool fits = true;
        for (std::size_t i = 0; i < after.size() && fits; ++i) {
            if (after[i] == before[i] || after[i] == 0xFF) continue;
            fits = p + i < file.size() && after[i] == file[p + i];
        }
        if (fits) return true;
    }
    return false;
}

// What a fresh process starts with: the values the program's globals are defined with.
inline void fresh_process() {
    force = 0;
    uncheck = 0;
    debugMode = 0;
    nasic = 0;
    nrom = 0;
    delaycount = 1;
    errorcount = 1;
    DualVGA = 0;
    ID = 0;
    host_clk_override_flag = 0;
    lPtr = 0;
    iSize = 0;
    cCardNo = 0;
    iNewest = 0;
    match = 0;
    chip_flag = 0;
    nIndex = 0;
    bytes_read_from_file = 0;
    user_update_frequency = 0;
    bSuccess = 0;
    nAttempts = 0;
    dw_save_host_clk = 0;
}

// A power cut that ends a run past its virtual-time budget.
struct Cut {};

// One run of the program with `words` after the program name, in the scratch directory, on `m`.
// The configuration tables the program entry allocates for the life of a process are released
// after the run, since here the process lives on. With a budget (virtual nanoseconds), the power
// goes off when it is spent, as `hvburn-sim --cut-at-us` does; the result is then 125.
// `keys` are the keys typed: after them, the error banner is answered with '1'.
inline int run_hvburn(sim::Machine* m, const std::vector<std::string>& words,
                      const std::string& keys = "", std::uint64_t budget_ns = 0) {
    fresh_process();
    set_keys(keys + std::string(16, '1'));
    sim::install(m);
    std::vector<std::string> store;
    store.push_back("hvburn");
    store.insert(store.end(), words.begin(), words.end());
    std::vector<char*> argv;
    for (auto& w : store) argv.push_back(w.data());
    argv.push_back(nullptr);

    int here = open(".", O_RDONLY | O_DIRECTORY);
    if (here < 0 || chdir(scratch().c_str()) != 0) std::abort();
    int rc;
    if (budget_ns != 0) {
        m->set_cut_handler([](const std::string&) { throw Cut{}; });
        m->set_cut_at_ns(m->now_ns() + budget_ns);
    }
    track_begin();
    try {
        rc = hvburn_main(static_cast<int>(store.size()), argv.data());
        track_end(false);
    } catch (const Cut&) {
        // The run stopped dead. What it had set up is released on the dead machine, so that
        // nothing of it reaches the next run's; then what it held goes, as with the process.
        release_all();
        track_end(true);
        asicinfo = nullptr;
        rominfo = nullptr;
        rc = 125;
    }
    std::fflush(stdout);
    if (fchdir(here) != 0) std::abort();
    close(here);
    std::free(asicinfo);
    std::free(rominfo);
    asicinfo = nullptr;
    rominfo = nullptr;
    sim::install(nullptr);
    return rc;
}

}  // namespace fz
