// hvmatrix: the failure matrix. Every *.toml file beside this one holds rows, one per failure the
// program knows, each naming how it is reached: a scenario run here through hvburn-sim, a test of
// another test binary that asserts it, or the reason no board reaches it. One gtest case per row;
// a failing case names the file and line of its row. README.md in this directory is the format.
//
//   hvmatrix [gtest options]   run the rows
//   hvmatrix --markdown        print the whole matrix as a Markdown document
#include <fnmatch.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <toml++/toml.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "../scenario/harness.h"
#include "imagebuild/nv.h"
#include "sim/presets.h"

namespace fs = std::filesystem;

namespace {

const fs::path kMatrixDir = fs::path(HV_SOURCE_DIR) / "tests" / "matrix";
const char* kMachineFile = "machine.toml";
const char* kStateFile = "hvmatrix-state.toml";

// ---------------------------------------------------------------------------------------------
// Rows

struct FilePatch {
    std::uint64_t at = 0;
    std::string bytes;
};

// An input file the scenario puts into its directory before the run.
struct InputFile {
    std::string name;
    std::string kind;  // "text", "hex", "copy", "symlink", "mkimage", "nvimage", "directory"
    std::string text;  // the text, the hex digits or the name copied
    std::vector<std::string> mkimage;
    imagebuild::NvImageSpec nv;
    std::vector<FilePatch> patches;
    std::optional<std::uint64_t> size;  // cut or padded with FFh to this length
};

struct ExpectFile {
    std::string name;
    std::optional<std::string> text;     // exact content
    std::optional<std::string> same_as;  // same bytes as this file (before the run)
};

// The boards of one file: machine files, each under its name, that rows name and change.
using Boards = std::map<std::string, toml::table>;

// Lays `over` on `base`: a table key by key, an array of tables element by element (elements
// past the end of the base's are added), any other value replaced.
void lay_over(toml::table* base, const toml::table& over) {
    for (const auto& [k, v] : over) {
        toml::node* b = base->get(k);
        if (b != nullptr && b->is_table() && v.is_table()) {
            lay_over(b->as_table(), *v.as_table());
        } else if (b != nullptr && b->is_array_of_tables() && v.is_array_of_tables()) {
            toml::array* ba = b->as_array();
            const toml::array* va = v.as_array();
            for (std::size_t i = 0; i < va->size(); ++i) {
                if (i < ba->size())
                    lay_over(ba->get(i)->as_table(), *va->get(i)->as_table());
                else
                    ba->push_back(*va->get(i)->as_table());
            }
        } else {
            const toml::key& key = k;  // clang 14 cannot capture a structured binding
            v.visit([&](const auto& n) { base->insert_or_assign(key, n); });
        }
    }
}

struct Row {
    std::string area;  // file stem
    std::string file;  // path shown in reports
    unsigned line = 0;
    unsigned number = 0;  // 1-based within its file
    std::string where, condition, message, result, effect;
    std::string form;  // "scenario", "test", "unreachable"
    // scenario
    std::string preset, machine, board;
    std::string banner;  // what stdout must open with; the expectations are of what follows
    std::vector<std::string> args, sim_args;
    std::string keys;
    std::string config = "shipped";  // "shipped", "none" or "text"
    std::string config_text;
    std::vector<InputFile> files;
    std::vector<std::string> expect_stdout, expect_stderr;
    std::optional<std::string> expect_stdout_exact;
    std::vector<std::string> expect_not_stdout;
    std::optional<std::int64_t> expect_status;
    std::vector<ExpectFile> expect_files;
    std::vector<std::string> expect_absent;
    std::vector<std::string> expect_unchanged;
    std::optional<std::vector<std::int64_t>> expect_tones, expect_tones_end;  // ms each
    // test
    std::string test;
    // unreachable
    std::string unreachable;
    std::vector<std::string> problems;  // malformed row: what is wrong
};

std::string where_of(const Row& r) {
    return r.file + ":" + std::to_string(r.line);
}

class RowReader {
  public:
    RowReader(Row* r, const toml::table& t, const Boards& boards) : r_(r), t_(t), boards_(boards) {}

