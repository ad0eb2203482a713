// The serial links as a logic analyser sees them: every serial flow of both engines run with
// --vcd and --spi-log, the dump decoded by sigrok's SPI decoder, and the decoded frames compared,
// byte for byte, with the log the part models keep of the commands they received. The decoder
// and the models were written by different people; where they agree on every frame, the lines
// in the dump are the lines the part sees.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "box.h"
#include "harness.h"
#include "imagebuild/image.h"
#include "imagebuild/nv.h"
#include "safefile/safefile.h"
#include "sha256.h"

namespace fs = std::filesystem;
using scenario::Box;
using scenario::RunResult;

namespace {

// One command on the link: the bytes to the part and the bytes it drove back.
struct Frame {
    std::string in;
    std::string out;
    bool operator==(const Frame&) const = default;
};

std::string where_is(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
    for (std::string d; std::getline(dirs, d, ':');) {
        const fs::path p = fs::path(d) / program;
        if (!d.empty() && ::access(p.c_str(), X_OK) == 0) return p;
    }
    return "";
}

// The part models' log (--spi-log): "<ns> <board> IN... | OUT...", one line per command.
std::vector<Frame> logged(const std::string& log, const std::string& board) {
    std::vector<Frame> v;
    // Cut by position, not read word by word: a whole-part write logs half a million bytes, and
    // each share of its dump reads the log again.
    const std::string head = " " + board + " ";
    for (std::size_t at = 0; at < log.size();) {
        std::size_t eol = log.find('\n', at);
        if (eol == std::string::npos) eol = log.size();
        const std::size_t name = log.find(' ', at);
        if (name < eol && log.compare(name, head.size(), head) == 0) {
            const std::size_t from = name + head.size();
            const std::size_t bar = std::min(log.find('|', from), eol);
            Frame f;
            f.in = log.substr(from, bar - from);
            while (!f.in.empty() && f.in.back() == ' ') f.in.pop_back();
            if (bar + 2 < eol) f.out = log.substr(bar + 2, eol - bar - 2);
            v.push_back(f);
        }
        at = eol + 1;
    }
    return v;
}

// The word after each `declaration` in the dump's header, in order.
std::vector<std::string> declared(const std::string& vcd, const std::string& declaration) {
    std::vector<std::string> v;
    for (std::size_t at = vcd.find(declaration); at != std::string::npos;
         at = vcd.find(declaration, at + 1)) {
        const std::size_t from = at + declaration.size();
        v.push_back(vcd.substr(from, vcd.find(' ', from) - from));
    }
    return v;
}

// The boards the dump holds, by their scopes.
std::vector<std::string> scopes(const std::string& vcd) {
    return declared(vcd, "$scope module ");
}

// The value of "key": "..." in one line of sigrok's JSON trace.
std::string json_value(const std::string& line, const std::string& key) {
    const std::size_t at = line.find("\"" + key + "\": \"");
    if (at == std::string::npos) return "";
    const std::size_t from = at + key.size() + 5;
    return line.substr(from, line.find('"', from) - from);
}

// The decode cache: with HVBURN_DECODE_CACHE naming a directory, the decoder's output is kept
// there under a key of everything it depends on, so that the builds of a CI run, and the runs
// after them, decode each dump once. The dumps are the same bytes in every build (virtual time),
// and their decoding is most of these tests' time.
fs::path decode_cache_dir() {
    const char* d = std::getenv("HVBURN_DECODE_CACHE");
    return d != nullptr ? d : "";
}

// The key of an output: the dump's bytes, the decoder's arguments and sigrok's version text
// (its decoders are part of it, and so is the directory the environment may take them from
// instead). Each field goes in after its length, so that no two lists of fields hash the same
// bytes.
std::string decode_key(const std::string& version, const std::vector<std::string>& args,
                       const std::string& dump) {
    scenario::Sha256 h;
    auto field = [&h](const std::string& s) { h.add(std::to_string(s.size()) + ":").add(s); };
    field(version);
    for (const std::string& a : args) field(a);
    field(dump);
    return h.hex();
}

// A cached output, when `file` is one: never through a symbolic link.
bool read_cached(const fs::path& file, std::string* out) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    out->clear();
    char buf[65536];
    for (ssize_t n = 1; ok && n != 0;) {
        n = ::read(fd, buf, sizeof buf);
        if (n < 0) ok = false;
        if (n > 0) out->append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return ok;
}

// Stores an output whole or not at all, as the tools write their files (a temporary name beside
// the key, synced, then renamed over it; never through a link), so that a reader or a run cut
// short never sees a part of it. A store that fails costs only the next run's decoding: a
// diagnostic, no failure.
void store_cached(const fs::path& dir, const std::string& key, const std::string& out) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    safefile::Output o;
    std::string error;
    // A short write shows in the commit, which then keeps the old name as it was.
    if (o.open((dir / key).string(), &error)) {
        std::fwrite(out.data(), 1, out.size(), o.stream());
        if (o.commit(&error)) return;
    }
    std::fprintf(stderr, "decode cache: %s\n", error.c_str());
}

