// hvburn-soak: random machines, BIOS files and command lines for hvburn-sim, every run derived
// from (seed, run number) alone so that a failing run can be made again from its two numbers.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace soak {

// splitmix64: small, fast, and the same sequence on every host and compiler, unlike the
// standard library's distributions.
class Rng {
  public:
    explicit Rng(std::uint64_t seed) : s_(seed) {}
    std::uint64_t next();
    // 0 .. n-1 (n > 0).
    std::uint32_t below(std::uint32_t n);
    // lo .. hi inclusive.
    std::uint32_t range(std::uint32_t lo, std::uint32_t hi) { return lo + below(hi - lo + 1); }
    // true with probability percent / 100.
    bool percent(unsigned p) { return below(100) < p; }
    template <class T>
    const T& pick(const std::vector<T>& v) {
        return v[below(static_cast<std::uint32_t>(v.size()))];
    }

  private:
    std::uint64_t s_;
};

// The generator's state for one run: the random stream of (seed, run).
std::uint64_t run_seed(std::uint64_t seed, std::uint64_t run);

// What hvburn.cfg the run gets: it decides the exit status of the ATI path before any command.
enum class Cfg { kReal, kAbsent, kEmpty, kNoRom, kCut };

struct File {
    std::string name;
    std::vector<std::uint8_t> bytes;
};

// A flash part of the machine, as the run left it to be compared with.
struct Flash {
    std::string image;   // file name in the run directory
    std::uint32_t size;  // the part's size (the file is extended to it with FFh)
    bool nv;             // behind an NV adapter
    // Stray stores reach the cells: a part without working protection, or a page-write part
    // (data protection off from the factory) whose board is not wired the way the program
    // tries first. Probing such a part changes it on real hardware too.
    bool exposed;
    // An NV serial part that never becomes ready: each wait of the program method times out and
    // the method goes on with the next byte or page, so programming takes hours of virtual time.
    bool slow;
    // Bits that read 1 whatever the cell holds (the image file keeps the cell).
    std::vector<std::pair<std::uint32_t, std::uint8_t>> stuck;
};

struct Case {
    std::string machine;                // machine file text
    std::vector<File> files;            // images, BIOS files, hvburn.cfg
    std::vector<Flash> flashes;         // the machine's parts
    std::vector<std::string> sim_opts;  // hvburn-sim options besides --machine
    std::vector<std::string> words;     // hvburn's command line
    std::string keys;                   // standard input
    Cfg cfg = Cfg::kReal;
    bool partless[2] = {false, false};  // an ATI [0] / NV [1] adapter carries no part
    bool cut = false;                   // a power cut was asked for
};

// Everything of run `run` of `seed`. `cfg_text` is the real hvburn.cfg.
Case generate(std::uint64_t seed, std::uint64_t run, const std::string& cfg_text);

// What the run did.
struct Outcome {
    int status = -1;  // exit status, or -1 when killed by a signal
    int signal = 0;
    bool host_timeout = false;
    std::string out, err;
    // The files of the run directory afterwards, by name: what a save wrote.
    std::map<std::string, std::vector<std::uint8_t>> files;
};

// The statuses the system may give for this command line on the ATI path (hvburn.cfg and the
// dispatch rules decide them before the command runs).
std::set<int> ati_statuses(const std::vector<std::string>& words, Cfg cfg);

// Whether the command line writes to flash on the ATI path / on the NV path.
bool ati_may_write(const std::vector<std::string>& words, Cfg cfg);
bool nv_may_write(const std::vector<std::string>& words);

// The checks of one run: empty when it passed, else why it failed. `before` and `after` are the
// flash images (padded to the part size) before and after the run.
std::string check(const Case& c, const Outcome& o,
                  const std::vector<std::vector<std::uint8_t>>& before,
                  const std::vector<std::vector<std::uint8_t>>& after, std::string* vendor);

}  // namespace soak