    void read() {
        static const std::set<std::string> known = {"where",
                                                    "condition",
                                                    "message",
                                                    "result",
                                                    "effect",
                                                    "preset",
                                                    "machine",
                                                    "board",
                                                    "board_set",
                                                    "args",
                                                    "sim_args",
                                                    "keys",
                                                    "config",
                                                    "config_text",
                                                    "file",
                                                    "banner",
                                                    "expect_stdout",
                                                    "expect_stderr",
                                                    "expect_stdout_exact",
                                                    "expect_not_stdout",
                                                    "expect_status",
                                                    "expect_file",
                                                    "expect_absent",
                                                    "expect_unchanged",
                                                    "expect_tones",
                                                    "expect_tones_end",
                                                    "test",
                                                    "unreachable"};
        for (const auto& [k, v] : t_) {
            (void)v;
            if (!known.count(std::string(k.str())))
                problem("unknown key '" + std::string(k.str()) + "'");
        }
        str("where", &r_->where, true);
        str("condition", &r_->condition, true);
        str("message", &r_->message, true);
        str("result", &r_->result, true);
        str("effect", &r_->effect, true);

        bool scenario = t_.contains("preset") || t_.contains("machine") || t_.contains("board");
        int forms = (scenario ? 1 : 0) + (t_.contains("test") ? 1 : 0) +
                    (t_.contains("unreachable") ? 1 : 0);
        if (forms != 1) {
            problem("a row has exactly one of preset/machine/board, test, unreachable");
            return;
        }
        if (t_.contains("test")) {
            r_->form = "test";
            str("test", &r_->test, true);
            if (r_->test.find('.') == std::string::npos) problem("'test' is Suite.Name");
            scenario_keys_forbidden();
            return;
        }
        if (t_.contains("unreachable")) {
            r_->form = "unreachable";
            str("unreachable", &r_->unreachable, true);
            if (r_->unreachable.empty()) problem("'unreachable' must say why");
            scenario_keys_forbidden();
            return;
        }
        r_->form = "scenario";
        if (t_.contains("preset") + t_.contains("machine") + t_.contains("board") != 1)
            problem("a scenario has one of preset, machine, board");
        str("preset", &r_->preset, false);
        str("machine", &r_->machine, false);
        if (!r_->preset.empty() && sim::find_preset(r_->preset) == nullptr)
            problem("no preset '" + r_->preset + "'");
        board();
        banner();
        strings("args", &r_->args);
        strings("sim_args", &r_->sim_args);
        str("keys", &r_->keys, false);
        str("config", &r_->config, false);
        if (t_.contains("config_text")) {
            str("config_text", &r_->config_text, false);
            if (t_.contains("config")) problem("config and config_text exclude each other");
            r_->config = "text";
        } else if (r_->config != "shipped" && r_->config != "none") {
            problem("config is \"shipped\" or \"none\" (or give config_text)");
        }
        strings("expect_stdout", &r_->expect_stdout);
        strings("expect_stderr", &r_->expect_stderr);
        strings("expect_not_stdout", &r_->expect_not_stdout);
        if (t_.contains("expect_stdout_exact")) {
            std::string s;
            str("expect_stdout_exact", &s, false);
            r_->expect_stdout_exact = s;
        }
        if (auto v = t_["expect_status"].value<std::int64_t>()) {
            r_->expect_status = *v;
        } else {
            problem("a scenario needs an integer expect_status");
        }
        strings("expect_absent", &r_->expect_absent);
        strings("expect_unchanged", &r_->expect_unchanged);
        integers("expect_tones", &r_->expect_tones);
        integers("expect_tones_end", &r_->expect_tones_end);
        if (const toml::array* a = t_["file"].as_array()) {
            for (const toml::node& n : *a) {
                if (const toml::table* ft = n.as_table())
                    input_file(*ft);
                else
                    problem("each [[row.file]] is a table");
            }
        } else if (t_.contains("file")) {
            problem("'file' is an array of tables ([[row.file]])");
        }
        if (const toml::array* a = t_["expect_file"].as_array()) {
            for (const toml::node& n : *a) {
                const toml::table* ft = n.as_table();
                if (!ft) {
                    problem("each expect_file is a table");
                    continue;
                }
                ExpectFile e;
                if (auto s = (*ft)["name"].value<std::string>())
                    e.name = *s;
                else
                    problem("expect_file needs a name");
                if (auto s = (*ft)["text"].value<std::string>()) e.text = *s;
                if (auto s = (*ft)["same_as"].value<std::string>()) e.same_as = *s;
                if (e.text.has_value() == e.same_as.has_value())
                    problem("expect_file has one of text, same_as");
                r_->expect_files.push_back(e);
            }
        } else if (t_.contains("expect_file")) {
            problem("'expect_file' is an array of tables");
        }
        if (r_->expect_stdout.empty() && !r_->expect_stdout_exact && r_->message != "")
            problem("a scenario whose row has a message checks stdout");
    }

  private:
    Row* r_;
    const toml::table& t_;
    const Boards& boards_;

    void problem(const std::string& s) { r_->problems.push_back(s); }

