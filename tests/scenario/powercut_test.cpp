// Power cuts across the erase and the write of every programmer of both engines. Each cut leaves
// the flash as it was at that instant; the user then runs the same command again (with -f only
// when the program refuses the half-written ROM and says so), and that run must program and
// verify the board, leaving the flash exactly as a run without a cut leaves it.
//
// The cut points of a programmer: the first bus write that changes the flash and the write after
// it, points spread evenly from there to the end of the run, and cuts at virtual times spread over
// the same stretch; the denser sweep ends the stretch at the write that completes the image, cuts
// after that write and the one before too, and three times between it and the end of the run. Each
// cut is named by what the flash holds afterwards: nothing changed yet, erased cells only, some of
// the new image, or the whole image.
//
// scripts/powercut-sweep runs the same sweep denser: HV_POWERCUT_POINTS sets the number of spread
// points of each kind, and with HV_POWERCUT_TABLE naming a directory every cut adds a row to
// <directory>/<programmer>.tsv (programmer, cut, phase, outcome).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "harness.h"
#include "imagebuild/image.h"
#include "imagebuild/nv.h"

namespace fs = std::filesystem;
using scenario::kAlreadyProgrammed;
using scenario::kBytesVerified;
using scenario::kForce;
using scenario::kNvNoMiscompares;
using scenario::kVerifyError;
using scenario::read_file;
using scenario::RunResult;
using scenario::TempDir;
using scenario::text_of;
using scenario::write_file;

