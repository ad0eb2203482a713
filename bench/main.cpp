// hvburn-bench: how fast a rehearsal runs, how many bus accesses a programmer makes, how much of
// a flash is the part and how much the method, and how exact the Linux waits are on this machine.
//
//   hvburn-bench [--runs N] [--out FILE] [--only TEXT] [--skip-timing]
//
// Every figure is measured here and now; nothing of it goes into a test. The table goes to
// standard output and, with --out, into a Markdown file with the machine it ran on.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "hw/timing.h"
#include "imagebuild/image.h"
#include "imagebuild/nv.h"
#include "platform/linux/host.h"

namespace fs = std::filesystem;

namespace {

std::uint64_t now_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000u +
           static_cast<std::uint64_t>(ts.tv_nsec);
}

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const fs::path& p, const std::string& bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// Bus accesses of one run, by kind, as the trace names them.
struct Counts {
    std::uint64_t port = 0, config = 0, mmio_rd = 0, mmio_wr = 0, delays = 0;
    // Of the reads and writes: a wait's turns that found the controller or the part busy (see
    // Period).
    std::uint64_t poll_rd = 0, poll_wr = 0;
    std::uint64_t total() const { return port + config + mmio_rd + mmio_wr; }
};

Counts operator-(const Counts& a, const Counts& b) {
    Counts d;
    d.port = a.port - b.port;
    d.config = a.config - b.config;
    d.mmio_rd = a.mmio_rd - b.mmio_rd;
    d.mmio_wr = a.mmio_wr - b.mmio_wr;
    d.delays = a.delays - b.delays;
    d.poll_rd = a.poll_rd - b.poll_rd;
    d.poll_wr = a.poll_wr - b.poll_wr;
    return d;
}

// For the programmers that write the whole part whatever the file holds: the trace is cut at
// every store of `marker` (one per sector, page or byte: its command), and the accesses from the
// first counted marker to the last are divided by the periods between them. A period holds one
// unit's whole work (its command, stores, waits, check and the next unit's preparation) and
// nothing of the set-up before or the checks after the programming loop.
//
// With a `busy` mask, the serial writers' polls are counted apart: a read of the instruction
// register (`cntl1`) with bits 1100h set (the controller still shifting), a status read (window
// byte 0 while the register holds 09000010h) with a busy bit set, and the store of 09000010h that
// re-arms the status read after it. A busy read counts as a poll only when the wait goes on
// (the next access is the same read again, or the re-arming store): the SST writer's read-back
// of the instruction register may find the controller busy and is still one fixed access. Polls
// depend on the part's busy time; the rest is fixed by the algorithm.
struct Period {
    const char* marker;  // "ADDRESS WIDTH VALUE" of the marking store, as the trace prints it
    int skip;            // markers before the first unit (a write enable before the erase)
    int units;           // markers of the programming loop (the lock probe's pages come after)
    const char* cntl1;   // address of the instruction register, or nullptr
    const char* status;  // address of window byte 0
    unsigned busy;       // the status byte's busy bit; 0: no polls counted apart
};

struct PeriodCount {
    Counts per_unit;  // summed over the periods
    std::uint64_t units = 0;
};

struct Run {
    int status = -1;
    std::uint64_t host_ns = 0;
    std::uint64_t virtual_ns = 0;
    Counts counts;
    PeriodCount period;
    std::uint64_t instructions = 0;  // under callgrind
};

// How one hvburn-sim run is made: which binary, and optionally under valgrind (the instruction
// count) or stopped at a virtual time (a window of the run).
struct Launch {
    std::string sim;
    unsigned bound_ms = 0;   // --max-virtual-ms, 0: none
    bool callgrind = false;  // count the run's instructions
    // As a user rehearses: no state file either (the timed runs; its atomic, synced write is the
    // bench's, not the rehearsal's).
    bool bare = false;
    // With `histogram`, the accesses done by the end of each virtual millisecond.
    std::vector<std::uint64_t>* histogram = nullptr;
};