    void str(const char* key, std::string* out, bool required) {
        const toml::node* n = t_.get(key);
        if (n == nullptr) {
            if (required) problem(std::string("missing '") + key + "'");
            return;
        }
        if (auto s = n->value<std::string>())
            *out = *s;
        else
            problem(std::string("'") + key + "' is a string");
    }

    void strings(const char* key, std::vector<std::string>* out) {
        const toml::node* n = t_.get(key);
        if (n == nullptr) return;
        const toml::array* a = n->as_array();
        if (a == nullptr) {
            problem(std::string("'") + key + "' is an array of strings");
            return;
        }
        for (const toml::node& e : *a) {
            if (auto s = e.value<std::string>())
                out->push_back(*s);
            else
                problem(std::string("'") + key + "' holds strings only");
        }
    }

    void integers(const char* key, std::optional<std::vector<std::int64_t>>* out) {
        const toml::node* n = t_.get(key);
        if (n == nullptr) return;
        const toml::array* a = n->as_array();
        if (a == nullptr) {
            problem(std::string("'") + key + "' is an array of integers");
            return;
        }
        out->emplace();
        for (const toml::node& e : *a) {
            if (auto v = e.value<std::int64_t>())
                (*out)->push_back(*v);
            else
                problem(std::string("'") + key + "' holds integers only");
        }
    }

    // The machine file of a row that names a board: the board with the row's board_set laid on
    // it.
    void board() {
        if (t_.contains("board_set") && !t_.contains("board")) problem("board_set needs a board");
        str("board", &r_->board, false);
        if (r_->board.empty()) return;
        auto it = boards_.find(r_->board);
        if (it == boards_.end()) {
            problem("no board '" + r_->board + "' in this file");
            return;
        }
        toml::table m = it->second;
        if (const toml::node* n = t_.get("board_set")) {
            if (!n->is_table()) {
                problem("board_set is a table laid on the board");
                return;
            }
            lay_over(&m, *n->as_table());
        }
        std::ostringstream o;
        o << m << "\n";
        r_->machine = o.str();
    }

    // The banner and vendor line stdout opens with, by name: the harness keeps their text.
    void banner() {
        std::string name;
        str("banner", &name, false);
        if (name.empty()) return;
        if (name == "plain")
            r_->banner = scenario::kBanner;
        else if (name == "ati")
            r_->banner = scenario::kAti;
        else if (name == "nv")
            r_->banner = scenario::kNv;
        else
            problem("banner is \"plain\", \"ati\" or \"nv\"");
        if (!t_.contains("expect_stdout_exact") && !t_.contains("expect_stdout"))
            problem("a banner opens the stdout that expect_stdout or expect_stdout_exact checks");
    }

    void scenario_keys_forbidden() {
        for (const char* k :
             {"board_set", "banner", "args", "sim_args", "keys", "config", "config_text", "file",
              "expect_stdout", "expect_stderr", "expect_stdout_exact", "expect_not_stdout",
              "expect_status", "expect_file", "expect_absent", "expect_unchanged", "expect_tones",
              "expect_tones_end"})
            if (t_.contains(k)) problem(std::string("'") + k + "' belongs to a scenario row");
    }

    void input_file(const toml::table& ft) {
        InputFile f;
        if (auto s = ft["name"].value<std::string>())
            f.name = *s;
        else
            problem("a file needs a name");
        int kinds = 0;
        for (const char* k : {"text", "hex", "copy", "symlink"}) {
            if (auto s = ft[k].value<std::string>()) {
                f.kind = k;
                f.text = *s;
                ++kinds;
            }
        }
        if (const toml::array* a = ft["mkimage"].as_array()) {
            f.kind = "mkimage";
            ++kinds;
            for (const toml::node& e : *a)
                if (auto s = e.value<std::string>()) f.mkimage.push_back(*s);
        }
        if (const toml::table* nt = ft["nvimage"].as_table()) {
            f.kind = "nvimage";
            ++kinds;
            nv_image(*nt, &f.nv);
        }
        if (auto d = ft["directory"].value<bool>(); d && *d) {
            f.kind = "directory";
            ++kinds;
        }
        if (kinds != 1)
            problem("file '" + f.name +
                    "' has one of text, hex, copy, symlink, mkimage, nvimage, directory");
        if (auto v = ft["size"].value<std::int64_t>()) {
            if (*v < 0)
                problem("file size is not negative");
            else
                f.size = static_cast<std::uint64_t>(*v);
        }
        if (const toml::array* a = ft["patch"].as_array()) {
            for (const toml::node& e : *a) {
                const toml::table* pt = e.as_table();
                auto at = pt ? (*pt)["at"].value<std::int64_t>() : std::nullopt;
                auto hx = pt ? (*pt)["hex"].value<std::string>() : std::nullopt;
                auto tx = pt ? (*pt)["text"].value<std::string>() : std::nullopt;
                if (!at || *at < 0 || hx.has_value() == tx.has_value()) {
                    problem("a patch is { at = N, hex = \"..\" } or { at = N, text = \"..\" }");
                    continue;
                }
                FilePatch p;
                p.at = static_cast<std::uint64_t>(*at);
                if (tx) {
                    p.bytes = *tx;
                } else if (!parse_hex(*hx, &p.bytes)) {
                    problem("patch hex '" + *hx + "' is not pairs of hex digits");
                }
                f.patches.push_back(p);
            }
        }
        if (f.kind == "hex") {
            std::string b;
            if (!parse_hex(f.text, &b)) problem("file hex is not pairs of hex digits");
        }
        r_->files.push_back(f);
    }

