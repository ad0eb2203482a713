// hvburn-soak: thousands of hvburn-sim runs on random machines, BIOS files and command lines.
//
//   hvburn-soak [--seed S] [--runs N] [--first K] [--jobs J] [--run K] [--keep DIR]
//               [--sim PATH] [--cfg PATH] [--max-virtual-ms M] [--host-timeout-s T] [--quiet]
//   (each also as --opt=value; -h/--help, --version)
//
// Run k of seed s is made from (s, k) alone: its machine file, flash images, BIOS files,
// hvburn.cfg, command line and keys. Each run goes into a fresh temporary directory and is checked:
// no signal and no sanitizer report, an end within the virtual-time bound (hvburn-sim's
// --max-virtual-ms) and within a generous host-time limit, an exit status that the dispatch rules
// allow for that command line, standard output that starts with the banner and carries no
// backend diagnostic, standard error with the backends' own lines and the program's file
// diagnostics only, and flash untouched by a command that does not write it.
//
// A failing run prints its seed, its number and the command that reproduces it:
// --run K --keep DIR writes that run's files and its hvburn-sim command line (command.sh) into
// DIR and leaves them there. The exit status is 0 when every run passed, 1 otherwise.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/options.h"
#include "soak/soak.h"

#ifndef HVBURN_CFG_FILE
#define HVBURN_CFG_FILE "hvburn.cfg"
#endif
#ifndef HVBURN_DATADIR_FROM_BINDIR
#define HVBURN_DATADIR_FROM_BINDIR "../share/hvburn"
#endif

namespace fs = std::filesystem;