namespace {

enum class Engine { kAti, kNv };

struct Programmer {
    const char* id;      // the test's name
    const char* label;   // the table's row
    const char* preset;  // the board
    const char* part;    // the part put in place of the preset's, or null
    std::uint32_t part_size;
    Engine engine;
    std::vector<std::string> command;  // the words before the file name
    std::uint16_t device_id;
    const char* part_number;       // ATI: the new image's part number, of the installed family
    std::uint8_t card_no;          // ATI: the installed image's card number
    bool erases;                   // a separate erase comes before the new data
    int points;                    // spread cuts of each kind in this test
    bool blank = false;            // the part starts erased: its writer never erases
    std::uint32_t keys = 0;        // start of a top area the run must keep (HDCP keys), or 0
    const char* cfg = nullptr;     // hvburn.cfg in place of the shipped one; the board's device
                                   // id becomes `device_id`
    const char* wiring = nullptr;  // the board's wiring in place of the preset's, or null
};

// The shipped hvburn.cfg knows the HDCP controllers with parallel flash only; a board maker's
// file may give them serial flash.
const char* const kSerialHdcpCfg =
    "asic_sf 5157 FFFF RV200-SF FFFF 0 0\n"
    "init_reg 01C4 FF00FFFF 0 FFFFFFFF 0\n"
    "rom B5BF SST39SF010 20000 0\n";

// An HDCP board (5157h) with `part` behind its serial-ROM controller.
Programmer rv200_serial(const char* id, const char* label, const char* part) {
    return {id,     label,  "ati-serial",    part, 0x10000, Engine::kAti,
            {"-p"}, 0x5157, "113-75001-111", 2,    true,    2,
            false,  0xFC00, kSerialHdcpCfg};
}

void PrintTo(const Programmer& p, std::ostream* os) {
    *os << p.label;
}

// An ATI board of the RV100 preset with `part` in place of its SST39SF010.
Programmer rv100(const char* id, const char* label, const char* part, std::uint32_t size,
                 bool erases, std::vector<std::string> command = {"-p"}, int points = 6,
                 const char* wiring = nullptr) {
    return {id,      label,           "ati", part,   size,   Engine::kAti, std::move(command),
            0x5159,  "113-71591-104", 1,     erases, points, false,        0,
            nullptr, wiring};
}

// A parallel ATI preset as it stands, whose byte programmer erases first.
Programmer ati(const char* id, const char* label, const char* preset, std::uint32_t size,
               const char* command, std::uint16_t device_id, const char* part_number,
               std::uint8_t card_no, std::uint32_t keys = 0) {
    return {id,        label,       preset,  nullptr, size, Engine::kAti, {command},
            device_id, part_number, card_no, true,    6,    false,        keys};
}

// An ATI serial board (RV370) with `part` behind its controller.
Programmer rv370(const char* id, const char* label, const char* part, std::uint32_t size,
                 bool erases = true, bool blank = false) {
    return {id,     label,  "ati-serial",    part, size,   Engine::kAti,
            {"-p"}, 0x5B60, "113-37001-202", 2,    erases, 2,
            blank};
}

Programmer nv(const char* id, const char* label, const char* preset, std::uint32_t size,
              bool erases, int points, std::uint16_t device_id = 0x0141,
              const char* part = nullptr) {
    return {id,     label,     preset,  part, size,   Engine::kNv,
            {"-p"}, device_id, nullptr, 0,    erases, points};
}

// Byte and sector programmers on parts of hvburn.cfg that take each path: the sector (page-write)
// programmer on SDP parts of both sizes and the Winbond part whose unloaded bytes erase, the byte
// programmer on parts with and without sector erase, on the slow AMIC part and through the
// remapped wiring, -pm, the HDCP board whose top kilobyte must survive, the inverted programmer
// on the R200 wiring; every serial writer on its part, two of them on an HDCP board; every NV
// method.
const Programmer kProgrammers[] = {
    rv100("AtiSectorSst29ee010", "ATI parallel sector, SST29EE010 (-p)", "sst29ee010", 0x20000,
          false),
    rv100("AtiSectorAt29c512", "ATI parallel sector, AT29C512 (-p)", "at29c512", 0x10000, false),
    rv100("AtiSectorW29c011a", "ATI parallel sector, W29C011A (-p)", "w29c011a", 0x20000, false),
    rv100("AtiByteSst39sf010", "ATI parallel byte, SST39SF010 (-p)", "sst39sf010", 0x20000, true),
    rv100("AtiByteAt49f010", "ATI parallel byte, AT49F010 (-p)", "at49f010", 0x20000, true),
    rv100("AtiByteAm29lv010", "ATI parallel byte, Am29LV010B (-p)", "am29lv010", 0x20000, true),
    rv100("AtiByteA290011", "ATI parallel byte, A290011 (-p)", "a290011", 0x20000, true, {"-p"}, 2),
    rv100("AtiByteRemapped", "ATI parallel byte, SST39SF010 remapped (-p)", "sst39sf010", 0x20000,
          true, {"-p"}, 3, "remapped"),
    rv100("AtiBytePm", "ATI parallel byte, SST39SF010 (-pm 0)", "sst39sf010", 0x20000, true,
          {"-pm", "0"}),
    ati("AtiByteHdcp", "ATI parallel byte, HDCP SST39VF512 (-p)", "ati-hdcp", 0x10000, "-p", 0x5157,
        "113-75001-111", 0, 0xFC00),
    ati("AtiInverted", "ATI parallel inverted, Am29LV010B on R200 (-pi)", "ati-r200", 0x20000,
        "-pi", 0x514C, "113-85001-105", 1),
    rv370("AtiSerialSt", "ATI serial SFWriteST, M25P05", nullptr, 0x10000),
    rv370("AtiSerialAtmel", "ATI serial SFWriteATMEL, AT25F512", "at25f512", 0x10000),
    rv370("AtiSerialPmc", "ATI serial SFWritePMC, Pm25LV010", "pm25lv010", 0x20000),
    rv370("AtiSerialSst", "ATI serial SFWriteSST, SST25VF512", "sst25vf512", 0x10000),
    rv370("AtiSerialIssi", "ATI serial SFWriteISSI, issi25 (blank part)", "issi25", 0x10000, false,
          true),
    rv200_serial("AtiSerialHdcpSt", "ATI serial SFWriteST, M25P05 on an HDCP board", nullptr),
    rv200_serial("AtiSerialHdcpSst", "ATI serial SFWriteSST, SST25VF512 on an HDCP board",
                 "sst25vf512"),
    nv("NvSerialAai", "NV serial auto-increment, SST25VF512", "nv", 0x10000, true, 2),
    nv("NvSerialByte", "NV serial byte, SST45LF010", "nv-45lf010", 0x20000, true, 1),
    nv("NvSerialPageAt25f", "NV serial page (62h), AT25F512", "nv-at25f", 0x10000, true, 3),
    nv("NvSerialPageM25p", "NV serial page (C7h), M25P05", "nv-m25p", 0x10000, true, 3),
    nv("NvParallelByte", "NV parallel byte, SST39VF512", "nv-parallel", 0x10000, true, 3, 0x0040),
    nv("NvParallelPage", "NV parallel page, SST29EE010", "nv-page", 0x20000, false, 4),
    nv("NvParallelPageErased", "NV parallel page after a chip erase, W29C011A", "nv-page", 0x20000,
       true, 3, 0x0141, "w29c011a"),
};

// Code all through the image, so that the write takes many bus writes and half of it shows.
std::string code(std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += static_cast<char>('A' + i % 23 + (i >> 9) % 3);
    return s;
}

std::string new_image(const Programmer& p) {
    if (p.engine == Engine::kNv) {
        imagebuild::NvImageSpec s;
        s.device_id = p.device_id;
        s.bios_version = {0x40, 0x00, 0x18, 0x05};
        s.texts.push_back({0x1000, code(0x6000)});
        return text_of(imagebuild::nv_image(s));
    }
    imagebuild::AtiImageSpec s;
    s.device_id = p.device_id;
    s.part_text = p.part_number;
    s.maker.card_no = p.card_no;
    s.length_blocks = 0x70;
    s.sign_on = "\r\nHALVORN TEST VGA BIOS";
    s.texts.push_back({0x1000, code(0x8000)});
    return text_of(imagebuild::ati_image(s));
}

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v == nullptr ? "" : v;
}