  public:
    // An NV image from the builder's defaults (a valid 32 KiB image of device 0141h, card 0,
    // with a control block) and the fields given.
    void nv_image(const toml::table& t, imagebuild::NvImageSpec* s) {
        for (const auto& [k, v] : t) {
            const std::string key(k.str());
            auto n = v.value<std::int64_t>();
            if (key == "control") {
                auto c = v.value<std::string>();
                if (c && *c == "bmp")
                    s->control = imagebuild::NvControl::kBmp;
                else if (c && *c == "bit")
                    s->control = imagebuild::NvControl::kBit;
                else if (c && *c == "none")
                    s->control = imagebuild::NvControl::kNone;
                else
                    problem("nvimage control is \"bmp\", \"bit\" or \"none\"");
            } else if (key == "tag") {
                auto b = v.value<bool>();
                if (b)
                    s->tag = *b;
                else
                    problem("nvimage tag is true or false");
            } else if (!n || *n < 0) {
                problem("nvimage " + key + " is a number");
            } else if (key == "device") {
                s->device_id = static_cast<std::uint16_t>(*n);
            } else if (key == "vendor") {
                s->vendor_id = static_cast<std::uint16_t>(*n);
            } else if (key == "card") {
                s->maker.card_no = static_cast<std::uint8_t>(*n);
            } else if (key == "length") {
                s->length_blocks = static_cast<std::uint8_t>(*n);
            } else if (key == "size") {
                s->size = static_cast<std::size_t>(*n);
            } else {
                problem("nvimage has device, vendor, card, length, size, control, tag; not '" +
                        key + "'");
            }
        }
    }

    static bool parse_hex(const std::string& s, std::string* out) {
        std::string digits;
        for (char c : s) {
            if (c == ' ' || c == '\n' || c == '\t') continue;
            if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
            digits += c;
        }
        if (digits.size() % 2 != 0) return false;
        out->clear();
        for (std::size_t i = 0; i < digits.size(); i += 2)
            out->push_back(static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16)));
        return true;
    }
};

// All rows of all files, in file-name order; a file that does not parse gives one row that
// carries the parse error.
std::vector<Row> load_rows() {
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(kMatrixDir))
        if (e.path().extension() == ".toml") files.push_back(e.path());
    std::sort(files.begin(), files.end());
    std::vector<Row> rows;
    for (const fs::path& p : files) {
        std::string shown = "tests/matrix/" + p.filename().string();
        toml::table top;
        try {
            top = toml::parse_file(p.string());
        } catch (const toml::parse_error& e) {
            Row r;
            r.area = p.stem().string();
            r.file = shown;
            r.line = e.source().begin.line;
            r.where = "(file)";
            r.problems.push_back(std::string(e.description()));
            rows.push_back(r);
            continue;
        }
        unsigned n = 0;
        Boards boards;
        for (const auto& [k, v] : top) {
            std::string problem;
            if (k.str() == "board" && v.is_table()) {
                for (const auto& [name, text] : *v.as_table()) {
                    try {
                        boards[std::string(name.str())] = toml::parse(text.value_or(""));
                    } catch (const toml::parse_error& e) {
                        problem = "board '" + std::string(name.str()) +
                                  "' is no machine file: " + std::string(e.description());
                    }
                    if (!text.is_string())
                        problem =
                            "board '" + std::string(name.str()) + "' is a machine file's text";
                }
            } else if (k.str() != "row") {
                problem = "unknown top-level key '" + std::string(k.str()) + "'";
            }
            if (!problem.empty()) {
                Row r;
                r.area = p.stem().string();
                r.file = shown;
                r.line = k.source().begin.line;
                r.where = "(file)";
                r.problems.push_back(problem);
                rows.push_back(r);
            }
        }
        const toml::array* a = top["row"].as_array();
        if (a == nullptr) continue;
        for (const toml::node& node : *a) {
            Row r;
            r.area = p.stem().string();
            r.file = shown;
            r.line = node.source().begin.line;
            r.number = ++n;
            if (const toml::table* t = node.as_table())
                RowReader(&r, *t, boards).read();
            else
                r.problems.push_back("a row is a table");
            rows.push_back(r);
        }
    }
    return rows;
}