namespace {

// The directory of this program: hvburn-sim lies beside it, in the build tree as when installed.
fs::path own_dir() {
    std::error_code ec;
    return fs::read_symlink("/proc/self/exe", ec).parent_path();
}

// The source tree's hvburn.cfg in a build, the installed one otherwise.
std::string default_cfg() {
    std::error_code ec;
    if (fs::is_regular_file(HVBURN_CFG_FILE, ec)) return HVBURN_CFG_FILE;
    return (own_dir() / HVBURN_DATADIR_FROM_BINDIR / "hvburn.cfg").lexically_normal().string();
}

struct Options {
    std::uint64_t seed = 1;
    std::uint64_t runs = 1000;
    std::uint64_t first = 0;
    unsigned jobs = 1;
    bool one = false;
    std::string keep;
    std::string sim = (own_dir() / "hvburn-sim").string();
    std::string cfg = default_cfg();
    // Half an hour of virtual time: above the longest wait the program may legitimately make
    // (a serial part busy after a bulk erase, 600 s, on each of two boards).
    std::uint64_t max_virtual_ms = 1800000;
    // A safety net only: the virtual-time bound is what catches a run that never ends. A run
    // that waits out a 600 s time-out takes about half a minute of host time, several minutes
    // under the sanitizers.
    unsigned host_timeout_s = 1800;
    bool quiet = false;
};

const char* kUsage =
    "usage: hvburn-soak [options]   seeded random hvburn-sim runs, each checked\n"
    "  --seed S              the seed of every run (default 1)\n"
    "  --runs N              how many runs (default 1000)\n"
    "  --first K             the first run's number (default 0)\n"
    "  --jobs J              runs at once (default 1)\n"
    "  --run K               run K alone and keep its files (in --keep DIR, default soak-run)\n"
    "  --keep DIR            where --run leaves the run's files and command.sh\n"
    "  --sim PATH            the hvburn-sim to run (default: the one beside this program)\n"
    "  --cfg PATH            the hvburn.cfg the runs start from (default: the source tree's in a\n"
    "                        build, the installed one otherwise)\n"
    "  --max-virtual-ms M    a run's bound in virtual time (default 1800000)\n"
    "  --host-timeout-s T    a run's bound in host time (default 1800)\n"
    "  --quiet               the summary line only\n"
    "  -h, --help            this text\n"
    "  --version             the tool's version and the board maker's id it was built for\n"
    "exit status: 0 every run passed, 1 a run failed, 2 a refused command line or set-up\n";

// The set-up refusals look like the command line's: one line, status 2.
[[noreturn]] void usage(const char* why) {
    std::fprintf(stderr, "hvburn-soak: %s\n", why);
    std::exit(2);
}

std::string read_file(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

bool write_file(const fs::path& p, const void* data, std::size_t n) {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f.write(static_cast<const char*>(data), static_cast<std::streamsize>(n));
    return static_cast<bool>(f);
}

// The shell words of a command, quoted where needed.
std::string shell_word(const std::string& w) {
    if (!w.empty() && w.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                          "0123456789-_./=+:,") == std::string::npos)
        return w;
    std::string q = "'";
    for (char ch : w) q += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
    return q + "'";
}

std::vector<std::string> sim_args(const Options& o, const soak::Case& c) {
    std::vector<std::string> a = {o.sim, "--machine", "machine.toml", "--max-virtual-ms",
                                  std::to_string(o.max_virtual_ms)};
    a.insert(a.end(), c.sim_opts.begin(), c.sim_opts.end());
    a.push_back("--");
    a.insert(a.end(), c.words.begin(), c.words.end());
    return a;
}

std::vector<std::uint8_t> flash_bytes(const fs::path& p, std::uint32_t size) {
    std::string s = read_file(p);
    std::vector<std::uint8_t> b(s.begin(), s.end());
    if (b.size() < size) b.resize(size, 0xFF);
    return b;
}

// Writes the run's files into `dir`.
bool lay_out(const soak::Case& c, const fs::path& dir) {
    if (!write_file(dir / "machine.toml", c.machine.data(), c.machine.size())) return false;
    for (const soak::File& f : c.files)
        if (!write_file(dir / f.name, f.bytes.data(), f.bytes.size())) return false;
    return write_file(dir / "keys", c.keys.data(), c.keys.size());
}

// Runs hvburn-sim in `dir` with the keys on standard input; kills it past the host-time limit.
soak::Outcome run_in(const Options& o, const soak::Case& c, const fs::path& dir) {
    soak::Outcome r;
    std::vector<std::string> args = sim_args(o, c);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string in = (dir / "keys").string();
    const std::string out = (dir / "stdout").string();
    const std::string err = (dir / "stderr").string();
    pid_t pid = fork();
    if (pid == 0) {
        // Only async-signal-safe calls between fork and exec: other threads may hold locks.
        int fi = open(in.c_str(), O_RDONLY);
        int fo = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int fe = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fi < 0 || fo < 0 || fe < 0 || chdir(dir.c_str()) != 0) _exit(127);
        dup2(fi, 0);
        dup2(fo, 1);
        dup2(fe, 2);
        execv(argv[0], argv.data());
        _exit(127);
    }
    if (pid < 0) {
        r.err = "fork failed";
        return r;
    }
    auto start = std::chrono::steady_clock::now();
    int st = 0;
    for (;;) {
        pid_t w = waitpid(pid, &st, WNOHANG);
        if (w == pid) break;
        if (std::chrono::steady_clock::now() - start > std::chrono::seconds(o.host_timeout_s)) {
            kill(pid, SIGKILL);
            waitpid(pid, &st, 0);
            r.host_timeout = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!r.host_timeout) {
        if (WIFEXITED(st))
            r.status = WEXITSTATUS(st);
        else if (WIFSIGNALED(st))
            r.signal = WTERMSIG(st);
    }
    r.out = read_file(out);
    r.err = read_file(err);
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(dir, ec)) {
        if (!e.is_regular_file()) continue;
        std::string rel = fs::relative(e.path(), dir, ec).string();
        if (rel == "stdout" || rel == "stderr" || rel.rfind("fresh/", 0) == 0) continue;
        std::string bytes = read_file(e.path());
        r.files[rel] = std::vector<std::uint8_t>(bytes.begin(), bytes.end());
    }
    return r;
}

struct Result {
    bool pass = false;
    int status = -1;
    std::string vendor;
    std::string why;
    std::vector<std::string> reached;  // the markers below found in standard output
};