// The count of bytes the run reports as verified, or 0.
std::size_t verified_count(const std::string& out) {
    std::size_t at = out.find(kBytesVerified);
    if (at == std::string::npos) return 0;
    std::size_t of = out.rfind(" of ", at);
    if (of == std::string::npos) return 0;
    return std::strtoul(out.c_str() + of + 4, nullptr, 10);
}

// The virtual time in the simulator's cut line ("... at 1234.500 us"), in whole microseconds.
std::uint64_t cut_time_us(const std::string& err) {
    std::size_t at = err.rfind(" at ");
    if (at == std::string::npos) return 0;
    return std::strtoull(err.c_str() + at + 4, nullptr, 10);
}

struct Cut {
    std::string what;  // "after write N" / "at T us"
    std::vector<std::string> sim;
};

class Sweep : public testing::TestWithParam<Programmer> {
  protected:
    // The board before the run: the preset's machine with its demo image, the part swapped in,
    // the new image beside it. Every run starts from a copy of this.
    void SetUp() override {
        const Programmer& p = GetParam();
        fs::copy_file(fs::path(HV_SOURCE_DIR) / "hvburn.cfg", board_.path / "hvburn.cfg");
        RunResult made =
            scenario::run_sim({"--preset", p.preset, "--machine", "m.toml", "--"}, "", board_.path);
        ASSERT_NE(made.status, 124) << made.err;
        flash_ = p.engine == Engine::kNv ? "m-nv0.rom" : "m-ati0.rom";
        if (p.cfg != nullptr) {
            write_file(board_.path / "hvburn.cfg", p.cfg);
            std::string m = read_file(board_.path / "m.toml");
            std::size_t at = m.find("device_id = 0x", m.find("type = \"ati\""));
            ASSERT_NE(at, std::string::npos);
            char id[8];
            std::snprintf(id, sizeof id, "%04X", p.device_id);
            m.replace(at + 14, 4, id);
            write_file(board_.path / "m.toml", m);
        }
        if (p.wiring != nullptr) {
            std::string m = read_file(board_.path / "m.toml");
            std::size_t at = m.find("wiring = \"");
            ASSERT_NE(at, std::string::npos);
            std::size_t end = m.find('"', at + 10);
            m.replace(at + 10, end - at - 10, p.wiring);
            write_file(board_.path / "m.toml", m);
        }
        if (p.part != nullptr) {
            std::string m = read_file(board_.path / "m.toml");
            std::size_t at = m.find("part = \"");
            ASSERT_NE(at, std::string::npos);
            std::size_t end = m.find('"', at + 8);
            m.replace(at + 8, end - at - 8, p.part);
            write_file(board_.path / "m.toml", m);
        }
        old_ = p.blank ? std::string() : read_file(board_.path / flash_);
        old_.resize(p.part_size, '\xFF');
        // Keys that an erase without their write-back would visibly lose.
        if (p.keys != 0 && old_.find_first_not_of('\xFF', p.keys) == std::string::npos)
            for (std::uint32_t i = p.keys; i < 0x10000; ++i)
                old_[i] = static_cast<char>(i * 37 + 11);
        write_file(board_.path / flash_, old_);
        image_ = new_image(p);
        write_file(board_.path / "new.rom", image_);
        words_ = p.command;
        words_.push_back("new.rom");
        const std::string points = env("HV_POWERCUT_POINTS");
        dense_ = !points.empty();
        points_ = dense_ ? std::atoi(points.c_str()) : p.points;
    }

    // A fresh copy of the board.
    void fresh(TempDir& d) const {
        for (const auto& e : fs::directory_iterator(board_.path))
            fs::copy_file(e.path(), d.path / e.path().filename());
    }