// ---------------------------------------------------------------------------------------------
// Form (2): the tests of the other test binaries

const std::vector<std::string>& known_tests() {
    static std::vector<std::string> names = [] {
        std::vector<std::string> all;
        std::stringstream bins(HV_TEST_BINS);
        std::string bin;
        while (std::getline(bins, bin, ':')) {
            if (bin.empty()) continue;
            std::string cmd = "'" + bin + "' --gtest_list_tests 2>/dev/null";
            std::FILE* p = popen(cmd.c_str(), "r");
            if (p == nullptr) continue;
            std::string suite;
            char line[4096];
            while (std::fgets(line, sizeof line, p) != nullptr) {
                std::string s(line);
                while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
                std::size_t hash = s.find("  #");
                if (hash != std::string::npos) s.erase(hash);
                if (s.empty()) continue;
                if (s[0] != ' ') {
                    suite = s;  // "Suite." (parameterised: "Prefix/Suite.")
                } else {
                    std::size_t b = s.find_first_not_of(' ');
                    all.push_back(suite + s.substr(b));
                }
            }
            pclose(p);
        }
        return all;
    }();
    return names;
}

bool test_exists(const std::string& pattern) {
    for (const std::string& n : known_tests())
        if (n == pattern || fnmatch(pattern.c_str(), n.c_str(), 0) == 0) return true;
    return false;
}

// ---------------------------------------------------------------------------------------------
// Form (1): scenarios

// A text on one line: its line ends written \n and \r, and with `pipes` its '|' written \| (in a
// Markdown table cell, where a bare one would end the cell).
std::string shown(const std::string& s, bool pipes = false) {
    std::string o;
    for (char c : s) {
        if (c == '|' && pipes)
            o += "\\|";
        else if (c == '\n')
            o += "\\n";
        else if (c == '\r')
            o += "\\r";
        else
            o += c;
    }
    return o;
}

// A run's output in a failure report: escaped, and cut in the middle when long.
std::string excerpt(const std::string& s) {
    constexpr std::size_t kHead = 1500, kTail = 1500;
    if (s.size() <= kHead + kTail) return shown(s);
    return shown(s.substr(0, kHead)) + "\" ... " + std::to_string(s.size() - kHead - kTail) +
           " bytes ... \"" + shown(s.substr(s.size() - kTail));
}

bool make_file(const fs::path& dir, const InputFile& f, std::string* why) {
    if (f.kind == "directory") {
        fs::create_directories(dir / f.name);
        return true;
    }
    if (f.kind == "symlink") {
        std::error_code ec;
        fs::create_symlink(f.text, dir / f.name, ec);
        if (ec) *why = "symlink '" + f.name + "': " + ec.message();
        return !ec;
    }
    std::string data;
    if (f.kind == "text") {
        data = f.text;
    } else if (f.kind == "hex") {
        RowReader::parse_hex(f.text, &data);
    } else if (f.kind == "copy") {
        if (!fs::exists(dir / f.text)) {
            *why = "file '" + f.name + "': no '" + f.text + "' to copy";
            return false;
        }
        data = scenario::read_file(dir / f.text);
    } else if (f.kind == "nvimage") {
        imagebuild::Bytes b = imagebuild::nv_image(f.nv);
        data.assign(b.begin(), b.end());
    } else if (f.kind == "mkimage") {
        std::vector<std::string> a = f.mkimage;
        a.push_back("-o");
        a.push_back(f.name);
        scenario::RunResult r = scenario::run(HVMKIMAGE_BIN, a, "", dir);
        if (r.status != 0) {
            *why = "hvburn-mkimage for '" + f.name + "' failed: " + r.err;
            return false;
        }
        data = scenario::read_file(dir / f.name);
    }
    for (const FilePatch& p : f.patches) {
        if (data.size() < p.at + p.bytes.size()) data.resize(p.at + p.bytes.size(), '\xff');
        data.replace(p.at, p.bytes.size(), p.bytes);
    }
    if (f.size) data.resize(*f.size, '\xff');
    scenario::write_file(dir / f.name, data);
    return true;
}

// The speaker's tones of a run, from the simulator's state file: each one's length in ms; a tone
// of another pitch than the program's 4000 Hz is given as a negative length.
std::vector<std::int64_t> tones(const std::string& state) {
    std::vector<std::int64_t> t;
    for (const scenario::Tone& tone : scenario::speaker_tones(state)) {
        const std::int64_t ms = static_cast<std::int64_t>(tone.ms);
        t.push_back(tone.hz == 4000 ? ms : -ms);
    }
    return t;
}

