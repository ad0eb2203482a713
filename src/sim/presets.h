// Ready-made machines, written out as machine files for a user to run on and edit.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

// A demo BIOS image a preset puts into one of its boards' flash.
struct PresetImage {
    std::string_view file;                 // the image file the machine text names, "{stem}" too
    std::vector<std::uint8_t> (*build)();  // the bytes, as the adapter reads them
};

struct Preset {
    std::string_view name;
    std::string_view description;  // one line
    std::string_view text;         // the machine file; "{stem}" stands for the file's own stem
    std::span<const PresetImage> images = {};
};

constexpr std::string_view kDefaultPreset = "ati";

std::span<const Preset> all_presets();
const Preset* find_preset(std::string_view name);

// The machine file text of `p` for a file at `machine_path`.
std::string preset_text(const Preset& p, const std::filesystem::path& machine_path);

// Writes the preset to `machine_path` and gives its flash parts fresh images: the preset's demo
// BIOS images, erased flash for the rest. false with *error set when the files cannot be written.
bool write_preset(const Preset& p, const std::filesystem::path& machine_path, std::string* error);

}  // namespace sim