    RunResult run(TempDir& d, std::vector<std::string> words, std::vector<std::string> sim) const {
        sim.insert(sim.begin(), {"--machine", "m.toml"});
        sim.push_back("--");
        sim.insert(sim.end(), words.begin(), words.end());
        return scenario::run_sim(sim, "", d.path);
    }

    bool succeeded(const RunResult& r) const {
        if (GetParam().engine == Engine::kNv)
            return r.out.find("Compared EEPROM with new.rom " + kNvNoMiscompares) !=
                   std::string::npos;
        if (r.out.find(kVerifyError) != std::string::npos) return false;
        return r.status == 0 ||
               (r.status == 2 && r.out.find(kAlreadyProgrammed) != std::string::npos);
    }

    // The flash after a cut, and the simulator's line that says where the power went.
    std::string cut_flash(const std::vector<std::string>& sim, std::string* err = nullptr) const {
        TempDir d;
        fresh(d);
        RunResult r = run(d, words_, sim);
        EXPECT_EQ(r.status, 125) << r.err;
        if (err != nullptr) *err = r.err;
        return read_file(d.path / flash_);
    }
    std::string cut_after(std::uint64_t n, std::string* err = nullptr) const {
        return cut_flash({"--cut-after-writes", std::to_string(n)}, err);
    }

    // The smallest n in [lo, hi] whose cut leaves a flash for which `reached` holds, where it
    // holds for every cut from there on. With `early` the search steps up from lo in doubling
    // strides first: the flash changes early in a run, and short runs are cheap.
    template <class F>
    std::uint64_t first_write(std::uint64_t lo, std::uint64_t hi, F reached,
                              bool early = false) const {
        for (std::uint64_t step = 1; early && lo + step < hi; step *= 2) {
            if (reached(cut_after(lo + step))) {
                hi = lo + step;
                break;
            }
            lo += step + 1;
        }
        while (lo < hi) {
            std::uint64_t mid = lo + (hi - lo) / 2;
            if (reached(cut_after(mid)))
                hi = mid;
            else
                lo = mid + 1;
        }
        return lo;
    }

    std::string phase(const std::string& h) const {
        if (h == old_) return "before any change";
        if (h == final_) return "image complete";
        for (std::size_t i = 0; i < h.size(); ++i)
            if (h[i] != old_[i] && h[i] == final_[i] && h[i] != '\xFF') return "write";
        return "erase";
    }

    // One cut, then the user's next run; the outcome for the table, empty on failure with the
    // reason in *why. *lost tells that the cut took the kept top area with it: the next run puts
    // it back from the journal entry the cut run left, so the board ends as an uncut run leaves
    // it either way (it used to keep what the cut left there: the keys were gone for good).
    std::string cut_and_recover(const Cut& c, std::string* ph, bool* lost, std::string* why) const {
        TempDir d;
        fresh(d);
        RunResult r = run(d, words_, c.sim);
        if (r.status != 125) {
            *why = "the cut run ended with status " + std::to_string(r.status) + ": " + r.err;
            return "";
        }
        const std::string half = read_file(d.path / flash_);
        *ph = phase(half);
        const std::string& expected = final_;
        const std::uint32_t keys = GetParam().keys;
        *lost = keys != 0 && half.compare(keys, 0x10000 - keys, old_, keys, 0x10000 - keys) != 0;
        r = run(d, words_, {});
        std::string outcome = "same command";
        const std::size_t advice = r.out.find(kForce);
        if (!succeeded(r) && GetParam().engine == Engine::kAti && advice != std::string::npos) {
            if (read_file(d.path / flash_) != half) {
                *why = "a refused run wrote to the flash:\n" + r.out;
                return "";
            }
            // The refusal, the line before the advice, goes into the table.
            const std::size_t from = advice < 2 ? 0 : r.out.rfind('\n', advice - 2) + 1;
            const std::string refusal = r.out.substr(from, advice - from - 1);
            std::vector<std::string> forced = {"-f"};
            forced.insert(forced.end(), words_.begin(), words_.end());
            r = run(d, forced, {});
            outcome = "with -f after \"" + refusal + "\"";
        }
        if (!succeeded(r)) {
            *why = "the next run failed (status " + std::to_string(r.status) + "):\n" + r.out;
            return "";
        }
        if (read_file(d.path / flash_) != expected) {
            *why = "the next run reported success but the flash differs from an uncut run's:\n" +
                   r.out;
            return "";
        }
        if (*lost && r.err.find("was left erased by an interrupted run; it is programmed from "
                                "hvburn-backup/") == std::string::npos) {
            *why = "the next run put the HDCP area back without saying so:\n" + r.err;
            return "";
        }
        return *lost ? outcome + ", HDCP area put back from the journal" : outcome;
    }