std::string list(const std::vector<std::int64_t>& v) {
    std::string s = "[";
    for (std::size_t i = 0; i < v.size(); ++i) s += (i ? ", " : "") + std::to_string(v[i]);
    return s + "]";
}

void run_scenario(const Row& r) {
    scenario::TempDir dir;
    const fs::path machine = dir.path / kMachineFile;
    if (!r.preset.empty()) {
        std::string error;
        ASSERT_TRUE(sim::write_preset(*sim::find_preset(r.preset), machine, &error)) << error;
    } else {
        scenario::write_file(machine, r.machine);
    }
    if (r.config == "shipped")
        fs::copy_file(fs::path(HV_SOURCE_DIR) / "hvburn.cfg", dir.path / "hvburn.cfg");
    else if (r.config == "text")
        scenario::write_file(dir.path / "hvburn.cfg", r.config_text);
    for (const InputFile& f : r.files) {
        std::string why;
        ASSERT_TRUE(make_file(dir.path, f, &why)) << why;
    }
    std::map<std::string, std::string> before;
    for (const std::string& n : r.expect_unchanged) {
        if (fs::exists(dir.path / n)) before[n] = scenario::read_file(dir.path / n);
    }
    for (const ExpectFile& e : r.expect_files)
        if (e.same_as && fs::exists(dir.path / *e.same_as))
            before[*e.same_as] = scenario::read_file(dir.path / *e.same_as);

    // The state is always kept: whatever the row's outcome, the command must leave the adapters'
    // BARs, command registers and write gates as it found them.
    std::vector<std::string> words = r.sim_args;
    words.insert(words.begin(), {"--machine", kMachineFile, "--state-out", kStateFile});
    words.push_back("--");
    words.insert(words.end(), r.args.begin(), r.args.end());
    scenario::RunResult res = scenario::run_sim(words, r.keys, dir.path);

    const std::string context =
        "\n  stdout: \"" + excerpt(res.out) + "\"\n  stderr: \"" + excerpt(res.err) + "\"";
    if (r.expect_status) {
        EXPECT_EQ(res.status, *r.expect_status) << "exit status" << context;
    }
    // After the banner the row names, the expectations check the rest.
    std::size_t from = 0;
    if (!r.banner.empty()) {
        if (res.out.rfind(r.banner, 0) == 0)
            from = r.banner.size();
        else
            ADD_FAILURE() << "stdout does not open with \"" << shown(r.banner) << "\"" << context;
    }
    const std::size_t opened = from;
    for (const std::string& frag : r.expect_stdout) {
        std::size_t at = res.out.find(frag, from);
        if (at == std::string::npos) {
            ADD_FAILURE() << "stdout lacks \"" << shown(frag) << "\""
                          << (res.out.find(frag) != std::string::npos
                                  ? " after the fragment before it"
                                  : "")
                          << context;
            break;
        }
        from = at + frag.size();
    }
    if (r.expect_stdout_exact) {
        EXPECT_EQ(shown(res.out.substr(opened)), shown(*r.expect_stdout_exact)) << context;
    }
    for (const std::string& frag : r.expect_not_stdout)
        EXPECT_EQ(res.out.find(frag), std::string::npos)
            << "stdout holds \"" << shown(frag) << "\"" << context;
    from = 0;
    for (const std::string& frag : r.expect_stderr) {
        std::size_t at = res.err.find(frag, from);
        if (at == std::string::npos) {
            ADD_FAILURE() << "stderr lacks \"" << shown(frag) << "\"" << context;
            break;
        }
        from = at + frag.size();
    }
    // A run stopped by a power cut or the time bound writes no state: nothing ran to an end.
    if (fs::exists(dir.path / kStateFile)) {
        std::vector<std::string> power_on_words = {"--machine", kMachineFile,      "--cut-at-us",
                                                   "0",         "--cut-state-out", "power-on.toml",
                                                   "--"};
        scenario::RunResult on = scenario::run_sim(power_on_words, "", dir.path);
        EXPECT_EQ(on.status, 125) << on.err;
        EXPECT_EQ(scenario::set_up_state(scenario::read_file(dir.path / kStateFile)),
                  scenario::set_up_state(scenario::read_file(dir.path / "power-on.toml")))
            << "the run left the adapter set up" << context;
    }
    const bool want_state = r.expect_tones || r.expect_tones_end;
    if (want_state) {
        std::vector<std::int64_t> got = tones(scenario::read_file(dir.path / kStateFile));
        if (r.expect_tones) {
            EXPECT_EQ(list(got), list(*r.expect_tones)) << "tones (ms)" << context;
        }
        if (r.expect_tones_end) {
            const auto& want = *r.expect_tones_end;
            std::vector<std::int64_t> tail(
                got.end() - static_cast<std::ptrdiff_t>(std::min(got.size(), want.size())),
                got.end());
            EXPECT_EQ(list(tail), list(want)) << "the last tones (ms) of " << list(got) << context;
        }
    }
    for (const std::string& n : r.expect_absent)
        EXPECT_FALSE(fs::exists(dir.path / n)) << "'" << n << "' exists" << context;
    for (const std::string& n : r.expect_unchanged) {
        // An image file shorter than its flash part stands for erased cells past its end (a
        // missing one for an erased part), and the simulator writes the whole part back: compare
        // with the padded content.
        auto it = before.find(n);
        std::string now = fs::exists(dir.path / n) ? scenario::read_file(dir.path / n) : "";
        std::string was = it == before.end() ? "" : it->second;
        if (now.size() > was.size()) was.resize(now.size(), '\xff');
        EXPECT_TRUE(now == was) << "'" << n << "' changed" << context;
    }
    for (const ExpectFile& e : r.expect_files) {
        if (!fs::exists(dir.path / e.name)) {
            ADD_FAILURE() << "'" << e.name << "' does not exist" << context;
            continue;
        }
        std::string got = scenario::read_file(dir.path / e.name);
        if (e.text) {
            EXPECT_EQ(shown(got), shown(*e.text)) << "content of '" << e.name << "'" << context;
        } else {
            auto it = before.find(*e.same_as);
            if (it == before.end())
                ADD_FAILURE() << "no '" << *e.same_as << "' before the run";
            else
                EXPECT_TRUE(got.compare(0, it->second.size(), it->second) == 0)
                    << "'" << e.name << "' does not begin with what '" << *e.same_as << "' held"
                    << context;
        }
    }
}

