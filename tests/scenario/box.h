// A scratch directory for one scenario: the shipped hvburn.cfg, a machine file m.toml, and
// hvburn-sim run in it with the words the user types.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "harness.h"

namespace scenario {

struct Box {
    TempDir dir;
    // An empty `machine` leaves m.toml to a preset (see preset()).
    explicit Box(const std::string& machine = "") {
        std::filesystem::copy_file(std::filesystem::path(HV_SOURCE_DIR) / "hvburn.cfg",
                                   dir.path / "hvburn.cfg");
        if (!machine.empty()) write_file(dir.path / "m.toml", machine);
    }
    void preset(const std::string& name) {
        run_sim({"--machine", "m.toml", "--preset", name, "--", "-nl"}, "", dir.path);
    }
    void put(const std::string& name, const std::string& bytes) {
        write_file(dir.path / name, bytes);
    }
    // hvburn's `words` with `keys` on standard input (through a pipe with `piped`); `sim` are
    // hvburn-sim's own options.
    RunResult run(std::vector<std::string> words, const std::string& keys = "",
                  std::vector<std::string> sim = {}, bool piped = false) {
        std::vector<std::string> all = {"--machine", "m.toml"};
        all.insert(all.end(), sim.begin(), sim.end());
        all.push_back("--");
        all.insert(all.end(), words.begin(), words.end());
        return run_sim(all, keys, dir.path, 0, piped);
    }
    std::string file(const std::string& name) const { return read_file(dir.path / name); }
    bool has(const std::string& name) const { return std::filesystem::exists(dir.path / name); }
};

}  // namespace scenario