    TempDir board_;
    std::string flash_;
    std::string old_, final_, image_;
    std::vector<std::string> words_;
    int points_ = 0;
    bool dense_ = false;
};

TEST_P(Sweep, EveryCutIsRecoveredByTheNextRun) {
    const Programmer& p = GetParam();
    // The run without a cut: its bus writes and the flash it leaves.
    std::uint64_t writes = 0, run_us = 0;
    {
        TempDir d;
        fresh(d);
        RunResult r = run(d, words_, {"--state-out", "state.toml"});
        ASSERT_TRUE(succeeded(r)) << r.out << r.err;
        ASSERT_EQ(r.out.find(kAlreadyProgrammed), std::string::npos) << r.out;
        final_ = read_file(d.path / flash_);
        const std::string state = read_file(d.path / "state.toml");
        std::size_t at = state.find("bus_writes = ");
        ASSERT_NE(at, std::string::npos);
        writes = std::strtoull(state.c_str() + at + 13, nullptr, 10);
        at = state.find("virtual_time_ns = ");
        ASSERT_NE(at, std::string::npos);
        run_us = std::strtoull(state.c_str() + at + 18, nullptr, 10) / 1000;
        const std::size_t len = p.engine == Engine::kNv ? image_.size() : verified_count(r.out);
        ASSERT_GT(len, 0u) << r.out;
        std::string padded = image_.substr(0, len);
        padded.resize(len, '\xFF');
        ASSERT_TRUE(final_.substr(0, len) == padded) << "an uncut run programs the padded image";
        ASSERT_NE(final_, old_);
    }

    const std::uint64_t first = first_write(
        1, writes, [&](const std::string& h) { return h != old_; }, true);
    std::string err;
    cut_after(first, &err);
    const std::uint64_t t0 = cut_time_us(err);
    // The write that completes the image costs a search of runs that nearly all go to the end;
    // the denser sweep makes it, this test spreads its points to the end of the run instead.
    std::uint64_t last = writes, t1 = run_us;
    std::vector<std::uint64_t> at_writes = {first, first + 1};
    if (dense_) {
        last = first_write(first, writes, [&](const std::string& h) { return h == final_; });
        cut_after(last, &err);
        t1 = cut_time_us(err);
        at_writes.push_back(last - 1);
        at_writes.push_back(last);
        // And a few from there to the end: the write disable, the lock probe, the verify.
        for (std::uint64_t k = 1; k <= 3; ++k) at_writes.push_back(last + (writes - last) * k / 4);
    }
    ASSERT_LT(first, last);
    ASSERT_LT(t0, t1) << err;

    for (int k = 1; k <= points_; ++k)
        at_writes.push_back(first + (last - first) * static_cast<std::uint64_t>(k) /
                                        static_cast<std::uint64_t>(points_ + 1));
    std::sort(at_writes.begin(), at_writes.end());
    at_writes.erase(std::unique(at_writes.begin(), at_writes.end()), at_writes.end());
    std::vector<Cut> cuts;
    for (std::uint64_t n : at_writes)
        cuts.push_back(
            {"after write " + std::to_string(n), {"--cut-after-writes", std::to_string(n)}});
    const int times = std::max(1, points_ / 2);
    for (int k = 1; k <= times; ++k) {
        const std::uint64_t t =
            t0 + (t1 - t0) * static_cast<std::uint64_t>(k) / static_cast<std::uint64_t>(times + 1);
        cuts.push_back({"at " + std::to_string(t) + " us", {"--cut-at-us", std::to_string(t)}});
    }

    const std::string table = env("HV_POWERCUT_TABLE");
    std::ofstream rows;
    if (!table.empty()) rows.open(fs::path(table) / (std::string(p.id) + ".tsv"));
    bool saw_erase = false, saw_write = false;
    for (const Cut& c : cuts) {
        SCOPED_TRACE(c.what);
        std::string ph, why;
        bool lost = false;
        const std::string outcome = cut_and_recover(c, &ph, &lost, &why);
        EXPECT_FALSE(outcome.empty()) << why;
        saw_erase |= ph == "erase";
        saw_write |= ph == "write";
        if (rows.is_open())
            rows << p.label << '\t' << c.what << '\t' << ph << '\t'
                 << (outcome.empty() ? "NOT RECOVERED: " + why.substr(0, why.find('\n')) : outcome)
                 << '\n';
    }
    EXPECT_EQ(saw_erase, p.erases) << "cuts fell into the erase";
    EXPECT_TRUE(saw_write) << "no cut fell into the write";
}