// The program's own sources, for the names a row's `where` gives.
const std::string& program_sources() {
    static const std::string text = [] {
        std::string all;
        for (const char* d : {"src", "include"})
            for (const auto& e : fs::recursive_directory_iterator(fs::path(HV_SOURCE_DIR) / d))
                if (e.is_regular_file()) all += scenario::read_file(e.path()) + "\n";
        return all;
    }();
    return text;
}

bool word_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

bool names_a_function(const std::string& name) {
    const std::string& src = program_sources();
    for (std::size_t at = src.find(name); at != std::string::npos; at = src.find(name, at + 1)) {
        bool starts = at == 0 || !word_char(src[at - 1]);
        bool ends = at + name.size() == src.size() || !word_char(src[at + name.size()]);
        if (starts && ends) return true;
    }
    return false;
}

// `where` is one or more names of the program, separated by commas, each perhaps followed by a
// remark in parentheses: the names that do not occur in the sources.
std::vector<std::string> unknown_names(const std::string& where) {
    std::string plain;
    int depth = 0;
    for (char c : where) {
        if (c == '(')
            ++depth;
        else if (c == ')')
            depth = depth > 0 ? depth - 1 : 0;
        else if (depth == 0)
            plain += c;
    }
    std::vector<std::string> bad;
    std::stringstream in(plain);
    for (std::string name; std::getline(in, name, ',');) {
        name.erase(0, name.find_first_not_of(' '));
        name.erase(name.find_last_not_of(' ') + 1);
        if (name.empty() || !names_a_function(name)) bad.push_back(name);
    }
    return bad;
}

// What the rows expect in stdout, all of it, one text after another.
std::string& printed_texts() {
    static std::string all;
    return all;
}

class RowTest : public testing::Test {
  public:
    explicit RowTest(Row r) : row_(std::move(r)) {}
    void TestBody() override {
        SCOPED_TRACE(where_of(row_) + ": row " + std::to_string(row_.number) + " (" + row_.where +
                     ": " + row_.condition + ")");
        for (const std::string& p : row_.problems) ADD_FAILURE() << "malformed row: " << p;
        if (!row_.problems.empty()) return;
        for (const std::string& n : unknown_names(row_.where))
            ADD_FAILURE() << "where: '" << n << "' is no name in src/ or include/";
        // A text the program no longer prints makes an absence check that always passes, as one
        // left behind when a message changed does: each is a string of the program's sources
        // or, for a line it composes, one a row sees printed.
        for (const std::string& f : row_.expect_not_stdout)
            if (program_sources().find(shown(f)) == std::string::npos &&
                printed_texts().find(f) == std::string::npos)
                ADD_FAILURE() << "expect_not_stdout: \"" << shown(f)
                              << "\" is in no string of src/ and in no row's expected stdout, "
                                 "so its absence shows nothing";
        if (row_.form == "test") {
            EXPECT_TRUE(test_exists(row_.test))
                << "no test '" << row_.test << "' in " << HV_TEST_BINS;
        } else if (row_.form == "scenario") {
            run_scenario(row_);
        }
    }