// sigrok-cli with `args` in `dir`, or its output from the cache `cache` (none when empty);
// `hit` tells which.
RunResult sigrok_run(const std::vector<std::string>& args, const fs::path& dir,
                     const std::string& dump, const fs::path& cache, bool* hit) {
    const std::string sigrok = where_is("sigrok-cli");
    *hit = false;
    std::string key;
    if (!cache.empty()) {
        static const RunResult version = scenario::run(sigrok, {"--version"}, "", dir);
        const char* decoders = std::getenv("SIGROKDECODE_DIR");
        if (version.status == 0)
            key = decode_key(version.out + "\nSIGROKDECODE_DIR=" + (decoders ? decoders : ""), args,
                             scenario::read_file(dir / dump));
    }
    RunResult r;
    if (!key.empty() && read_cached(cache / key, &r.out)) {
        r.status = 0;
        *hit = true;
        return r;
    }
    r = scenario::run(sigrok, args, "", dir);
    if (!key.empty() && r.status == 0) store_cached(cache, key, r.out);
    return r;
}

// sigrok's SPI decoder on one board's lines: a frame per chip-select assertion. With a cache
// directory the output may come from it (`hit`), parsed as a fresh one.
std::vector<Frame> decoded(const fs::path& dir, const std::string& vcd, const std::string& board,
                           std::string* error, const fs::path& cache = decode_cache_dir(),
                           bool* hit = nullptr) {
    // One sample per 100 ns on an NV board (every bus access costs a multiple of it), per 25 ns
    // on an ATI board (half a bit of the controller's 20 MHz clock); idle stretches (erase waits)
    // shortened to 1000 samples. The decoder follows the clock edges, not the time between them.
    const std::string rate = board.rfind("nv_", 0) == 0 ? "100" : "25";
    const std::vector<std::string> args = {"-I",
                                           "vcd:downsample=" + rate + ":compress=1000",
                                           "-i",
                                           vcd,
                                           "-P",
                                           "spi:clk=" + board + "_clk:mosi=" + board +
                                               "_mosi:miso=" + board + "_miso:cs=" + board +
                                               "_cs_n",
                                           "-A",
                                           "spi=mosi-transfer:miso-transfer",
                                           "--protocol-decoder-jsontrace"};
    bool cached = false;
    RunResult r = sigrok_run(args, dir, vcd, cache, &cached);
    if (hit != nullptr) *hit = cached;
    if (r.status != 0) *error = "sigrok-cli failed (" + std::to_string(r.status) + "): " + r.err;
    std::vector<Frame> v;
    std::vector<std::string> in, out;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        if (line.find("\"ph\": \"B\"") == std::string::npos) continue;
        const std::string tid = json_value(line, "tid");
        (tid == "MOSI transfer" ? in : out).push_back(json_value(line, "name"));
    }
    for (std::size_t i = 0; i < std::max(in.size(), out.size()); ++i)
        v.push_back({i < in.size() ? in[i] : "(none)", i < out.size() ? out[i] : "(none)"});
    return v;
}

std::string shorten(const std::string& bytes) {
    return bytes.size() > 72
               ? bytes.substr(0, 72) + " ... (" + std::to_string((bytes.size() + 1) / 3) + " bytes)"
               : bytes;
}

std::string nv_image(std::uint8_t blocks) {
    imagebuild::NvImageSpec s;
    s.length_blocks = blocks;
    const auto b = imagebuild::nv_image(s);
    return std::string(b.begin(), b.end());
}