// The backup files a run left in d, by name.
std::vector<std::string> backups(const TempDir& d, const char* ext = ".rom") {
    std::vector<std::string> found;
    const fs::path dir = d.path / "hvburn-backup";
    if (!fs::is_directory(dir)) return found;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().extension() == ext) found.push_back(read_file(e.path()));
    return found;
}

// The whole part goes to a backup before the run changes a cell: cut at the first write that
// changes the flash, the backup is there, whole, and holds the part as it was before the run.
TEST_P(Sweep, TheBackupIsWholeBeforeTheFirstFlashChange) {
    const Programmer& p = GetParam();
    std::uint64_t writes = 0;
    {
        TempDir d;
        fresh(d);
        RunResult r = run(d, words_, {"--state-out", "state.toml"});
        ASSERT_TRUE(succeeded(r)) << r.out << r.err;
        const std::vector<std::string> kept = backups(d);
        ASSERT_EQ(kept.size(), 1u) << r.err;
        ASSERT_GE(kept[0].size(), p.part_size);
        EXPECT_TRUE(kept[0].substr(0, p.part_size) == old_)
            << "the backup is not the part's content";
        EXPECT_NE(r.err.find("is backed up in hvburn-backup/"), std::string::npos) << r.err;
        EXPECT_TRUE(backups(d, ".hdcp").empty()) << "a write that verified left its journal entry";
        const std::string state = read_file(d.path / "state.toml");
        const std::size_t at = state.find("bus_writes = ");
        ASSERT_NE(at, std::string::npos);
        writes = std::strtoull(state.c_str() + at + 13, nullptr, 10);
    }
    const std::uint64_t first = first_write(
        1, writes, [&](const std::string& h) { return h != old_; }, true);
    TempDir d;
    fresh(d);
    run(d, words_, {"--cut-after-writes", std::to_string(first)});
    const std::vector<std::string> kept = backups(d);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_TRUE(kept[0].substr(0, p.part_size) == old_);
    // Nothing half-written is left beside it (the temporary names start with a dot).
    for (const auto& e : fs::directory_iterator(d.path / "hvburn-backup"))
        EXPECT_NE(e.path().filename().string()[0], '.') << e.path();
    if (p.keys != 0) {
        EXPECT_EQ(backups(d, ".hdcp").size(), 1u) << "no journal entry for the keys";
    }
}

// A part that never becomes ready after the erase ends the run with the HDCP kilobyte erased.
// Once the part answers again, the same command puts the keys back from the journal entry the
// failed run left (it used to find the kilobyte FFh and say nothing).
class HdcpSweep : public Sweep {};

TEST_P(HdcpSweep, KeysErasedByAPartThatNeverBecameReadyComeBack) {
    const Programmer& p = GetParam();
    TempDir d;
    fresh(d);
    const std::string healthy = read_file(d.path / "m.toml");
    std::string m = healthy;
    const std::size_t at = m.find("image = \"", m.find("[device.flash]"));
    ASSERT_NE(at, std::string::npos);
    m.insert(m.find('\n', at) + 1, "faults = { never_ready = true }\n");
    // The writer polls the part to its time-out, ten virtual minutes for the serial erase: a PC
    // whose tick count is slow to read polls that long wait a thousand times less (the same
    // time-out, message and erased kilobyte). The next run is on the PC as it was.
    m += "\n[host]\nclock_read_us = 500\n";
    write_file(d.path / "m.toml", m);
    RunResult r = run(d, words_, {});
    ASSERT_NE(r.status, 0) << r.out;
    const std::string half = read_file(d.path / flash_);
    ASSERT_EQ(half.find_first_not_of('\xFF', p.keys), std::string::npos) << "the erase did not run";
    write_file(d.path / "m.toml", healthy);
    std::vector<std::string> forced = {"-f"};
    forced.insert(forced.end(), words_.begin(), words_.end());
    r = run(d, forced, {});
    ASSERT_TRUE(succeeded(r)) << r.out << r.err;
    EXPECT_TRUE(read_file(d.path / flash_).substr(p.keys, 0x10000 - p.keys) ==
                old_.substr(p.keys, 0x10000 - p.keys))
        << "the keys are lost\n"
        << r.err;
    EXPECT_NE(r.err.find("left erased by an interrupted run"), std::string::npos) << r.err;
    EXPECT_TRUE(backups(d, ".hdcp").empty());
}

