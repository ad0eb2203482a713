#include "sim/vcd.h"

#include <algorithm>
#include <charconv>
#include <functional>

#include "sim/machine.h"

namespace sim {
namespace {

// The signals of one board's scope, in this order.
enum Line : unsigned { kCs, kClk, kMosi, kMiso, kBusy, kLines };
constexpr const char* kLineNames[kLines] = {"cs_n", "clk", "mosi", "miso", "busy"};
// Levels at power-on: deselected, clock low, nothing driven (data from the part is pulled up),
// the part ready.
constexpr bool kPowerOn[kLines] = {true, false, false, true, false};

// A VCD identifier: printable characters from '!' on, as many as the signal's number needs.
std::string code_of(unsigned signal) {
    std::string s;
    do {
        s += static_cast<char>('!' + signal % 94);
        signal /= 94;
    } while (signal != 0);
    return s;
}

}  // namespace

class WireRecorder::Probe : public SpiWatch {
  public:
    Probe(WireRecorder* r, std::string name, unsigned first)
        : r_(r), name_(std::move(name)), first_(first) {}
    const std::string& name() const { return name_; }
    std::function<void()> detach;

    void lines(std::uint64_t ns, bool cs_n, bool clk, bool mosi, bool miso) override {
        set(ns, kCs, cs_n);
        set(ns, kClk, clk);
        set(ns, kMosi, mosi);
        set(ns, kMiso, miso);
        if (cs_n) cs_rose_ = ns;
    }
    void select(std::uint64_t ns) override { set(ns, kCs, false); }
    // Mode 0: each bit is put on the lines while the clock is low and taken at its rising edge,
    // half-way through the bit.
    void shift(std::uint64_t from, std::uint64_t to, std::uint8_t mosi,
               std::uint8_t miso) override {
        const std::uint64_t bit = (to - from) / 8;
        for (unsigned i = 0; i < 8; ++i) {
            const std::uint64_t at = from + i * bit;
            set(at, kClk, false);
            set(at, kMosi, (mosi >> (7 - i) & 1) != 0);
            set(at, kMiso, (miso >> (7 - i) & 1) != 0);
            set(at + bit / 2, kClk, true);
        }
        set(to, kClk, false);
    }
    void deselect(std::uint64_t ns) override {
        set(ns, kCs, true);
        set(ns, kMiso, true);
        cs_rose_ = ns;
    }
    // A controller draws its instruction over the time it takes to shift it, while the part
    // took it whole at its start: the busy time is drawn from the chip select that ended it.
    void busy(std::uint64_t ns, std::uint64_t until) override {
        if (until <= ns) return;
        const std::uint64_t from = std::max(ns, cs_rose_);
        set(from, kBusy, true);
        if (until != UINT64_MAX) set(std::max(until, from + 1), kBusy, false);
    }
    void command(std::uint64_t ns, std::span<const std::uint8_t> in,
                 std::span<const std::uint8_t> out) override {
        std::FILE* f = r_->log_;
        if (f == nullptr) return;
        std::fprintf(f, "%llu %s", static_cast<unsigned long long>(ns), name_.c_str());
        for (std::uint8_t b : in) std::fprintf(f, " %02X", b);
        std::fputs(" |", f);
        for (std::uint8_t b : out) std::fprintf(f, " %02X", b);
        std::fputc('\n', f);
    }

  private:
    void set(std::uint64_t at, unsigned line, bool level) { r_->change(at, first_ + line, level); }