std::string ati_image(std::uint8_t blocks) {
    imagebuild::AtiImageSpec s;
    s.device_id = 0x5B60;
    s.part_text = "113-37001-202";
    s.maker.card_no = 1;
    s.length_blocks = blocks;
    s.sign_on = "\r\nHALVORN TEST VGA BIOS";
    const auto b = imagebuild::ati_image(s);
    return std::string(b.begin(), b.end());
}

// Quick parts: the writers poll the status all through an erase, a 2 s erase polled at the
// bus's pace is a million frames, and the decoder takes some microseconds a bit.
const std::string kQuick =
    "timing = { program_us = 20, sector_erase_us = 200, chip_erase_us = 200 }\n";

std::string nv_board(const std::string& part) {
    return "[[device]]\ntype = \"nv\"\nbus = 2\ndevice = 0\ndevice_id = 0x0141\nlink = \"pcie\"\n"
           "command = 0x0003\nbars = { regs = 0xf0000000 }\n[device.eeprom]\npart = \"" +
           part + "\"\nimage = \"nv0.rom\"\n" + kQuick +
           (part == "spi-custom" ? "size = 0x10000\nreplies = { 0xAB = [0x7F, 0x9D, 0x7B] }\n"
                                 : "");
}

std::string ati_board(const std::string& part) {
    return "[[device]]\ntype = \"ati\"\nbus = 1\ndevice = 0\ndevice_id = 0x5B60\nlink = \"pcie\"\n"
           "command = 0x0003\nstrap = 6\n"
           "bars = { fb = 0xd0000000, io = 0xc000, regs = 0xfe000000, rom = 0x0 }\n"
           "[device.flash]\npart = \"" +
           part + "\"\nimage = \"ati0.rom\"\n" + kQuick;
}

struct Flow {
    const char* name;  // the test's name
    bool nv;           // the NV engine, else the ATI one
    const char* part;
    std::vector<std::string> words;
    // Opcodes that must head some command of the log: the flow really went through the
    // identification, erase, program, lock probe or write disable it stands for.
    std::vector<std::string> opcodes;
    // hvburn-sim's own options, and the exit status they give.
    std::vector<std::string> sim = {};
    int status = 0;
    const char* beside = nullptr;  // the part of an ATI board beside the one the flow is for
    // The decoder's time goes by the bit, some microseconds each: a dump of whole-part writes is
    // decoded in this many ctest cases, each a share of its frames, so that they run side by side.
    int parts = 1;
};

// The writers each program a small image where they program the file's length (NV and the ISSI
// writer), the whole part where they program the part (the other ATI writers); -s and -i for
// the identification and the lock probe. The ATI SST writer stores the part byte by byte, four
// million bits for 64 KiB: a power cut after its first 256 bytes keeps the decoding short.
const Flow kFlows[] = {
    {"NvSaveSst25vf512", true, "sst25vf512", {"-s", "saved.rom"}, {"15", "AB"}},
    {"NvProgramSst25vf512",
     true,
     "sst25vf512",
     {"-p", "bios.rom"},
     {"AB", "06", "50", "01", "05", "60", "AF", "04"}},
    {"NvProgramSst45lf010", true, "sst45lf010", {"-p", "bios.rom"}, {"90", "9F", "60", "10"}},
    {"NvProgramAt25f512", true, "at25f512", {"-p", "bios.rom"}, {"15", "06", "62", "05", "02"}},
    {"NvProgramAt25f1024", true, "at25f1024", {"-p", "bios.rom"}, {"15", "06", "62", "02"}},
    {"NvProgramM25p05", true, "m25p05", {"-p", "bios.rom"}, {"AB", "06", "C7", "05", "02"}},
    {"NvProgramPm25lv512", true, "pm25lv512", {"-p", "bios.rom"}, {"AB", "06", "02"}},
    // The parts the NV engine only identifies (or does not know).
    {"NvSaveM25p10", true, "m25p10", {"-s", "saved.rom"}, {"AB"}},
    {"NvSavePm25lv010", true, "pm25lv010", {"-s", "saved.rom"}, {"AB"}},
    {"NvSaveIce25p05", true, "ice25p05", {"-s", "saved.rom"}, {"AB"}},
    {"NvSaveIssi25", true, "issi25", {"-s", "saved.rom"}, {"AB"}},
    {"NvSaveSpiCustom", true, "spi-custom", {"-s", "saved.rom"}, {"15", "AB"}},
    // Two boards, two scopes: the NV engine runs, the ATI board's lines stay still.
    {"NvSaveBesideAnAtiBoard",
     true,
     "sst25vf512",
     {"-s", "saved.rom"},
     {"15", "AB"},
     {},
     0,
     "m25p05"},
    // ATI: the listing probes the lock of the part and disables writes after it.
    {"AtiListingM25p05",
     false,
     "m25p05",
     {"-i"},
     {"15", "AB", "05", "02", "04"},
     {},
     0,
     nullptr,
     4},
    {"AtiProgramM25p05",
     false,
     "m25p05",
     {"-f", "-u", "bios.rom"},
     {"06", "C7", "02", "04"},
     {},
     0,
     nullptr,
     3},
    {"AtiProgramAt25f512",
     false,
     "at25f512",
     {"-f", "-u", "bios.rom"},
     {"15", "62", "02"},
     {},
     0,
     nullptr,
     3},
    {"AtiProgramSst25vf512",
     false,
     "sst25vf512",
     {"-f", "-u", "bios.rom"},
     {"50", "01", "06", "60", "05", "02"},
     {"--cut-during", "program:256"},
     125},
    {"AtiProgramPm25lv512",
     false,
     "pm25lv512",
     {"-f", "-u", "bios.rom"},
     {"06", "C7", "02"},
     {},
     0,
     nullptr,
     3},
    {"AtiProgramIssi25", false, "issi25", {"-f", "-u", "bios.rom"}, {"06", "02", "04"}},
};