  private:
    Row row_;
};

std::string test_name(const Row& r) {
    std::string n = "row" + std::to_string(r.number) + "_";
    for (char c : r.where) n += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return n;
}

// ---------------------------------------------------------------------------------------------
// Markdown

std::string cell(const std::string& s) {
    return shown(s, true);
}

std::string code(const std::string& s) {
    if (s.empty()) return "";
    std::string c = cell(s);
    std::string fence = c.find('`') != std::string::npos ? "`` " : "`";
    std::string close = fence == "`` " ? " ``" : "`";
    return fence + c + close;
}

std::string command_line(const Row& r) {
    std::string s = "hvburn";
    for (const std::string& a : r.args) s += " " + a;
    return s;
}

std::string reached_by(const Row& r) {
    if (r.form == "test") return "test " + code(r.test);
    if (r.form == "unreachable") return "unreachable: " + cell(r.unreachable);
    std::string s = r.preset.empty() ? "machine file" : "preset " + code(r.preset);
    if (!r.sim_args.empty()) {
        std::string o;
        for (const std::string& a : r.sim_args) o += (o.empty() ? "" : " ") + a;
        s += ", " + code(o);
    }
    if (r.config == "none") s += ", no hvburn.cfg";
    if (r.config == "text") s += ", own hvburn.cfg";
    if (!r.keys.empty()) s += ", keys " + code(r.keys);
    if (!r.files.empty()) {
        std::string f;
        for (const InputFile& i : r.files)
            f += (f.empty() ? "" : ", ") + i.name + " (" + i.kind + ")";
        s += ", files " + cell(f);
    }
    s += ": " + code(command_line(r));
    if (r.expect_status) s += " → " + std::to_string(*r.expect_status);
    return s;
}

int print_markdown(const std::vector<Row>& rows) {
    std::printf(
        "# Failure matrix\n\n"
        "Every failure the program handles, what it prints, what it returns and what it does to "
        "the hardware and the files, and how the test suite reaches it. Generated from "
        "tests/matrix/*.toml by `hvmatrix --markdown` (see tests/matrix/README.md); do not edit "
        "by hand.\n");
    std::string area;
    std::size_t scenarios = 0, tests = 0, unreachable = 0, bad = 0;
    for (const Row& r : rows) {
        if (r.area != area) {
            area = r.area;
            std::printf(
                "\n## %s (%s)\n\n"
                "| # | Where | Condition | Message | Result | Effect | Reached by |\n"
                "|---|---|---|---|---|---|---|\n",
                area.c_str(), r.file.c_str());
        }
        if (!r.problems.empty()) {
            ++bad;
            std::printf("| %u | %s | malformed row (line %u): %s | | | | |\n", r.number,
                        cell(r.where).c_str(), r.line, cell(r.problems.front()).c_str());
            continue;
        }
        if (r.form == "scenario") ++scenarios;
        if (r.form == "test") ++tests;
        if (r.form == "unreachable") ++unreachable;
        std::printf("| %u | %s | %s | %s | %s | %s | %s |\n", r.number, code(r.where).c_str(),
                    cell(r.condition).c_str(), code(r.message).c_str(), cell(r.result).c_str(),
                    cell(r.effect).c_str(), reached_by(r).c_str());
    }
    std::printf(
        "\n%zu rows: %zu reached by a scenario, %zu by a test, %zu unreachable on any board%s.\n",
        rows.size(), scenarios, tests, unreachable,
        bad ? (", " + std::to_string(bad) + " malformed").c_str() : "");
    return bad ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<Row> rows = load_rows();
    for (int i = 1; i < argc; ++i)
        if (std::string(argv[i]) == "--markdown") return print_markdown(rows);
    testing::InitGoogleTest(&argc, argv);
    for (const Row& r : rows) {
        printed_texts() += r.banner + r.expect_stdout_exact.value_or("") + "\n";
        for (const std::string& f : r.expect_stdout) printed_texts() += f + "\n";
    }
    for (const Row& r : rows) {
        std::string file = (kMatrixDir / fs::path(r.file).filename()).string();
        testing::RegisterTest(r.area.c_str(), test_name(r).c_str(), nullptr, nullptr, file.c_str(),
                              static_cast<int>(r.line),
                              [r]() -> testing::Test* { return new RowTest(r); });
    }
    return RUN_ALL_TESTS();
}