// How deep the runs went: lines the program prints only when it got that far.
const char* const kMarkers[] = {
    "Flash type = ",               // ATI: a part identified by the program command
    "bytes written",               // ATI: the parallel programmer ran
    "Writing Flash with file",     // NV: the write began
    "Flash Update Successful",     // NV: the write completed
    "no miscompares",              // NV: compared equal
    "Active/boot-up device",       // ATI: a listing completed
    "Exceeded maximum wait time",  // NV: a serial part never became ready
};

Result one_run(const Options& o, const std::string& cfg, std::uint64_t k, const fs::path& dir) {
    soak::Case c = soak::generate(o.seed, k, cfg);
    Result res;
    if (!lay_out(c, dir)) {
        res.why = "cannot write the run's files in " + dir.string();
        return res;
    }
    std::vector<std::vector<std::uint8_t>> before, after;
    for (const soak::Flash& f : c.flashes) before.push_back(flash_bytes(dir / f.image, f.size));
    soak::Outcome out = run_in(o, c, dir);
    for (const soak::Flash& f : c.flashes) after.push_back(flash_bytes(dir / f.image, f.size));
    res.status = out.signal ? 128 + out.signal : out.status;
    res.why = soak::check(c, out, before, after, &res.vendor);
    for (const char* m : kMarkers)
        if (out.out.find(m) != std::string::npos) res.reached.push_back(m);
    res.pass = res.why.empty();
    return res;
}