// One ctest case: a flow, and which of its shares of frames it decodes.
struct Share {
    const Flow* flow;
    int part;  // from 0
};

std::vector<Share> shares() {
    std::vector<Share> v;
    for (const Flow& f : kFlows)
        for (int k = 0; k < f.parts; ++k) v.push_back({&f, k});
    return v;
}

// Names the flow in the listing, where gtest would dump the table row's bytes.
void PrintTo(const Share& s, std::ostream* os) {
    *os << s.flow->name << " part " << s.part + 1 << " of " << s.flow->parts;
}

// The frames [from, to) of a board's log, in shares of nearly equal bytes: the decoder's time.
std::pair<std::size_t, std::size_t> share_frames(const std::vector<Frame>& frames, int part,
                                                 int parts) {
    std::vector<std::size_t> before(frames.size() + 1, 0);  // bytes before frame i
    for (std::size_t i = 0; i < frames.size(); ++i)
        before[i + 1] = before[i] + frames[i].in.size() + frames[i].out.size();
    auto first_at = [&](int k) {
        const std::size_t bytes =
            before.back() * static_cast<std::size_t>(k) / static_cast<std::size_t>(parts);
        return static_cast<std::size_t>(std::lower_bound(before.begin(), before.end() - 1, bytes) -
                                        before.begin());
    };
    return {first_at(part), part + 1 == parts ? frames.size() : first_at(part + 1)};
}

// The dump cut to the frames [from, to) of the board whose chip select has the identifier
// `cs`: the header, every line's level where frame `from` begins, then the changes up to the
// time frame `to` begins. A frame begins where the chip select falls, so the cut falls between
// frames, where the select is high and the decoder is between transfers.
std::string cut_dump(const std::string& vcd, const std::vector<std::string>& ids,
                     const std::string& cs, std::size_t from, std::size_t to) {
    const std::string end_defs = "$enddefinitions $end\n";
    const std::size_t body = vcd.find(end_defs) + end_defs.size();
    // The time stamp line of the change at `at`, or where the dump ends.
    auto stamp_of = [&](std::size_t at) {
        return at == std::string::npos ? vcd.size() : vcd.rfind("\n#", at) + 1;
    };
    const std::string fall = "\n0" + cs + "\n";
    std::size_t at = body - 1, start = body, stop = vcd.size();
    for (std::size_t falls = 0; falls <= to; ++falls) {
        at = vcd.find(fall, at + 1);
        if (falls == from && from != 0) start = stamp_of(at);
        if (falls == to || at == std::string::npos) {
            stop = stamp_of(at);
            break;
        }
    }
    std::string out = vcd.substr(0, body);
    if (from != 0) {
        // Each line's level where the share begins: its last change before it, found by
        // going back line by line (the clock and data lines change every few lines).
        std::vector<char> level(ids.size(), 0);
        std::size_t left = ids.size();
        for (std::size_t end = start - 1; left != 0 && end >= body;) {
            const std::size_t begin = vcd.rfind('\n', end - 1) + 1;
            const std::string_view line = std::string_view(vcd).substr(begin, end - begin);
            end = begin - 1;
            if (line.empty() || line[0] == '#' || line[0] == '$') continue;
            for (std::size_t i = 0; i < ids.size(); ++i)
                if (level[i] == 0 && line.substr(1) == ids[i]) {
                    level[i] = line[0];
                    --left;
                }
        }
        out += "#0\n$dumpvars\n";
        for (std::size_t i = 0; i < ids.size(); ++i)
            out += (level[i] != 0 ? level[i] : 'x') + ids[i] + "\n";
        out += "$end\n";
    }
    // The next frame's time stamp ends the share: the decoder takes the levels up to it, and
    // so sees the select rise after the last frame.
    const std::size_t stamp_end = stop == vcd.size() ? stop : vcd.find('\n', stop) + 1;
    return out + vcd.substr(start, stamp_end - start);
}