    WireRecorder* r_;
    std::string name_;
    unsigned first_;  // the number of its chip select signal
    std::uint64_t cs_rose_ = 0;
};

WireRecorder::WireRecorder(Machine& m, std::FILE* vcd, std::FILE* log)
    : machine_(m), vcd_(vcd), log_(log) {
    for (const auto& f : m.functions()) {
        const PciAddress a = f->address();
        char name[32];
        std::snprintf(name, sizeof name, "%s_%02x_%02x_%x", f->type_name().c_str(), a.bus, a.device,
                      a.function);
        auto p =
            std::make_unique<Probe>(this, name, static_cast<unsigned>(probes_.size()) * kLines);
        if (auto* nv = dynamic_cast<NvAdapter*>(f.get()); nv != nullptr && nv->set_watch(p.get()))
            p->detach = [nv] { nv->set_watch(nullptr); };
        else if (auto* ati = dynamic_cast<AtiAdapter*>(f.get());
                 ati != nullptr && ati->set_watch(p.get()))
            p->detach = [ati] { ati->set_watch(nullptr); };
        else
            continue;
        probes_.push_back(std::move(p));
    }
    for (std::size_t i = 0; i < probes_.size(); ++i)
        for (bool l : kPowerOn) {
            codes_.push_back(code_of(static_cast<unsigned>(level_.size())));
            level_.push_back(l);
        }
    written_ns_ = m.now_ns();
    if (vcd_ != nullptr) write_header();
}

WireRecorder::~WireRecorder() {
    for (auto& p : probes_)
        if (p->detach) p->detach();
}

std::vector<std::string> WireRecorder::boards() const {
    std::vector<std::string> v;
    for (const auto& p : probes_) v.push_back(p->name());
    return v;
}

void WireRecorder::write_header() {
    std::fputs("$version hvburn-sim $end\n$timescale 1 ns $end\n", vcd_);
    // Signal names carry the board, since some viewers drop the scopes.
    for (std::size_t b = 0; b < probes_.size(); ++b) {
        const std::string& n = probes_[b]->name();
        std::fprintf(vcd_, "$scope module %s $end\n", n.c_str());
        for (unsigned l = 0; l < kLines; ++l)
            std::fprintf(vcd_, "$var wire 1 %s %s_%s $end\n", codes_[b * kLines + l].c_str(),
                         n.c_str(), kLineNames[l]);
        std::fputs("$upscope $end\n", vcd_);
    }
    std::fprintf(vcd_, "$enddefinitions $end\n#%llu\n$dumpvars\n",
                 static_cast<unsigned long long>(written_ns_));
    for (std::size_t s = 0; s < level_.size(); ++s)
        std::fprintf(vcd_, "%c%s\n", level_[s] ? '1' : '0', codes_[s].c_str());
    std::fputs("$end\n", vcd_);
}

// Changes at the present instant are written at once, after those that were waiting for it;
// later ones (the rest of a byte the controller is shifting, a part's end of busy) wait. Nothing
// that happens from now on can come before the present, so the dump stays in time order.
void WireRecorder::change(std::uint64_t at, unsigned signal, bool level) {
    if (finished_ || vcd_ == nullptr) return;
    const std::uint64_t now = machine_.now_ns();
    at = std::max(at, written_ns_);
    if (at <= now) {
        flush_until(at);
        write_change(at, signal, level);
        return;
    }
    auto it = pending_.end();
    while (it != pending_.begin() + static_cast<std::ptrdiff_t>(next_) && (it - 1)->at > at) --it;
    pending_.insert(it, {at, signal, level});
}

void WireRecorder::flush_until(std::uint64_t t) {
    while (next_ < pending_.size() && pending_[next_].at <= t) {
        const Pending p = pending_[next_++];
        write_change(p.at, p.signal, p.level);
    }
    // Those written go; a change waiting long (a part's end of busy) keeps none behind it.
    if (next_ == pending_.size()) {
        pending_.clear();
        next_ = 0;
    } else if (next_ >= 64 && next_ * 2 >= pending_.size()) {
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(next_));
        next_ = 0;
    }
}

void WireRecorder::write_change(std::uint64_t at, unsigned signal, bool level) {
    if (level_[signal] == level) return;
    level_[signal] = level;
    // A whole NV program is some ten million changes: each goes out as one write.
    char b[48];
    char* p = b;
    if (at != written_ns_) {
        *p++ = '#';
        p = std::to_chars(p, b + 24, at).ptr;
        *p++ = '\n';
        written_ns_ = at;
    }
    *p++ = level ? '1' : '0';
    const std::string& code = codes_[signal];
    p = std::copy_n(code.data(), std::min<std::size_t>(code.size(), 16), p);
    *p++ = '\n';
    std::fwrite(b, 1, static_cast<std::size_t>(p - b), vcd_);
}

bool WireRecorder::finish() {
    if (finished_) return true;
    bool ok = true;
    if (vcd_ != nullptr) {
        // The part took the instruction the controller was shifting whole, so it is drawn to
        // its end, and a part still busy becomes ready when the model says it does.
        flush_until(UINT64_MAX);
        const std::uint64_t now = machine_.now_ns();
        if (now > written_ns_) std::fprintf(vcd_, "#%llu\n", static_cast<unsigned long long>(now));
        ok = std::fflush(vcd_) == 0 && !std::ferror(vcd_);
    }
    if (log_ != nullptr) ok = std::fflush(log_) == 0 && !std::ferror(log_) && ok;
    finished_ = true;
    return ok;
}

}  // namespace sim