// --run K --keep DIR: the run's files, its command and what it printed, left for a developer.
int keep_run(const Options& o, const std::string& cfg) {
    fs::path dir = o.keep.empty() ? fs::path("soak-run") : fs::path(o.keep);
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (!fs::is_directory(dir)) usage("cannot create the --keep directory");
    dir = fs::absolute(dir);
    soak::Case c = soak::generate(o.seed, o.first, cfg);
    // The files as generated: a rerun by hand starts from them, not from what this run left.
    fs::path fresh = dir / "fresh";
    fs::create_directories(fresh, ec);
    lay_out(c, fresh);
    Result r = one_run(o, cfg, o.first, dir);
    std::string cmd = "cd " + shell_word(dir.string()) + " && cp -p fresh/* . &&";
    std::vector<std::string> args = sim_args(o, c);
    for (const std::string& a : args) cmd.append(" ").append(shell_word(a));
    cmd += " < keys";
    cmd += "\n";
    write_file(dir / "command.sh", cmd.data(), cmd.size());
    std::printf("seed %llu run %llu: %s, status %d, vendor %s%s%s\n",
                static_cast<unsigned long long>(o.seed), static_cast<unsigned long long>(o.first),
                r.pass ? "pass" : "FAIL", r.status, r.vendor.c_str(), r.pass ? "" : ": ",
                r.why.c_str());
    std::printf("files in %s; rerun with: sh %s\n", dir.c_str(), (dir / "command.sh").c_str());
    return r.pass ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    opts::Parser p("hvburn-soak", kUsage,
                   {{"--seed", true},
                    {"--runs", true},
                    {"--first", true},
                    {"--run", true},
                    {"--jobs", true},
                    {"--keep", true},
                    {"--sim", true},
                    {"--cfg", true},
                    {"--max-virtual-ms", true},
                    {"--host-timeout-s", true},
                    {"--quiet", false}});
    p.parse(argc, argv, [&](const std::string& a, const std::string& v) {
        constexpr std::uint64_t kMax = UINT64_MAX;
        if (a == "--seed")
            o.seed = p.number(a, v, kMax);
        else if (a == "--runs")
            o.runs = p.number(a, v, kMax);
        else if (a == "--first")
            o.first = p.number(a, v, kMax);
        else if (a == "--run") {
            o.first = p.number(a, v, kMax);
            o.one = true;
        } else if (a == "--jobs")
            o.jobs = static_cast<unsigned>(p.number(a, v, 1024));
        else if (a == "--keep")
            o.keep = v;
        else if (a == "--sim")
            o.sim = v;
        else if (a == "--cfg")
            o.cfg = v;
        else if (a == "--max-virtual-ms")
            o.max_virtual_ms = p.number(a, v, kMax);
        else if (a == "--host-timeout-s")
            o.host_timeout_s = static_cast<unsigned>(p.number(a, v, UINT32_MAX));
        else if (a == "--quiet")
            o.quiet = true;
    });
    if (!p.operands().empty()) p.fail("unknown argument '" + p.operands()[0] + "'");
    if (o.jobs == 0) o.jobs = 1;
    if (o.max_virtual_ms == 0) usage("--max-virtual-ms needs 1 or more");
    o.sim = fs::absolute(o.sim).string();
    if (access(o.sim.c_str(), X_OK) != 0) usage(("no hvburn-sim at " + o.sim).c_str());
    std::string cfg = read_file(o.cfg);
    if (cfg.empty()) usage(("cannot read " + o.cfg).c_str());

    if (o.one || !o.keep.empty()) return keep_run(o, cfg);

    char tmpl[] = "/tmp/hvburn-soak-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) usage("cannot make a temporary directory");
    const fs::path base(tmpl);

    // The options a reproduction needs besides the seed and the run.
    std::string extra;
    if (o.sim != Options().sim) extra += " --sim " + shell_word(o.sim);
    if (o.cfg != Options().cfg) extra += " --cfg " + shell_word(o.cfg);
    if (o.max_virtual_ms != Options().max_virtual_ms)
        extra += " --max-virtual-ms " + std::to_string(o.max_virtual_ms);

    std::atomic<std::uint64_t> next{o.first};
    std::mutex mu;
    std::map<int, std::uint64_t> by_status;
    std::map<std::string, std::uint64_t> by_vendor;
    std::map<std::string, std::uint64_t> by_marker;
    std::vector<std::uint64_t> failed;
    const std::uint64_t end = o.first + o.runs;
    auto t0 = std::chrono::steady_clock::now();

    auto worker = [&]() {
        for (std::uint64_t k; (k = next++) < end;) {
            fs::path dir = base / std::to_string(k);
            std::error_code ec;
            fs::create_directories(dir, ec);
            Result r = one_run(o, cfg, k, dir);
            fs::remove_all(dir, ec);
            std::lock_guard<std::mutex> l(mu);
            ++by_status[r.status];
            ++by_vendor[r.vendor];
            for (const std::string& m : r.reached) ++by_marker[m];
            if (!r.pass) {
                failed.push_back(k);
                std::printf(
                    "FAIL seed %llu run %llu: %s\n  reproduce: hvburn-soak%s --seed %llu --run "
                    "%llu --keep soak-%llu-%llu\n",
                    static_cast<unsigned long long>(o.seed), static_cast<unsigned long long>(k),
                    r.why.c_str(), extra.c_str(), static_cast<unsigned long long>(o.seed),
                    static_cast<unsigned long long>(k), static_cast<unsigned long long>(o.seed),
                    static_cast<unsigned long long>(k));
                std::fflush(stdout);
            }
        }
    };
    std::vector<std::thread> pool;
    for (unsigned j = 0; j < o.jobs; ++j) pool.emplace_back(worker);
    for (std::thread& t : pool) t.join();
    std::error_code ec;
    fs::remove_all(base, ec);

    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf(
        "hvburn-soak: seed %llu, runs %llu-%llu (%llu runs), %u jobs, %.1f s, %.1f runs/s, "
        "%zu failed\n",
        static_cast<unsigned long long>(o.seed), static_cast<unsigned long long>(o.first),
        static_cast<unsigned long long>(end - 1), static_cast<unsigned long long>(o.runs), o.jobs,
        secs, secs > 0 ? static_cast<double>(o.runs) / secs : 0.0, failed.size());
    if (!o.quiet) {
        std::printf("  exit status:");
        for (auto& [s, n] : by_status)
            std::printf(" %d:%llu", s, static_cast<unsigned long long>(n));
        std::printf("\n  vendor line:");
        for (auto& [v, n] : by_vendor)
            std::printf(" %s:%llu", v.c_str(), static_cast<unsigned long long>(n));
        std::printf("\n  runs that printed:\n");
        for (const char* m : kMarkers)
            std::printf("    %-28s %llu\n", m, static_cast<unsigned long long>(by_marker[m]));
    }
    return failed.empty() ? 0 : 1;
}