// The identifiers of the dump's wires, from its header.
std::vector<std::string> wire_ids(const std::string& vcd) {
    return declared(vcd, "$var wire 1 ");
}

// The identifier of a wire in the dump's header.
std::string wire_id(const std::string& vcd, const std::string& name) {
    const std::size_t at = vcd.find(" " + name + " $end");
    if (at == std::string::npos) return "";
    const std::size_t from = vcd.rfind(' ', at - 1) + 1;
    return vcd.substr(from, at - from);
}

class Wires : public ::testing::TestWithParam<Share> {};

TEST_P(Wires, DecodedFramesAreTheCommandsThePartReceived) {
    const Flow& f = *GetParam().flow;
    const int part = GetParam().part;
    ASSERT_FALSE(where_is("sigrok-cli").empty())
        << "sigrok-cli is not installed: scripts/setup installs it (Debian package sigrok-cli)";
    const std::string machine = f.nv ? nv_board(f.part) : ati_board(f.part);
    Box b(f.beside != nullptr ? ati_board(f.beside) + machine : machine);
    b.put("bios.rom", f.nv ? nv_image(4) : ati_image(8));
    std::vector<std::string> sim = {"--vcd", "w.vcd", "--spi-log", "w.log"};
    sim.insert(sim.end(), f.sim.begin(), f.sim.end());
    RunResult r = b.run(f.words, "y\ny\ny\n", sim);
    ASSERT_EQ(r.status, f.status) << r.out << r.err;

    const std::string log = b.file("w.log");
    const std::string vcd = b.file("w.vcd");
    const std::vector<std::string> boards = scopes(vcd);
    ASSERT_EQ(boards.size(), f.beside != nullptr ? 2u : 1u)
        << "one scope per board with a serial part";
    ASSERT_TRUE(f.parts == 1 || boards.size() == 1u) << "a dump in shares holds one board";
    std::set<std::string> heads;
    for (const std::string& board : boards) {
        SCOPED_TRACE(board);
        const std::vector<Frame> all = logged(log, board);
        for (const Frame& fr : all) heads.insert(fr.in.substr(0, 2));
        auto [from, to] = share_frames(all, part, f.parts);
        const std::vector<Frame> want(all.begin() + static_cast<std::ptrdiff_t>(from),
                                      all.begin() + static_cast<std::ptrdiff_t>(to));
        std::string dump = "w.vcd";
        if (f.parts > 1) {
            const std::string cs = wire_id(vcd, board + "_cs_n");
            ASSERT_FALSE(cs.empty());
            dump = "share.vcd";
            b.put(dump, cut_dump(vcd, wire_ids(vcd), cs, from, to));
        }
        std::string error;
        const std::vector<Frame> got = decoded(b.dir.path, dump, board, &error);
        ASSERT_TRUE(error.empty()) << error;
        for (std::size_t i = 0; i < std::min(got.size(), want.size()); ++i) {
            if (got[i] == want[i]) continue;
            ADD_FAILURE() << "frame " << from + i << " of " << all.size()
                          << " differs\n  decoded: " << shorten(got[i].in) << " | "
                          << shorten(got[i].out) << "\n  the part: " << shorten(want[i].in) << " | "
                          << shorten(want[i].out);
            break;
        }
        EXPECT_EQ(got.size(), want.size())
            << "decoded frames against the part's commands " << from << " to " << to;
    }
    if (part != 0) return;  // the log is whole in every share: its commands are checked once
    for (const std::string& op : f.opcodes)
        EXPECT_TRUE(heads.count(op) != 0) << "no command " << op << "h in the parts' log";
}