// Forks `argv` in `dir` with `input` on standard input, its output to /dev/null; returns the
// child's pid, or -1.
pid_t spawn(const fs::path& dir, std::vector<std::string> argv_s, const std::string& input) {
    int in[2];
    if (pipe(in) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        close(in[0]);
        close(in[1]);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        if (chdir(dir.c_str()) != 0) _exit(126);
        std::vector<char*> argv;
        for (std::string& a : argv_s) argv.push_back(a.data());
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    close(in[0]);
    if (pid > 0 && !input.empty()) (void)!write(in[1], input.data(), input.size());
    close(in[1]);
    return pid;
}

// Counts the trace file at `path` line by line (a bit-banged write traces millions of lines, a
// gigabyte: never held whole).
void count_trace(const fs::path& path, const Period* period, Run& r,
                 std::vector<std::uint64_t>* histogram) {
    std::FILE* f = std::fopen(path.c_str(), "r");
    char line[256];
    int markers = 0;
    Counts first, last;
    std::uint32_t cntl1 = 0;
    bool busy_ctrl = false, busy_status = false;  // the last access was a busy read
    while (f != nullptr && std::fgets(line, sizeof line, f) != nullptr) {
        const char* k = line;
        while (*k == ' ' || (*k >= '0' && *k <= '9') || *k == '.') ++k;
        if (period != nullptr && std::strncmp(k, "mem-", 4) == 0) {
            const bool wr = k[4] == 'w';
            const char* a = k + 7;
            while (*a == ' ') ++a;
            const std::size_t ml = std::strlen(period->marker);
            if (wr && std::strncmp(a, period->marker, ml) == 0 && (a[ml] == '\n' || a[ml] == ' ')) {
                ++markers;
                if (markers == period->skip + 1) first = r.counts;
                if (markers <= period->skip + period->units) last = r.counts;
            }
            if (period->busy != 0) {
                char addr[32] = {};
                unsigned width = 0, value = 0;
                if (std::sscanf(a, "%31s %u %x", addr, &width, &value) == 3) {
                    const bool is_cntl1 = std::strcmp(addr, period->cntl1) == 0;
                    if (busy_ctrl && !wr && is_cntl1) ++r.counts.poll_rd;
                    if (busy_status && wr && is_cntl1 && value == 0x09000010u) {
                        ++r.counts.poll_rd;
                        ++r.counts.poll_wr;
                    }
                    busy_ctrl = busy_status = false;
                    if (is_cntl1 && wr) {
                        cntl1 = value;
                    } else if (is_cntl1) {
                        busy_ctrl = (value & 0x1100u) != 0;
                    } else if (!wr && cntl1 == 0x09000010u &&
                               std::strcmp(addr, period->status) == 0) {
                        busy_status = (value & period->busy) != 0;
                    }
                }
            }
        } else if (period != nullptr &&
                   (std::strncmp(k, "in ", 3) == 0 || std::strncmp(k, "out ", 4) == 0)) {
            busy_ctrl = busy_status = false;
        }
        const std::uint64_t before = r.counts.total();
        if (std::strncmp(k, "in ", 3) == 0 || std::strncmp(k, "out ", 4) == 0) {
            ++r.counts.port;
        } else if (std::strncmp(k, "cfg-", 4) == 0 || std::strncmp(k, "find ", 5) == 0) {
            ++r.counts.config;
        } else if (std::strncmp(k, "mem-rd", 6) == 0) {
            ++r.counts.mmio_rd;
        } else if (std::strncmp(k, "mem-wr", 6) == 0) {
            ++r.counts.mmio_wr;
        } else if (std::strncmp(k, "delay", 5) == 0) {
            ++r.counts.delays;
        }
        if (histogram != nullptr && r.counts.total() != before) {
            // The line starts with the access's virtual time in microseconds.
            const auto ms = static_cast<std::size_t>(std::strtod(line, nullptr) / 1000);
            if (histogram->size() <= ms) histogram->resize(ms + 1, before);
            histogram->back() = r.counts.total();
        }
    }
    if (f != nullptr) std::fclose(f);
    if (period != nullptr && markers > period->skip + 1) {
        r.period.per_unit = last - first;
        r.period.units = static_cast<std::uint64_t>(
            std::min(markers, period->skip + period->units) - period->skip - 1);
    }
}

// The instructions valgrind's callgrind counted, from its log; 0 when it did not say.
std::uint64_t collected(const fs::path& log) {
    const std::string s = read_file(log);
    const auto at = s.rfind("Collected : ");
    return at == std::string::npos ? 0 : std::strtoull(s.c_str() + at + 12, nullptr, 10);
}

// Runs hvburn-sim in `dir` with `args`, feeding `input` on standard input; with `count`, the run
// traces into a file of the flow's directory (hvburn-sim writes a trace under a temporary name
// and renames it into place, so it must be a regular file), which is counted after the run and
// removed.
Run run_sim(const fs::path& dir, const Launch& how, const std::vector<std::string>& args,
            const std::string& input, bool count, const Period* period = nullptr) {
    Run r;
    const fs::path trace = dir / "trace.txt";
    std::vector<std::string> all;
    if (how.callgrind)
        all = {"valgrind", "--tool=callgrind", "--callgrind-out-file=" + (dir / "cg.out").string(),
               "--log-file=" + (dir / "cg.log").string()};
    all.push_back(how.sim);
    if (!how.bare) all.insert(all.end(), {"--state-out", "state.toml"});
    if (how.bound_ms != 0) {
        all.push_back("--max-virtual-ms");
        all.push_back(std::to_string(how.bound_ms));
    }
    if (count) {
        all.push_back("--trace");
        all.push_back(trace.string());
    }
    all.insert(all.end(), args.begin(), args.end());
    const pid_t pid = spawn(dir, all, input);
    if (pid < 0) return r;
    int st = 0;
    // The host time is the process's CPU time: its wall time would also hold the disk's sync of
    // the state file read below and whatever else the machine is doing.
    rusage ru{};
    wait4(pid, &st, 0, &ru);
    const auto ns = [](const timeval& t) {
        return static_cast<std::uint64_t>(t.tv_sec) * 1000000000u +
               static_cast<std::uint64_t>(t.tv_usec) * 1000u;
    };
    r.host_ns = ns(ru.ru_utime) + ns(ru.ru_stime);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    if (count) {
        count_trace(trace, period, r, how.histogram);
        fs::remove(trace);
    }
    if (how.callgrind) {
        r.instructions = collected(dir / "cg.log");
        fs::remove(dir / "cg.out");
        fs::remove(dir / "cg.log");
    }
    if (how.bare) return r;
    std::string s = read_file(dir / "state.toml");
    auto at = s.find("virtual_time_ns = ");
    if (at != std::string::npos) r.virtual_ns = std::strtoull(s.c_str() + at + 18, nullptr, 10);
    return r;
}

std::string to_string(const imagebuild::Bytes& b) {
    return std::string(b.begin(), b.end());
}

// A 64 KiB ATI image whose bytes from 1000h up to `filled` carry content (never FFh) and the
// rest FFh, which an erased part already holds: the byte programmers program only the former.
std::string ati_image(std::uint16_t device_id, const char* part_text, std::uint8_t card,
                      std::size_t filled, std::uint8_t blocks = 0x80) {
    imagebuild::AtiImageSpec s;
    s.device_id = device_id;
    s.length_blocks = blocks;
    s.part_text = part_text;
    s.maker.card_no = card;
    s.sign_on = "\r\nHALVORN BENCH VGA BIOS";
    imagebuild::Bytes b = imagebuild::ati_image(s);
    for (std::size_t i = 0x1000; i < filled && i < b.size(); ++i)
        b[i] = static_cast<std::uint8_t>((i * 7 + (i >> 8)) % 255);
    imagebuild::fix_checksum(b, blocks * 512u);
    return to_string(b);
}

std::size_t programmed(const std::string& image) {
    return static_cast<std::size_t>(
        std::count_if(image.begin(), image.end(), [](char c) { return c != '\xFF'; }));
}

std::string nv_image(std::uint16_t device_id, std::uint8_t blocks) {
    imagebuild::NvImageSpec s;
    s.device_id = device_id;
    s.length_blocks = blocks;
    s.bios_version = {0x40, 0x00, 0x18, 0x05};
    return to_string(imagebuild::nv_image(s));
}

enum class Kind { kAtiProgram, kNvProgram, kRead };

// How one more programmed byte is isolated from the fixed cost of a run: by content (the byte
// programmers skip bytes the erased part already holds), by the image's length (the writers
// that program what the file holds), or not at all (the writers that program the whole part:
// the row then shows the whole run's accesses per byte of the part).
enum class Marginal { kContent, kLength, kWholePart };

struct Flow {
    const char* name;
    const char* preset;
    const char* part;  // replaces the preset's part, or nullptr
    std::uint16_t device_id;
    Kind kind;
    const char* words;      // hvburn's command line; {f} is the image file
    const char* part_text;  // the part number the board's image carries (ATI)
    std::uint8_t card;      // and its card number
    bool blank;             // the part starts erased (a part its writer never erases)
    Marginal marginal;
    // Datasheet minimum of a 64 KiB write: erase plus program, in microseconds (0: no write).
    double datasheet_us;
    const char* datasheet;
};

// Datasheet times from the parts table: the typical erase and program times of 64 KiB.
const Flow kFlows[] = {
    {"ATI parallel, byte programmer (SST 39SF010A)", "ati", nullptr, 0x5159, Kind::kAtiProgram,
     "-f -u {f}", "113-12345-101", 0, false, Marginal::kContent, 70000 + 65536 * 14.0,
     "chip erase 70 ms + 65536 x 14 us"},
    {"ATI parallel, sector programmer (SST 29EE010)", "ati", "sst29ee010", 0x5159,
     Kind::kAtiProgram, "-f -u {f}", "113-12345-101", 0, false, Marginal::kWholePart, 512 * 5000.0,
     "512 pages x 5 ms"},
    {"ATI parallel, inverted programmer (Am29LV010B)", "ati-r200", nullptr, 0x514C,
     Kind::kAtiProgram, "-f -pi {f}", "113-85001-104", 1, false, Marginal::kContent,
     1000000 + 65536 * 9.0, "chip erase 1 s + 65536 x 9 us"},
    {"ATI serial, ST writer (M25P05)", "ati-serial", nullptr, 0x5B60, Kind::kAtiProgram,
     "-f -u {f}", "113-12345-101", 0, false, Marginal::kWholePart, 2000000 + 512 * 3000.0,
     "bulk erase 2 s + 512 pages x 3 ms"},
    {"ATI serial, Atmel writer (AT25F512)", "ati-serial", "at25f512", 0x5B60, Kind::kAtiProgram,
     "-f -u {f}", "113-12345-101", 0, false, Marginal::kWholePart, 2000000 + 256 * 2000.0,
     "chip erase 2 s + 256 pages x 2 ms"},
    {"ATI serial, SST writer (25VF512)", "ati-serial", "sst25vf512", 0x5B60, Kind::kAtiProgram,
     "-f -u {f}", "113-12345-101", 0, false, Marginal::kWholePart, 70000 + 65536 * 14.0,
     "chip erase 70 ms + 65536 x 14 us"},
    {"ATI serial, PMC writer (Pm25LV512)", "ati-serial", "pm25lv512", 0x5B60, Kind::kAtiProgram,
     "-f -u {f}", "113-12345-101", 0, false, Marginal::kWholePart, 2000000 + 256 * 1500.0,
     "chip erase 2 s + 256 pages x 1.5 ms"},
    {"ATI serial, PMC writer (Pm25LV010)", "ati-serial", "pm25lv010", 0x5B60, Kind::kAtiProgram,
     "-f -u {f}", "113-12345-101", 0, false, Marginal::kWholePart, 2000000 + 512 * 1500.0,
     "128 KiB (the writer programs the whole part): chip erase 2 s + 512 pages x 1.5 ms"},
    {"ATI serial, ISSI writer (issi25)", "ati-serial", "issi25", 0x5B60, Kind::kAtiProgram,
     "-f -u {f}", "113-12345-101", 0, true, Marginal::kLength, 256 * 1500.0,
     "256 pages x 1.5 ms, no erase"},
    {"NV serial, SST 25VF512 (bit-banged)", "nv", nullptr, 0x0141, Kind::kNvProgram, "-p {f}", "",
     0, false, Marginal::kLength, 70000 + 65536 * 14.0, "chip erase 70 ms + 65536 x 14 us"},
    {"NV serial, SST 45LF010", "nv-45lf010", nullptr, 0x0141, Kind::kNvProgram, "-p {f}", "", 0,
     false, Marginal::kLength, 70000 + 65536 * 14.0, "chip erase 70 ms + 65536 x 14 us"},
    {"NV serial, AT25F512", "nv-at25f", nullptr, 0x0141, Kind::kNvProgram, "-p {f}", "", 0, false,
     Marginal::kLength, 2000000 + 256 * 2000.0, "chip erase 2 s + 256 pages x 2 ms"},
    {"NV serial, M25P05", "nv-m25p", nullptr, 0x0141, Kind::kNvProgram, "-p {f}", "", 0, false,
     Marginal::kLength, 2000000 + 512 * 3000.0, "bulk erase 2 s + 512 pages x 3 ms"},
    {"NV parallel, SST 39VF512", "nv-parallel", nullptr, 0x0040, Kind::kNvProgram, "-p {f}", "", 0,
     false, Marginal::kLength, 70000 + 65536 * 14.0, "chip erase 70 ms + 65536 x 14 us"},
    {"NV parallel page write, SST 29EE010", "nv-page", nullptr, 0x0141, Kind::kNvProgram, "-p {f}",
     "", 0, false, Marginal::kLength, 512 * 5000.0, "512 pages x 5 ms"},
    {"ATI save -s", "ati", nullptr, 0x5159, Kind::kRead, "-s saved.rom", "", 0, false,
     Marginal::kLength, 0, ""},
    {"ATI listing -i", "ati", nullptr, 0x5159, Kind::kRead, "-i", "", 0, false, Marginal::kLength,
     0, ""},
    {"ATI board information -v", "ati", nullptr, 0x5159, Kind::kRead, "-v", "", 0, false,
     Marginal::kLength, 0, ""},
    {"NV save -s", "nv", nullptr, 0x0141, Kind::kRead, "-s saved.rom", "", 0, false,
     Marginal::kLength, 0, ""},
    {"NV board information -v", "nv", nullptr, 0x0141, Kind::kRead, "-v", "", 0, false,
     Marginal::kLength, 0, ""},
};

// What the algorithm calls for per programmed byte, worked out in bench/notes.md (the waits'
// port reads from the modelled times: a port read costs 1 us, the refresh bit toggles every
// 15.085 us).
struct Prescribed {
    const char* flow;
    double port, config, mmio_rd, mmio_wr;
};

const Prescribed kPrescribed[] = {
    {"ATI parallel, byte programmer", 4 * 15.085 - 1.4, 0, 1, 4},
    {"ATI parallel, inverted programmer", 0, 0, 7, 4},
    {"ATI serial, ISSI writer", 0, 0, 1455.0 / 256, 1130.0 / 256},
    {"NV serial, SST 25VF512", 26, 0, 226, 92},
    {"NV serial, SST 45LF010", 6 + (4 * 15.085 - 32.5) + (20 * 15.085 - 276.64), 0, 450, 188},
    {"NV serial, AT25F512", (9 + (278 * 15.085 - 4181) + 333 * 15.085) / 128, 0, 7952.0 / 128,
     3240.0 / 128},
    {"NV serial, M25P05", (9 + (278 * 15.085 - 4181) + 333 * 15.085) / 128, 0, 7952.0 / 128,
     3240.0 / 128},
    {"NV parallel, SST 39VF512", 4 * 15.085 - 0.9, 0, 3, 4},
    {"NV parallel page write", (24 * (14 * 15.085 - 0.5) + 13 * 15.085 + (6 * 15.085 - 78.1)) / 128,
     0, 410.0 / 128, 131.0 / 128},
};

// The programmers that write the whole part, counted per unit of their loop (see Period): the
// fixed accesses the algorithm calls for per unit, worked out in bench/notes.md, polls apart.
// Addresses are those of the presets' boards: registers at FE000000h (SEPROM_CNTL1 1C0h,
// SEPROM_CNTL2 1C4h), the ROM window at D0000000h.
struct UnitFlow {
    const char* flow;
    Period period;
    unsigned unit_bytes;
    const char* unit;
    double port, config, mmio_rd, mmio_wr;  // fixed, per unit
};

constexpr const char* kCntl1 = "fe0001c0";
constexpr const char* kByte0 = "d0000000";

const UnitFlow kUnitFlows[] = {
    // The sector command's last store (A0h at 5555h) marks each sector; no polls are told apart:
    // the reads include the passes that found the page still being written (see the notes).
    {"ATI parallel, sector programmer",
     {"d0005555  8 a0", 0, 512, nullptr, kByte0, 0},
     128,
     "128-byte sector",
     0,
     0,
     6 * 128,
     131},
    {"ATI serial, ST writer",
     {"fe0001c0 32 097f0200", 0, 512, kCntl1, kByte0, 0x01},
     128,
     "128-byte page",
     0,
     0,
     133,
     142},
    {"ATI serial, Atmel writer",
     {"fe0001c0 32 097f0200", 0, 512, kCntl1, kByte0, 0x01},
     128,
     "128-byte page",
     0,
     0,
     133,
     142},
    {"ATI serial, PMC writer (Pm25LV512)",
     {"fe0001c0 32 097f0200", 0, 512, kCntl1, kByte0, 0x01},
     128,
     "128-byte page",
     0,
     0,
     133,
     142},
    {"ATI serial, PMC writer (Pm25LV010)",
     {"fe0001c0 32 097f0200", 0, 1024, kCntl1, kByte0, 0x01},
     128,
     "128-byte page",
     0,
     0,
     133,
     142},
    // The write enable's opcode 06h marks each byte; the first is the one before the erase.
    {"ATI serial, SST writer",
     {"fe0001c4 32 00060000", 1, 65536, kCntl1, kByte0, 0x01},
     1,
     "byte",
     0,
     0,
     7,
     11},
};

const UnitFlow* unit_flow_for(const std::string& flow) {
    for (const UnitFlow& u : kUnitFlows)
        if (flow.rfind(u.flow, 0) == 0) return &u;
    return nullptr;
}

const Prescribed* prescribed_for(const std::string& flow) {
    for (const Prescribed& p : kPrescribed)
        if (flow.rfind(p.flow, 0) == 0) return &p;
    return nullptr;
}

std::vector<std::string> words_of(const char* words, const std::string& file) {
    std::vector<std::string> w;
    std::istringstream in(words);
    for (std::string s; in >> s;) w.push_back(s == "{f}" ? file : s);
    return w;
}

// A directory holding the flow's machine, with its flash image kept aside so that every run
// starts from the same board.
struct Board {
    fs::path dir;
    fs::path image;
    std::string pristine;

    explicit Board(const Flow& f, const fs::path& root, int n) {
        dir = root / ("flow" + std::to_string(n));
        fs::create_directories(dir);
        fs::copy_file(fs::path(HV_SOURCE_DIR) / "hvburn.cfg", dir / "hvburn.cfg",
                      fs::copy_options::overwrite_existing);
        run_sim(dir, Launch{HVBURN_SIM_BIN},
                {"--preset", f.preset, "--machine", "m.toml", "--", "-c"}, "", false);
        if (f.part != nullptr) {
            std::string m = read_file(dir / "m.toml");
            auto at = m.find("part = \"");
            if (at != std::string::npos) {
                auto end = m.find('"', at + 8);
                m.replace(at + 8, end - at - 8, f.part);
            }
            write_file(dir / "m.toml", m);
        }
        for (const auto& e : fs::directory_iterator(dir))
            if (e.path().extension() == ".rom" && e.path().filename().string().rfind("m-", 0) == 0)
                image = e.path();
        pristine = read_file(image);
        if (f.blank) pristine.assign(pristine.size(), '\xFF');
    }
    Run run(const Launch& how, const std::vector<std::string>& words, bool count,
            const Period* period = nullptr) {
        write_file(image, pristine);
        std::vector<std::string> a = {"--machine", "m.toml", "--"};
        a.insert(a.end(), words.begin(), words.end());
        return run_sim(dir, how, a, "y\ny\ny\n", count, period);
    }
};

// One hvburn-sim's figures of a flow: the timed runs, the traced run's accesses and the
// instructions of a window of the run (0: not measured).
struct Speed {
    int status = 0;
    double med_ms = 0, min_ms = 0, max_ms = 0, virt_ms = 0;
    std::uint64_t accesses = 0;
    double instructions_per_access = 0;
    std::uint64_t window_accesses = 0;
};

struct Row {
    std::string name;
    std::vector<Speed> speed;  // one per hvburn-sim measured, in the order of `sims`
    Counts big, small;
    std::size_t big_len = 0, small_len = 0;
    double datasheet_us = 0;
    std::string datasheet;
    double virt64_ms = 0;
    const char* method = "";
    PeriodCount period;
};

// v with `prec` decimals; with `sign`, always signed.
std::string fmt(int prec, double v, bool sign = false) {
    char b[64];
    std::snprintf(b, sizeof b, sign ? "%+.*f" : "%.*f", prec, v);
    return b;
}

// With no second run (sl = 0), the whole run's count per byte.
double per_byte(std::uint64_t big, std::uint64_t small, std::size_t bl, std::size_t sl) {
    return bl == sl ? 0
                    : (static_cast<double>(big) - static_cast<double>(small)) /
                          static_cast<double>(bl - sl);
}

// A wait may last from `least_us` (earlier is a fault) to `most_us` by its algorithm: the 15 us
// wait counts n + 1 edges of the refresh bit, the first of them anywhere up to one period away.
struct TimingRow {
    std::string what;
    double least_us, most_us, min_us, med_us, max_us;
};

TimingRow time_primitive(const std::string& what, double least_us, double most_us, int reps,
                         void (*fn)(std::uint32_t), std::uint32_t arg) {
    std::vector<double> t;
    for (int i = 0; i < reps; ++i) {
        std::uint64_t a = now_ns();
        fn(arg);
        t.push_back(static_cast<double>(now_ns() - a) / 1000.0);
    }
    std::sort(t.begin(), t.end());
    return {what, least_us, most_us, t.front(), t[t.size() / 2], t.back()};
}

// A measured hvburn-sim: the tree's, or another for a before-and-after comparison.
struct Sim {
    std::string label;  // column heading: "before", "after", or "" when only one is measured
    std::string path;
    std::string soak;  // its hvburn-soak, or ""
};

// The virtual millisecond by whose end `accesses` were done, from a run's histogram; 0 when the
// run made fewer.
unsigned ms_reaching(const std::vector<std::uint64_t>& histogram, std::uint64_t accesses) {
    for (std::size_t ms = 0; ms < histogram.size(); ++ms)
        if (histogram[ms] >= accesses) return static_cast<unsigned>(ms + 1);
    return 0;
}

// Instructions per bus access of the stretch of the run between the virtual times at which it
// made `target / 2` and `target` accesses: the difference of two runs stopped there, under
// callgrind and traced, so that process start, the machine file and the configuration drop out.
double instructions_per_access(Board& b, const Sim& sim, const std::vector<std::string>& w,
                               const std::vector<std::uint64_t>& histogram, std::uint64_t target,
                               std::uint64_t& window) {
    const std::uint64_t all = histogram.empty() ? 0 : histogram.back();
    target = std::min(target, all - all / 8);
    const unsigned t1 = ms_reaching(histogram, target / 2), t2 = ms_reaching(histogram, target);
    if (t1 == 0 || t2 <= t1) return 0;
    std::uint64_t acc[2] = {}, ins[2] = {};
    int i = 0;
    for (unsigned t : {t1, t2}) {
        acc[i] = b.run(Launch{sim.path, t}, w, true).counts.total();
        Launch cg{sim.path, t};
        cg.callgrind = true;
        ins[i] = b.run(cg, w, false).instructions;
        ++i;
    }
    if (ins[0] == 0 || ins[1] <= ins[0] || acc[1] <= acc[0]) return 0;
    window = acc[1] - acc[0];
    return static_cast<double>(ins[1] - ins[0]) / static_cast<double>(window);
}

// The soak's runs per CPU-second: user and system time of the soak and the hvburn-sim runs it
// waited for, from getrusage of the children.
struct SoakRow {
    std::string label;
    int status = -1;
    double cpu_s = 0, wall_s = 0;
};

SoakRow soak(const Sim& sim, const fs::path& dir, unsigned runs) {
    SoakRow r{sim.label};
    fs::create_directories(dir);
    rusage before{}, after{};
    getrusage(RUSAGE_CHILDREN, &before);
    const std::uint64_t t0 = now_ns();
    const pid_t pid = spawn(
        dir,
        {sim.soak, "--runs", std::to_string(runs), "--jobs", "1", "--quiet", "--sim", sim.path},
        "");
    if (pid < 0) return r;
    int st = 0;
    waitpid(pid, &st, 0);
    r.wall_s = static_cast<double>(now_ns() - t0) / 1e9;
    getrusage(RUSAGE_CHILDREN, &after);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    auto secs = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    r.cpu_s =
        secs(after.ru_utime) - secs(before.ru_utime) + secs(after.ru_stime) - secs(before.ru_stime);
    return r;
}

// The floor of a bus access: a direct, inlined path from the program to the model's state costs
// about 1 ns and 20 instructions.
constexpr double kFloorNs = 1.0, kFloorInstructions = 20.0;

}  // namespace