// Without backups the keys exist only in the program's memory between the erase and their write:
// the writers put them back before the first byte of the image, so the first program after the
// erase is already theirs.
TEST_P(HdcpSweep, WithoutBackupsTheKeysAreTheFirstThingProgrammed) {
    const Programmer& p = GetParam();
    TempDir d;
    fresh(d);
    setenv("HVBURN_BACKUP_DIR", "off", 1);
    RunResult r = run(d, words_, {"--cut-during", "program:1"});
    unsetenv("HVBURN_BACKUP_DIR");
    ASSERT_EQ(r.status, 125) << r.out << r.err;
    const std::string half = read_file(d.path / flash_);
    EXPECT_EQ(half[p.keys], old_[p.keys]) << "the first program after the erase was not a key byte";
    EXPECT_EQ(half.substr(0, 16), std::string(16, '\xFF')) << "the image came first";
}

INSTANTIATE_TEST_SUITE_P(PowerCut, Sweep, testing::ValuesIn(kProgrammers),
                         [](const testing::TestParamInfo<Programmer>& i) {
                             return std::string(i.param.id);
                         });

// ---- termination signals ---------------------------------------------------------------------

const char* const kSignals[] = {"INT", "TERM", "HUP"};
const int kSignalNumbers[] = {2, 15, 1};

// A signal at any instant of a write ends the run with the part as it was or fully written and
// verified, and the adapter put back as the command found it.
TEST_P(Sweep, EverySignalLeavesThePartWholeAndTheAdapterPutBack) {
    std::uint64_t run_us = 0;
    std::string power_on;
    {
        TempDir d;
        fresh(d);
        RunResult r = run(d, words_, {"--state-out", "state.toml"});
        ASSERT_TRUE(succeeded(r)) << r.out << r.err;
        final_ = read_file(d.path / flash_);
        const std::string state = read_file(d.path / "state.toml");
        const std::size_t at = state.find("virtual_time_ns = ");
        ASSERT_NE(at, std::string::npos);
        run_us = std::strtoull(state.c_str() + at + 18, nullptr, 10) / 1000;
        TempDir e;
        fresh(e);
        r = run(e, words_, {"--cut-at-us", "0", "--cut-state-out", "on.toml"});
        ASSERT_EQ(r.status, 125) << r.err;
        power_on = read_file(e.path / "on.toml");
    }
    const int points = points_ + 2;
    for (int k = 1; k <= points; ++k) {
        const std::uint64_t t = run_us * static_cast<std::uint64_t>(k) / (points + 1);
        const int which = k % 3;
        SCOPED_TRACE("SIG" + std::string(kSignals[which]) + " at " + std::to_string(t) + " us");
        TempDir d;
        fresh(d);
        RunResult r = run(d, words_,
                          {"--signal-at-us", std::to_string(t) + ":" + kSignals[which],
                           "--state-out", "state.toml"});
        EXPECT_EQ(r.status, 128 + kSignalNumbers[which]) << r.out << r.err;
        EXPECT_NE(r.err.find("hvburn: "), std::string::npos) << r.err;
        const std::string flash = read_file(d.path / flash_);
        EXPECT_TRUE(flash == old_ || flash == final_) << "the part was left half written";
        if (flash == final_) {
            const bool verified =
                GetParam().engine == Engine::kNv
                    ? r.out.find(kNvNoMiscompares) != std::string::npos
                    : verified_count(r.out) != 0 && r.out.find(kVerifyError) == std::string::npos;
            EXPECT_TRUE(verified) << "a written part is verified:\n" << r.out;
        }
        EXPECT_EQ(scenario::set_up_state(read_file(d.path / "state.toml")),
                  scenario::set_up_state(power_on));
    }
}

// Makes `preset` in `dir` (with `faults` added to the last part of the machine, when given),
// lists its adapters once and gives back how long the listing took, in virtual microseconds:
// the span the signal tests spread their instants over.
std::uint64_t listing_run_us(const fs::path& dir, const char* preset, const char* faults) {
    fs::copy_file(fs::path(HV_SOURCE_DIR) / "hvburn.cfg", dir / "hvburn.cfg");
    scenario::run_sim({"--preset", preset, "--machine", "m.toml", "--"}, "", dir);
    if (faults != nullptr) write_file(dir / "m.toml", read_file(dir / "m.toml") + faults);
    const RunResult r = scenario::run_sim(
        {"--machine", "m.toml", "--state-out", "state.toml", "--", "-i"}, "", dir);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const std::string state = read_file(dir / "state.toml");
    return std::strtoull(state.c_str() + state.find("virtual_time_ns = ") + 18, nullptr, 10) / 1000;
}