INSTANTIATE_TEST_SUITE_P(EverySerialFlow, Wires, ::testing::ValuesIn(shares()),
                         [](const ::testing::TestParamInfo<Share>& i) {
                             const Flow& f = *i.param.flow;
                             return std::string(f.name) +
                                    (f.parts == 1 ? "" : "Part" + std::to_string(i.param.part + 1));
                         });

// The digest of the cache's keys: one message short of a block, one that leaves no room for its
// length in its last block, one of exactly a block, and one of many.
TEST(DecodeCache, KeyDigestIsSha256) {
    const struct {
        std::string message;
        const char* digest;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
        {std::string(1000, 'a'),
         "41edece42d63e8d9bf515a9ba6932e1c20cbc9f5a5d134645adb5db1b9737ea3"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(scenario::Sha256().add(c.message).hex(), c.digest)
            << c.message.size() << " bytes";
}

// A cached output gives the frames of a fresh decoding, and one made from other input is never
// taken for it: the same dump read for another board, a dump that differs in one byte. The
// fixture: an NV board's identification (a few frames) beside an ATI board whose lines stay
// still, in one small dump.
TEST(DecodeCache, HitsGiveTheFreshFramesAndOtherInputsMiss) {
    ASSERT_FALSE(where_is("sigrok-cli").empty());
    Box b(ati_board("m25p05") + nv_board("sst25vf512"));
    ASSERT_EQ(b.run({"-s", "saved.rom"}, "", {"--vcd", "w.vcd"}).status, 0);
    const std::string vcd = b.file("w.vcd");
    const std::vector<std::string> boards = scopes(vcd);
    ASSERT_EQ(boards.size(), 2u);
    const std::string& nv = boards[0].rfind("nv_", 0) == 0 ? boards[0] : boards[1];
    const std::string& ati = &nv == &boards[0] ? boards[1] : boards[0];
    // One byte changed: the first bit the host drives on the NV board's data line, inverted.
    // Put under the same name, so that only the bytes differ.
    std::string changed = vcd;
    const std::string mosi = wire_id(vcd, nv + "_mosi");
    const std::size_t bit = changed.find("\n1" + mosi + "\n", changed.find("$end\n#"));
    ASSERT_NE(bit, std::string::npos);
    changed[bit + 1] = '0';

    const fs::path cache = b.dir.path / "cache";
    const struct {
        const char* step;
        const std::string& dump;
        const std::string& board;
        bool hit;
    } steps[] = {
        {"the first decoding", vcd, nv, false},
        {"the same again", vcd, nv, true},
        {"the other board's lines", vcd, ati, false},
        {"the dump with one byte changed", changed, nv, false},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.step);
        b.put("w.vcd", s.dump);
        std::string error;
        const std::vector<Frame> fresh = decoded(b.dir.path, "w.vcd", s.board, &error, "");
        ASSERT_TRUE(error.empty()) << error;
        bool hit = !s.hit;
        EXPECT_EQ(decoded(b.dir.path, "w.vcd", s.board, &error, cache, &hit), fresh);
        EXPECT_TRUE(error.empty()) << error;
        EXPECT_EQ(hit, s.hit);
    }
    // The fixture shows what it stands for: the changed byte changes a frame, the ATI board has
    // none.
    std::string error;
    const std::vector<Frame> changed_frames = decoded(b.dir.path, "w.vcd", nv, &error, "");
    b.put("w.vcd", vcd);
    EXPECT_NE(changed_frames, decoded(b.dir.path, "w.vcd", nv, &error, ""));
    EXPECT_TRUE(decoded(b.dir.path, "w.vcd", ati, &error, "").empty());

    // A cache that cannot be written to (its directory is a file) still gives the frames.
    b.put("not-a-directory", "");
    bool hit = true;
    EXPECT_EQ(decoded(b.dir.path, "w.vcd", nv, &error, b.dir.path / "not-a-directory", &hit),
              decoded(b.dir.path, "w.vcd", nv, &error, ""));
    EXPECT_FALSE(hit);
    EXPECT_TRUE(error.empty()) << error;
}

}  // namespace