int main(int argc, char** argv) {
    int runs = 5;
    std::string out_file;
    bool timing = true;
    std::string only;  // flows whose name holds this text
    std::string before, before_soak, after_soak;
    std::uint64_t window = 200000;  // accesses of the instruction count's stretch, doubled
    unsigned soak_runs = 200;
    bool instructions = true;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--runs" && i + 1 < argc) {
            runs = std::max(1, std::atoi(argv[++i]));
        } else if (a == "--out" && i + 1 < argc) {
            out_file = argv[++i];
        } else if (a == "--only" && i + 1 < argc) {
            only = argv[++i];
        } else if (a == "--before" && i + 1 < argc) {
            before = argv[++i];
        } else if (a == "--before-soak" && i + 1 < argc) {
            before_soak = argv[++i];
        } else if (a == "--soak" && i + 1 < argc) {
            after_soak = argv[++i];
        } else if (a == "--soak-runs" && i + 1 < argc) {
            soak_runs = static_cast<unsigned>(std::max(1, std::atoi(argv[++i])));
        } else if (a == "--window" && i + 1 < argc) {
            window = static_cast<std::uint64_t>(std::max(2, std::atoi(argv[++i])));
        } else if (a == "--skip-instructions") {
            instructions = false;
        } else if (a == "--skip-timing") {
            timing = false;
        } else {
            std::fprintf(
                stderr,
                "usage: hvburn-bench [--runs N] [--out FILE] [--only TEXT] [--skip-timing]\n"
                "                    [--before SIM] [--before-soak SOAK] [--soak SOAK]\n"
                "                    [--soak-runs N] [--window ACCESSES] "
                "[--skip-instructions]\n");
            return 2;
        }
    }
    // Callgrind counts instructions where the kernel lends no counters (a virtual machine).
    if (instructions && std::system("valgrind --version >/dev/null 2>&1") != 0) {
        std::fprintf(stderr, "hvburn-bench: no valgrind: instructions per access left out\n");
        instructions = false;
    }
    std::vector<Sim> sims;
    // HVBURN_BENCH_SIM names another hvburn-sim to measure instead of the tree's.
    const char* other = std::getenv("HVBURN_BENCH_SIM");
    const std::string after = other != nullptr && *other != '\0' ? other : HVBURN_SIM_BIN;
    if (!before.empty()) {
        if (before_soak.empty()) {
            const fs::path beside = fs::path(before).parent_path() / "hvburn-soak";
            if (fs::exists(beside)) before_soak = beside.string();
        }
        sims.push_back({"before", before, before_soak});
    }
    sims.push_back({before.empty() ? "" : "after", after, after_soak});
    // The runs start in the flows' directories.
    for (Sim& sim : sims) {
        sim.path = fs::absolute(sim.path).string();
        if (!sim.soak.empty()) sim.soak = fs::absolute(sim.soak).string();
    }
    const std::size_t ai = sims.size() - 1;  // the tree's, whose counts make sections 2 and 3

    const fs::path root = fs::temp_directory_path() / ("hvburn-bench." + std::to_string(getpid()));
    fs::create_directories(root);

    std::vector<Row> rows;
    int n = 0;
    for (const Flow& f : kFlows) {
        if (!only.empty() && std::string(f.name).find(only) == std::string::npos) continue;
        Board b(f, root, n++);
        Row row;
        row.name = f.name;
        row.speed.resize(sims.size());
        row.datasheet_us = f.datasheet_us;
        row.datasheet = f.datasheet;
        row.method = f.marginal == Marginal::kContent  ? "content"
                     : f.marginal == Marginal::kLength ? "length"
                                                       : "whole part";
        std::vector<std::string> w = words_of(f.words, "new.rom");
        // 64 KiB and 32 KiB images: the difference of their counts is what one more programmed
        // byte costs, without the fixed set-up, identification and erase.
        std::string big, small;
        std::size_t big_n = 0, small_n = 0;
        if (f.kind == Kind::kAtiProgram && f.marginal == Marginal::kContent) {
            // The same length, half the content: what one more byte to program costs.
            big = ati_image(f.device_id, f.part_text, f.card, 0x10000);
            small = ati_image(f.device_id, f.part_text, f.card, 0x8000);
            big_n = programmed(big);
            small_n = programmed(small);
        } else if (f.kind == Kind::kAtiProgram && f.marginal == Marginal::kLength) {
            big = ati_image(f.device_id, f.part_text, f.card, 0x10000);
            small = ati_image(f.device_id, f.part_text, f.card, 0x8000, 0x40);
            big_n = big.size();
            small_n = small.size();
        } else if (f.kind == Kind::kAtiProgram) {
            // The writer programs the whole part whatever the file holds.
            big = ati_image(f.device_id, f.part_text, f.card, 0x10000);
            big_n = b.pristine.size();
        } else if (f.kind == Kind::kNvProgram) {
            // Twice the length: the NV writers program the file's bytes, whatever they hold.
            big = nv_image(f.device_id, 0x80);
            small = nv_image(f.device_id, 0x40);
            big_n = big.size();
            small_n = small.size();
        }
        if (!big.empty()) write_file(b.dir / "new.rom", big);
        // The hvburn-sims take turns, so that other work on the machine weighs on them alike.
        std::vector<std::vector<double>> ms(sims.size());
        for (int i = 0; i < runs; ++i) {
            for (std::size_t k = 0; k < sims.size(); ++k) {
                const std::size_t s = (static_cast<std::size_t>(i) + k) % sims.size();
                Launch timed{sims[s].path};
                timed.bare = true;
                Run r = b.run(timed, w, false);
                row.speed[s].status = r.status;
                ms[s].push_back(static_cast<double>(r.host_ns) / 1e6);
            }
        }
        const UnitFlow* uf = unit_flow_for(f.name);
        for (std::size_t s = 0; s < sims.size(); ++s) {
            Speed& sp = row.speed[s];
            std::sort(ms[s].begin(), ms[s].end());
            sp.med_ms = ms[s][ms[s].size() / 2];
            sp.min_ms = ms[s].front();
            sp.max_ms = ms[s].back();
            std::vector<std::uint64_t> histogram;
            Launch counted{sims[s].path};
            counted.histogram = &histogram;
            Run r = b.run(counted, w, true, s == ai && uf != nullptr ? &uf->period : nullptr);
            sp.accesses = r.counts.total();
            sp.virt_ms = static_cast<double>(r.virtual_ns) / 1e6;
            if (s == ai && !big.empty()) {
                row.period = r.period;
                // The whole-part row divides by what the loop programmed (the write size: 64 KiB
                // of the 128 KiB SST 29EE010, all 128 KiB of the Pm25LV010), not by the flash
                // file.
                if (uf != nullptr && r.period.units != 0)
                    big_n = static_cast<std::size_t>(r.period.units + 1) * uf->unit_bytes;
                row.big = r.counts;
                row.big_len = big_n;
            }
            if (instructions)
                sp.instructions_per_access =
                    instructions_per_access(b, sims[s], w, histogram, window, sp.window_accesses);
        }
        row.virt64_ms = row.speed[ai].virt_ms;
        if (!small.empty()) {
            write_file(b.dir / "new.rom", small);
            Run r = b.run(Launch{sims[ai].path}, w, true);
            row.small = r.counts;
            row.small_len = small_n;
        }
        for (std::size_t s = 0; s < sims.size(); ++s)
            std::fprintf(stderr,
                         "hvburn-bench: %s%s%s: status %d, %.1f ms host, %.1f ms virtual, %.0f "
                         "instructions per access\n",
                         f.name, sims[s].label.empty() ? "" : ", ", sims[s].label.c_str(),
                         row.speed[s].status, row.speed[s].med_ms, row.speed[s].virt_ms,
                         row.speed[s].instructions_per_access);
        rows.push_back(row);
    }

    std::vector<SoakRow> soaks;
    for (const Sim& sim : sims) {
        if (sim.soak.empty()) continue;
        soaks.push_back(soak(sim, root / ("soak-" + sim.label), soak_runs));
        std::fprintf(stderr, "hvburn-bench: soak %s: status %d, %.2f s CPU\n", sim.label.c_str(),
                     soaks.back().status, soaks.back().cpu_s);
    }

    std::vector<TimingRow> trows;
    if (timing) {
        // Port 61h's refresh toggle comes from the monotonic clock in the Linux backend, with
        // or without port rights.
        plat::host::start();
        for (std::uint32_t k : {0u, 1u, 3u, 66u, 6667u})
            trows.push_back(time_primitive("wait15microsec(" + std::to_string(k) + ")", 15.085 * k,
                                           15.085 * (k + 1), k > 1000 ? 20 : 200, wait15microsec,
                                           k));
        for (std::uint32_t ms : {1u, 10u, 50u, 300u})
            trows.push_back(time_primitive("delay(" + std::to_string(ms) + ")", 1000.0 * ms,
                                           1000.0 * ms, ms >= 300 ? 5 : 20, delay, ms));
    }

    std::ostringstream t;
    std::string heads;  // " (before / after)" when two hvburn-sims are measured
    for (const Sim& sim : sims) heads += (heads.empty() ? "" : " / ") + sim.label;
    if (sims.size() > 1) heads = " (" + heads + ")";
    // One cell of every hvburn-sim's figure, or one figure when they all agree.
    auto cell = [&](const Row& r, auto fig, bool once_if_equal) {
        std::vector<std::string> v;
        for (const Speed& sp : r.speed) v.push_back(fig(sp));
        if (once_if_equal && std::all_of(v.begin(), v.end(), [&](auto& x) { return x == v[0]; }))
            return v[0];
        std::string c;
        for (const std::string& x : v) c += (c.empty() ? "" : " / ") + x;
        return c;
    };
    auto ns_per_access = [](const Speed& sp) {
        return sp.accesses == 0 ? 0 : sp.med_ms * 1e6 / static_cast<double>(sp.accesses);
    };
    t << "## 1. Rehearsal speed (hvburn-sim, " << runs << " runs each)\n\n";
    if (sims.size() > 1)
        t << "Each cell is before / after where the two differ: `" << sims[0].path
          << "` against this tree's hvburn-sim, taking turns run by run.\n\n";
    t << "| Flow | Status | Host CPU median ms" << heads
      << " | min | max | Virtual ms | Virtual / host" << heads
      << " | Bus accesses | Host ns per access" << heads << " | Instructions per access" << heads
      << " | Floor: virtual / host at 1 ns per access | Over the floor"
      << (sims.size() > 1 ? " (after)" : "") << ": ns, instructions |\n"
      << "|---|---|---|---|---|---|---|---|---|---|---|---|\n";
    for (const Row& r : rows) {
        const Speed& a = r.speed[ai];
        const double floor_ratio =
            a.accesses == 0 ? 0 : a.virt_ms * 1e6 / static_cast<double>(a.accesses) / kFloorNs;
        t << "| " << r.name << " | "
          << cell(
                 r, [](const Speed& sp) { return std::to_string(sp.status); }, true)
          << " | "
          << cell(
                 r, [](const Speed& sp) { return fmt(2, sp.med_ms); }, false)
          << " | "
          << cell(
                 r, [](const Speed& sp) { return fmt(2, sp.min_ms); }, false)
          << " | "
          << cell(
                 r, [](const Speed& sp) { return fmt(2, sp.max_ms); }, false)
          << " | "
          << cell(
                 r, [](const Speed& sp) { return fmt(1, sp.virt_ms); }, true)
          << " | "
          << cell(
                 r,
                 [](const Speed& sp) {
                     const double x = sp.virt_ms / sp.med_ms;
                     return fmt(x < 10 ? 1 : 0, x) + "x";
                 },
                 false)
          << " | "
          << cell(
                 r, [](const Speed& sp) { return std::to_string(sp.accesses); }, true)
          << " | "
          << cell(
                 r, [&](const Speed& sp) { return fmt(1, ns_per_access(sp)); }, false)
          << " | "
          << cell(
                 r,
                 [](const Speed& sp) {
                     return sp.instructions_per_access == 0 ? std::string("-")
                                                            : fmt(0, sp.instructions_per_access);
                 },
                 false)
          << " | " << fmt(0, floor_ratio) << "x | " << fmt(1, ns_per_access(a) / kFloorNs) << "x, "
          << (a.instructions_per_access == 0
                  ? std::string("-")
                  : fmt(1, a.instructions_per_access / kFloorInstructions) + "x")
          << " |\n";
    }
    if (!soaks.empty()) {
        t << "\n### The soak\n\n"
          << "`hvburn-soak --runs " << soak_runs
          << " --jobs 1 --quiet`, CPU time (user + system) of the soak and every hvburn-sim run it "
             "made, from getrusage of its children.\n\n"
          << "| hvburn-sim | Status | CPU s | Wall s | Runs per CPU-second "
             "|\n|---|---|---|---|---|\n";
        for (const SoakRow& s : soaks)
            t << "| " << (s.label.empty() ? "this tree" : s.label) << " | " << s.status << " | "
              << fmt(2, s.cpu_s) << " | " << fmt(2, s.wall_s) << " | "
              << fmt(1, s.cpu_s > 0 ? soak_runs / s.cpu_s : 0) << " |\n";
    }
    t << "\n## 2. Bus accesses per programmed byte\n\n"
      << "Measured from the trace: port, configuration, MMIO read and MMIO write accesses per "
         "programmed byte (how the byte is isolated: see the method column and bench/notes.md), "
         "beside what the algorithm calls for (prescribed, worked out in the notes below).\n\n"
      << "| Flow | Method | Port | Config | MMIO read | MMIO write | All | Prescribed "
         "(port/config/read/write) | Ratio |\n|---|---|---|---|---|---|---|---|---|\n";
    for (const Row& r : rows) {
        if (r.big_len == 0) continue;
        const double all = per_byte(r.big.total(), r.small.total(), r.big_len, r.small_len);
        t << "| " << r.name << " | " << r.method << " | "
          << fmt(3, per_byte(r.big.port, r.small.port, r.big_len, r.small_len)) << " | "
          << fmt(3, per_byte(r.big.config, r.small.config, r.big_len, r.small_len)) << " | "
          << fmt(3, per_byte(r.big.mmio_rd, r.small.mmio_rd, r.big_len, r.small_len)) << " | "
          << fmt(3, per_byte(r.big.mmio_wr, r.small.mmio_wr, r.big_len, r.small_len)) << " | "
          << fmt(3, all) << " | ";
        if (const Prescribed* p = prescribed_for(r.name)) {
            const double sum = p->port + p->config + p->mmio_rd + p->mmio_wr;
            t << fmt(3, p->port) << " / " << fmt(3, p->config) << " / " << fmt(3, p->mmio_rd)
              << " / " << fmt(3, p->mmio_wr) << " | " << fmt(3, all / sum) << " |\n";
        } else if (unit_flow_for(r.name) != nullptr) {
            t << "per unit, in the table below | - |\n";
        } else {
            t << "not worked out (see notes) | - |\n";
        }
    }
    t << "\n### Per unit, for the programmers that write the whole part\n\n"
      << "The ATI sector programmer and the ATI serial writers program the whole write size "
         "whatever the file holds (64 KiB, also of the 128 KiB SST 29EE010; 128 KiB on the "
         "Pm25LV010), so the rows above divide the whole run by it. Here the trace is cut at the "
         "command that starts each unit (sector, "
         "page or byte) of the programming loop, and the accesses between the first and the "
         "last are divided by the units between them: one unit's whole work, without the "
         "set-up, erase, lock probe and checks around the loop. The serial writers' polls (a "
         "read that found the controller or the part busy and was repeated, with the store "
         "that re-arms a status read) are counted apart: they depend on the part's busy time; "
         "the fixed accesses are what the algorithm calls for per unit, worked out in the "
         "notes. The ratio is fixed measured ÷ fixed prescribed.\n\n"
      << "| Flow | Unit | Units | Port | Config | MMIO read | MMIO write | Of which polls "
         "(read / write) | Fixed (read / write) | Prescribed fixed (port/config/read/write) | "
         "Ratio | All per byte |\n|---|---|---|---|---|---|---|---|---|---|---|---|\n";
    for (const Row& r : rows) {
        const UnitFlow* u = unit_flow_for(r.name);
        if (u == nullptr || r.period.units == 0) continue;
        const double units = static_cast<double>(r.period.units);
        const Counts& c = r.period.per_unit;
        auto per = [units](std::uint64_t v) { return static_cast<double>(v) / units; };
        const double fixed_rd = per(c.mmio_rd - c.poll_rd), fixed_wr = per(c.mmio_wr - c.poll_wr);
        const double fixed = per(c.port) + per(c.config) + fixed_rd + fixed_wr;
        const double want = u->port + u->config + u->mmio_rd + u->mmio_wr;
        t << "| " << r.name << " | " << u->unit << " | " << r.period.units << " | "
          << fmt(3, per(c.port)) << " | " << fmt(3, per(c.config)) << " | "
          << fmt(3, per(c.mmio_rd)) << " | " << fmt(3, per(c.mmio_wr)) << " | "
          << (u->period.busy != 0 ? fmt(3, per(c.poll_rd)) + " / " + fmt(3, per(c.poll_wr))
                                  : std::string("not told apart"))
          << " | " << fmt(3, fixed_rd) << " / " << fmt(3, fixed_wr) << " | " << fmt(3, u->port)
          << " / " << fmt(3, u->config) << " / " << fmt(3, u->mmio_rd) << " / "
          << fmt(3, u->mmio_wr) << " | " << fmt(3, fixed / want) << " | "
          << fmt(3, per(c.total()) / u->unit_bytes) << " |\n";
    }
    t << "\n## 3. Modelled time of a 64 KiB write against the part's datasheet\n\n"
      << "| Flow | Virtual ms (whole -p) | Datasheet ms | Of which | Method / part |\n"
      << "|---|---|---|---|---|\n";
    for (const Row& r : rows) {
        if (r.datasheet_us == 0) continue;
        t << "| " << r.name << " | " << fmt(1, r.virt64_ms) << " | "
          << fmt(1, r.datasheet_us / 1000) << " | " << r.datasheet << " | "
          << fmt(2, r.virt64_ms / (r.datasheet_us / 1000)) << " |\n";
    }
    if (!trows.empty()) {
        t << "\n## 4. Timing primitives through the Linux backend\n\n"
          << "Bound: never shorter than the nominal time; at most 2 % + 2 us over the longest the "
             "algorithm allows (for wait15microsec(n): n + 1 periods of 15.085 us).\n\n"
          << "| Call | Nominal us | Longest by the algorithm us | Min us | Median us | Max us | "
             "Median over the longest | Max over the longest | Early |\n"
          << "|---|---|---|---|---|---|---|---|---|\n";
        for (const TimingRow& r : trows) {
            const double allowed = r.most_us * 1.02 + 2;
            t << "| " << r.what << " | " << fmt(1, r.least_us) << " | " << fmt(1, r.most_us)
              << " | " << fmt(1, r.min_us) << " | " << fmt(1, r.med_us) << " | " << fmt(1, r.max_us)
              << " | " << fmt(1, r.med_us - r.most_us, true)
              << (r.med_us > allowed ? " (over the bound)" : "") << " | "
              << fmt(1, r.max_us - r.most_us, true)
              << (r.max_us > allowed ? " (over the bound)" : "") << " | "
              << (r.min_us < r.least_us ? "yes" : "no") << " |\n";
        }
    }
    std::fputs(t.str().c_str(), stdout);
    if (!out_file.empty()) {
        std::ofstream o(out_file, std::ios::trunc);
        o << t.str();
    }
    fs::remove_all(root);
    return 0;
}