// The note on standard error says what became of the signal: one that came while the part was
// being written waited for the write to finish; one before it stopped the program at once.
TEST(Signals, TheNoteSaysWhetherTheWriteWasFinishedFirst) {
    TempDir board;
    const std::uint64_t run_us = listing_run_us(board.path, "ati-serial", nullptr);
    ASSERT_FALSE(testing::Test::HasFailure());
    struct Case {
        std::uint64_t at_us;
        const char* note;
    } cases[] = {
        {1, "hvburn: stopped by SIGTERM; the adapter is put back as it was\n"},
        // Most of the listing's time goes to the lock probe's page programs.
        {run_us / 2,
         "hvburn: SIGTERM came while the flash was being written; the write was finished first, "
         "the adapter is put back, stopping\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.at_us);
        const RunResult r = scenario::run_sim({"--machine", "m.toml", "--signal-at-us",
                                               std::to_string(c.at_us) + ":TERM", "--", "-i"},
                                              "", board.path);
        EXPECT_EQ(r.status, 128 + 15);
        EXPECT_NE(r.err.find(c.note), std::string::npos) << r.err;
    }
}

// The listing's identification and lock probe store to the part; a signal anywhere in it leaves
// every part as it was and every adapter as the listing found it. One case per machine, so that
// ctest runs them side by side.
struct ListingCase {
    const char* id;
    const char* preset;
    const char* faults;  // for the last part of the machine, or null
};
const ListingCase kListingCases[] = {
    {"Ati", "ati", nullptr},
    {"AtiSerial", "ati-serial", nullptr},
    // The lock probe's page programs take, and the listing puts the content back. The put-back
    // polls each erase and page to its end: a PC whose tick count is slow to read polls less.
    {"AtiSerialUnprotected", "ati-serial",
     "faults = { takes_plain_stores = true }\n\n[host]\nclock_read_us = 500\n"},
    {"AtiHdcp", "ati-hdcp", nullptr},
    {"AtiR200", "ati-r200", nullptr},
    {"DualAti", "dual-ati", nullptr},
};
void PrintTo(const ListingCase& c, std::ostream* os) {
    *os << c.id;
}
class Listing : public testing::TestWithParam<ListingCase> {};

TEST_P(Listing, TheListingLeavesEveryPartAndAdapterAsItFoundThem) {
    const ListingCase& c = GetParam();
    TempDir board;
    const std::uint64_t run_us = listing_run_us(board.path, c.preset, c.faults);
    ASSERT_FALSE(testing::Test::HasFailure());
    std::vector<std::pair<fs::path, std::string>> flash;
    for (const auto& e : fs::directory_iterator(board.path))
        if (e.path().extension() == ".rom") flash.emplace_back(e.path().filename(), "");
    for (auto& [name, bytes] : flash) bytes = read_file(board.path / name);
    RunResult r = scenario::run_sim(
        {"--machine", "m.toml", "--cut-at-us", "0", "--cut-state-out", "on.toml", "--"}, "",
        board.path);
    const std::vector<std::string> power_on =
        scenario::set_up_state(read_file(board.path / "on.toml"));
    for (int k = 1; k <= 8; ++k) {
        const std::uint64_t t = run_us * static_cast<std::uint64_t>(k) / 9;
        SCOPED_TRACE("SIG" + std::string(kSignals[k % 3]) + " at " + std::to_string(t) + " us");
        r = scenario::run_sim({"--machine", "m.toml", "--state-out", "state.toml", "--signal-at-us",
                               std::to_string(t) + ":" + kSignals[k % 3], "--", "-i"},
                              "", board.path);
        EXPECT_EQ(r.status, 128 + kSignalNumbers[k % 3]) << r.out << r.err;
        for (const auto& [name, bytes] : flash)
            EXPECT_TRUE(read_file(board.path / name) == bytes) << name << " changed";
        EXPECT_EQ(scenario::set_up_state(read_file(board.path / "state.toml")), power_on);
    }
}
INSTANTIATE_TEST_SUITE_P(Signals, Listing, testing::ValuesIn(kListingCases),
                         [](const testing::TestParamInfo<ListingCase>& i) {
                             return std::string(i.param.id);
                         });

// The writers of the boards with HDCP keys.
std::vector<Programmer> hdcp_writers() {
    std::vector<Programmer> v;
    for (const Programmer& p : kProgrammers)
        if (p.keys != 0) v.push_back(p);
    return v;
}

INSTANTIATE_TEST_SUITE_P(PowerCut, HdcpSweep, testing::ValuesIn(hdcp_writers()),
                         [](const testing::TestParamInfo<Programmer>& i) {
                             return std::string(i.param.id);
                         });

}  // namespace
