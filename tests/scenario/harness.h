// Runs hvburn-sim the way a user does: a working directory, a command line, keys on standard input;
// gives back standard output, standard error and the exit status.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#if __has_include(<gtest/gtest.h>)
#include <gtest/gtest.h>
#define HV_HARNESS_GTEST 1
#endif

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "texts.h"

namespace scenario {

struct RunResult {
    std::string out;
    std::string err;
    int status = -1;         // exit status, or 128 + signal
    bool timed_out = false;  // killed at the wall-clock limit
};

inline std::string read_file(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Calls fn with each line of the file at `p`, without its newline, while fn returns true. A trace
// can run to hundreds of megabytes: it is checked as it is read, never held whole.
template <typename F>
void each_line(const std::filesystem::path& p, F&& fn) {
    std::ifstream f(p, std::ios::binary);
    for (std::string line; std::getline(f, line);)
        if (!fn(line)) return;
}

// Where the scratch directories of the runs go: a memory file system when the machine has one
// with room to spare. The program syncs the files it writes (its backups and journal entries,
// saved ROMs), and on a disk those syncs were a good part of a run's wall time; what the tests
// check does not depend on where the directory lies. A container's /dev/shm is often 64 MiB,
// less than one traced run writes, so a small one is passed over.
inline bool roomy_memory_fs(const char* dir) {
    struct statvfs st {};
    if (::access(dir, W_OK | X_OK) != 0 || ::statvfs(dir, &st) != 0) return false;
    return static_cast<unsigned long long>(st.f_bavail) * st.f_frsize >= (4ull << 30);
}
inline std::string scratch(const char* name) {
    static const std::string root = roomy_memory_fs("/dev/shm") ? "/dev/shm" : "/tmp";
    return root + "/" + name + "-XXXXXX";
}

inline void write_file(const std::filesystem::path& p, const std::string& data) {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f << data;
}

// Built bytes (an image) as the text a file holds.
inline std::string text_of(const std::vector<std::uint8_t>& b) {
    return std::string(b.begin(), b.end());
}

// `s` cut or filled to `n` bytes as an erased part reads past it.
inline std::string pad(std::string s, std::size_t n) {
    s.resize(n, '\xFF');
    return s;
}

// Runs `program` with `args` in `cwd`, feeding `input` on standard input: a file, or with
// `piped` a pipe that holds it (at most the pipe's 64 KiB, written before the program starts).
// With a wall-clock limit (seconds, 0 = none) a run that hangs, on a FIFO say, is killed and
// marked. The child is spawned, not forked: a fork copies the page tables of the test program,
// and under a sanitizer, whose shadow memory the test has touched, that copy cost more system
// time than the run itself.
inline RunResult run(const std::string& program, const std::vector<std::string>& args,
                     const std::string& input, const std::filesystem::path& cwd,
                     int wall_limit_s = 0, bool piped = false) {
    namespace fs = std::filesystem;
    std::string tmpl = scratch("hvscenario");
    char* dir = mkdtemp(tmpl.data());
    if (dir == nullptr) return {};
    fs::path io(dir);
    write_file(io / "in", input);
    int pfd[2] = {-1, -1};
    if (piped) {
        if (input.size() > 65536 || pipe(pfd) != 0 ||
            write(pfd[1], input.data(), input.size()) != static_cast<ssize_t>(input.size())) {
            fs::remove_all(io);
            return {};
        }
        close(pfd[1]);
    }
    const std::string in = (io / "in").string(), out = (io / "out").string(),
                      err = (io / "err").string();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    if (piped)
        posix_spawn_file_actions_adddup2(&fa, pfd[0], 0);
    else
        posix_spawn_file_actions_addopen(&fa, 0, in.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (piped) close(pfd[0]);
    if (spawned != 0) {
        // As a shell reports a program it could not start.
        fs::remove_all(io);
        RunResult r;
        r.status = 127;
        return r;
    }
    RunResult r;
    int st = 0;
    if (wall_limit_s > 0) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(wall_limit_s);
        while (waitpid(pid, &st, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() >= deadline) {
                kill(pid, SIGKILL);
                waitpid(pid, &st, 0);
                r.timed_out = true;
                break;
            }
            usleep(10000);
        }
    } else {
        waitpid(pid, &st, 0);
    }
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    r.out = read_file(io / "out");
    r.err = read_file(io / "err");
    fs::remove_all(io);
    return r;
}

// With HVBURN_TRACE_DIGESTS naming a file, every run takes its trace's digest and a line "test
// run status digest bytes" is appended to that file: scripts/trace-digests compares two trees'
// lines, to show that a change to the engines or the simulator left every bus access of every
// run where it was. A run that names its own trace keeps it and is not listed.
inline RunResult run_sim(const std::vector<std::string>& args, const std::string& input,
                         const std::filesystem::path& cwd, int wall_limit_s = 0,
                         bool piped = false) {
    const char* digests = std::getenv("HVBURN_TRACE_DIGESTS");
    bool traced = false;
    for (std::size_t i = 0; i < args.size() && args[i] != "--"; ++i)
        traced = traced || args[i] == "--trace" || args[i].rfind("--trace=", 0) == 0;
    if (digests == nullptr || *digests == '\0' || traced)
        return run(HVBURN_SIM_BIN, args, input, cwd, wall_limit_s, piped);
    namespace fs = std::filesystem;
    std::string tmpl = scratch("hvdigest");
    const char* own = mkdtemp(tmpl.data());
    if (own == nullptr) return {};
    const fs::path digest = fs::path(own) / "digest";
    std::vector<std::string> a = args;
    a.insert(a.begin(), {"--trace-digest", digest.string()});
    RunResult r = run(HVBURN_SIM_BIN, a, input, cwd, wall_limit_s, piped);
    std::string name = "-";
#ifdef HV_HARNESS_GTEST
    if (const ::testing::TestInfo* t = ::testing::UnitTest::GetInstance()->current_test_info())
        name = std::string(t->test_suite_name()) + "." + t->name();
#endif
    static std::string last;
    static int n = 0;
    n = name == last ? n + 1 : 0;
    last = name;
    std::string d = read_file(digest);
    if (d.empty()) d = "- 0\n";
    const std::string line =
        name + " " + std::to_string(n) + " " + std::to_string(r.status) + " " + d;
    const int fd = ::open(digests, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
        (void)!::write(fd, line.data(), line.size());
        ::close(fd);
    }
    fs::remove_all(own);
    return r;
}

// One hvburn command under hvburn-sim on a machine file in `dir`: what it printed and returned,
// and the out.rom it saved (empty when it saved none).
inline std::pair<RunResult, std::string> run_on(const std::filesystem::path& dir,
                                                const char* machine,
                                                const std::vector<std::string>& words,
                                                std::vector<std::string> sim_options = {}) {
    sim_options.insert(sim_options.end(), {"--machine", machine, "--"});
    sim_options.insert(sim_options.end(), words.begin(), words.end());
    std::filesystem::remove(dir / "out.rom");
    RunResult r = run_sim(sim_options, "", dir);
    return std::make_pair(r, read_file(dir / "out.rom"));
}

// Files that cannot be read back exactly, as a user may name them for a BIOS file. Each is made
// in `dir` under a name of its own, a relative one, because the NV command line takes a word
// that begins with '/' for an option. kPipe is the standard input of a run whose input is piped.
enum class Unreadable { kFifo, kDirectory, kDevice, kPipe };
inline const char* name_of(Unreadable k) {
    switch (k) {
        case Unreadable::kFifo:
            return "fifo.rom";
        case Unreadable::kDirectory:
            return "dir.rom";
        case Unreadable::kDevice:
            return "zero.rom";
        default:
            return "stdin.rom";
    }
}
inline bool make_unreadable(Unreadable k, const std::filesystem::path& dir) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path p = dir / name_of(k);
    switch (k) {
        case Unreadable::kFifo:
            return mkfifo(p.c_str(), 0600) == 0;
        case Unreadable::kDirectory:
            return fs::create_directory(p, ec);
        case Unreadable::kDevice:
            fs::create_symlink("/dev/zero", p, ec);
            return !ec;
        default:
            fs::create_symlink("/dev/stdin", p, ec);
            return !ec;
    }
}

// One tone of the simulated speaker, as the simulator's state file (--state-out) logs it.
struct Tone {
    unsigned hz = 0;
    unsigned long long ms = 0;  // its length
    unsigned long long start_ns = 0, stop_ns = 0;
};

// The speaker's tones in the order they sounded, from the [[speaker]] entries of a state file.
inline std::vector<Tone> speaker_tones(const std::string& state) {
    std::vector<Tone> t;
    for (std::size_t at = state.find("[[speaker]]"); at != std::string::npos;
         at = state.find("[[speaker]]", at + 1)) {
        unsigned hz = 0;
        unsigned long long start = 0, stop = 0;
        std::sscanf(state.c_str() + at, "[[speaker]]\nhz = %u\nstart_ns = %llu\nstop_ns = %llu",
                    &hz, &start, &stop);
        t.push_back({hz, (stop - start) / 1000000, start, stop});
    }
    return t;
}

// The configuration space of the function at `address` in a --state-out file.
inline std::string config_of(const std::string& state, const std::string& address) {
    const std::size_t at = state.find("address = \"" + address + "\"");
    if (at == std::string::npos) return "";
    const std::size_t c = state.find("config = [", at);
    return state.substr(c, state.find(']', c) - c);
}

// What a command must leave as it found it, per PCI function of the state file: the command
// register, the frame-buffer, register and ROM BARs, and the ATI ROM write gate.
inline std::vector<std::string> set_up_state(const std::string& state) {
    std::vector<std::string> v;
    for (std::size_t at = state.find("[[function]]"); at != std::string::npos;
         at = state.find("[[function]]", at + 1)) {
        const std::size_t addr = state.find("address = ", at);
        const std::size_t cfg = state.find("config = [", at);
        if (addr == std::string::npos || cfg == std::string::npos) break;
        std::vector<std::uint32_t> dw;
        const char* p = state.c_str() + cfg + 10;
        for (int i = 0; i < 13; ++i) {
            char* end = nullptr;
            dw.push_back(static_cast<std::uint32_t>(std::strtoul(p, &end, 16)));
            p = end + 1;
        }
        char b[96];
        std::snprintf(b, sizeof b, "%s cmd %04X bar10 %08X bar18 %08X rom %08X",
                      state.substr(addr + 10, 9).c_str(), dw[1] & 0xFFFF, dw[4], dw[6], dw[12]);
        std::string row = b;
        // The gate register reads 0 until something writes it.
        const std::size_t next = state.find("[[function]]", at + 1);
        const std::size_t type = state.find("type = \"ati\"", at);
        const std::size_t gate = state.find("\"0x0030\" = ", at);
        if (type < next)
            row += " gate " + (gate < next ? state.substr(gate + 11, 10) : "0x00000000");
        v.push_back(row);
    }
    return v;
}

// A fresh directory for one scenario, removed when the test ends.
struct TempDir {
    std::filesystem::path path;
    TempDir() {
        std::string tmpl = scratch("hvcase");
        char* d = mkdtemp(tmpl.data());
        path = d ? d : "/tmp";
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
};

}  // namespace scenario
