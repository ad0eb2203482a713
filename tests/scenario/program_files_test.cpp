// The files hvburn writes and reads by a fixed or given name, run as root in a directory someone
// else may have prepared: error.log, errorid.tmp, the targets of the ATI and NV saves, and
// hvburn.cfg. Whatever stands at the name (a link to a file of root's, a dangling link, a
// directory, a FIFO) or whatever the directory cannot take (read-only, full), the run ends in
// bounded time with its message, writes nothing through a link, and leaves no part of a file.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "harness.h"

namespace fs = std::filesystem;
using scenario::kAti;
using scenario::kBanner;
using scenario::kNoConfig;
using scenario::kParallel;
using scenario::read_file;
using scenario::run_sim;
using scenario::TempDir;
using scenario::write_file;

namespace {

constexpr int kWallLimitS = 20;
const std::vector<std::string> kSimBound = {"--max-virtual-ms", "60000"};
const std::string kVictim = "root's own file\n";
const std::string kEarlier = "an earlier run's file\n";

// A mount the test made, undone when the case ends.
struct Mount {
    fs::path at;
    bool made = false;
    ~Mount() {
        if (made) umount2(at.c_str(), MNT_DETACH);
    }
};

// The machine (a preset with its flash image) lives beside the working directory, so that the
// working directory alone can be made read-only or full.
struct Room {
    TempDir top;
    fs::path work;
    Mount mount;
    explicit Room(const std::string& preset) : work(top.path / "work") {
        fs::create_directory(work);
        run_sim({"--machine", (top.path / "m.toml").string(), "--preset", preset, "--", "-nl"}, "",
                top.path);
    }
    // The flash image of the preset's adapter ("ati" or "nv"), as a save writes it.
    std::string flash(const std::string& kind, std::size_t n) const {
        return read_file(top.path / ("m-" + kind + "0.rom")).substr(0, n);
    }
    void config() const {
        fs::copy_file(fs::path(HV_SOURCE_DIR) / "hvburn.cfg", work / "hvburn.cfg");
    }
    scenario::RunResult run(const std::vector<std::string>& words) const {
        std::vector<std::string> all = {"--machine", (top.path / "m.toml").string()};
        all.insert(all.end(), kSimBound.begin(), kSimBound.end());
        all.push_back("--");
        all.insert(all.end(), words.begin(), words.end());
        return run_sim(all, "", work, kWallLimitS);
    }
    // Temporary names of a whole-file write that were left behind.
    std::vector<std::string> leftovers() const {
        std::vector<std::string> v;
        for (const auto& e : fs::directory_iterator(work)) {
            const std::string n = e.path().filename().string();
            if (n.size() > 1 && n[0] == '.') v.push_back(n);
        }
        return v;
    }
};

// ---- the files the program writes ---------------------------------------------------------------

enum class Plant { LinkToRootFile, DanglingLink, Directory, Fifo, ReadOnlyDir, FullDisk };

struct Target {
    const char* label;
    const char* preset;
    const char* name;  // the file the command writes
    std::vector<std::string> words;
    int status;                    // the run's status when the file is written
    int status_unwritten;          // and when it is not
    std::string shown;             // stdout fragment of the run, written or not
    std::string refused;           // stdout fragment when the name cannot take the file
    std::string full;              // stdout fragment when the disk is full
    std::string flash_kind;        // a save: the file holds this adapter's flash...
    std::size_t flash_bytes = 0;   // ...this many bytes of it
    std::string text;              // otherwise the file holds this
    bool earlier_removed = false;  // a result file: an earlier one goes when none can be written
};

const Target kTargets[] = {
    {"ErrorLog",
     "ati",
     "error.log",
     {"-nw", "-p", "bios.rom"},
     1,
     1,
     kParallel,
     "",
     "",
     "",
     0,
     "\"bios.rom\" File open error.\n",
     false},
    {"ErrorId",
     "ati",
     "errorid.tmp",
     {"-c", "-ps"},
     0,
     0,
     "ROM Check Sum (fill unused with ffh) = E100\n",
     "",
     "",
     "",
     0,
     "PASS\n",
     true},
    {"AtiSave",
     "ati",
     "out.rom",
     {"-s", "out.rom"},
     0,
     1,
     "File 'out.rom':\n     Size = 32768 Bytes      Checksum = 0xE100\n",
     "\"out.rom\" File open error.\n",
     "File write error.\n",
     "ati",
     32768,
     "",
     false},
    {"NvSave",
     "nv",
     "out.rom",
     {"-s", "out.rom"},
     0,
     0,
     "Chip name=NV43(GeForce 6600), VendorID=0x10DE, DeviceID=0x141\n",
     "Cannot open file: out.rom.\n",
     "Error: file write error.ERROR: Reading EEPROM to file.\n",
     "nv",
     32768,
     "",
     false},
};

void PrintTo(const Target& t, std::ostream* os) {
    *os << t.label;
}

std::string expected_content(const Room& room, const Target& t) {
    return t.flash_kind.empty() ? t.text : room.flash(t.flash_kind, t.flash_bytes);
}

class WrittenFiles : public testing::TestWithParam<std::tuple<Target, Plant>> {};

TEST_P(WrittenFiles, NameTakenOverOrDirectoryUnwritable) {
    const auto& [t, plant] = GetParam();
    Room room(t.preset);
    room.config();
    const fs::path at = room.work / t.name;
    const fs::path victim = room.top.path / "victim";
    const fs::path ghost = room.top.path / "ghost";
    write_file(victim, kVictim);
    switch (plant) {
        case Plant::LinkToRootFile:
            fs::create_symlink(victim, at);
            break;
        case Plant::DanglingLink:
            fs::create_symlink(ghost, at);
            break;
        case Plant::Directory:
            fs::create_directory(at);
            break;
        case Plant::Fifo:
            ASSERT_EQ(mkfifo(at.c_str(), 0666), 0) << std::strerror(errno);
            break;
        case Plant::ReadOnlyDir:
            // Root writes into a 0555 directory regardless; only a read-only mount stops it.
            write_file(at, kEarlier);
            room.mount.at = room.work;
            if (mount(room.work.c_str(), room.work.c_str(), nullptr, MS_BIND, nullptr) != 0)
                GTEST_SKIP() << "no bind mount here: " << std::strerror(errno);
            room.mount.made = true;
            if (mount(nullptr, room.work.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY,
                      nullptr) != 0)
                GTEST_SKIP() << "no read-only remount here: " << std::strerror(errno);
            break;
        case Plant::FullDisk: {
            room.mount.at = room.work;
            if (mount("tmpfs", room.work.c_str(), "tmpfs", 0, "size=64k") != 0)
                GTEST_SKIP() << "no tmpfs mount here: " << std::strerror(errno);
            room.mount.made = true;
            room.config();
            write_file(at, kEarlier);
            // Filled to the last block: new names still come, their bytes do not.
            std::FILE* f = std::fopen((room.work / ".filler").c_str(), "wb");
            ASSERT_NE(f, nullptr);
            const std::string block(4096, 'x');
            while (std::fwrite(block.data(), 1, block.size(), f) == block.size() &&
                   std::fflush(f) == 0) {
            }
            std::fclose(f);
            break;
        }
    }

    const scenario::RunResult r = room.run(t.words);
    ASSERT_FALSE(r.timed_out) << "the run hung at " << t.name;
    EXPECT_NE(r.status, 123) << "the virtual time bound ended the run\n" << r.err;
    EXPECT_EQ(read_file(victim), kVictim) << "written through the link";
    EXPECT_FALSE(fs::exists(ghost)) << "created through the dangling link";
    EXPECT_EQ(r.out.rfind(kBanner, 0), 0u) << r.out;
    EXPECT_NE(r.out.find(t.shown), std::string::npos) << r.out;
    const std::string name = t.name;
    const bool written = plant == Plant::LinkToRootFile || plant == Plant::DanglingLink;
    if (written) {
        // The link is replaced by the file, which holds what a sound run writes.
        EXPECT_EQ(r.status, t.status) << r.out;
        EXPECT_FALSE(fs::is_symlink(at));
        EXPECT_EQ(read_file(at), expected_content(room, t));
        // Nothing to say about the file written (the refusal that error.log records may have its
        // own reason line, about the BIOS file).
        EXPECT_EQ(r.err.find(at.filename().string()), std::string::npos) << r.err;
    } else {
        EXPECT_EQ(r.status, t.status_unwritten) << r.out;
        const std::string& msg = plant == Plant::FullDisk ? t.full : t.refused;
        EXPECT_NE(r.out.find(msg), std::string::npos) << r.out;
        const char* why = plant == Plant::Directory  ? "Is a directory"
                          : plant == Plant::Fifo     ? "not a regular file"
                          : plant == Plant::FullDisk ? "No space left on device"
                                                     : "Read-only file system";
        EXPECT_NE(r.err.find("hvburn: " + name + ": " + why + "\n"), std::string::npos) << r.err;
        if (plant == Plant::Directory) {
            EXPECT_TRUE(fs::is_directory(at));
        }
        if (plant == Plant::Fifo) {
            EXPECT_TRUE(fs::is_fifo(at));
        }
        if (plant == Plant::ReadOnlyDir || plant == Plant::FullDisk) {
            if (plant == Plant::FullDisk && t.earlier_removed) {
                EXPECT_FALSE(fs::exists(at)) << "an earlier result left to speak for this run";
            } else {
                EXPECT_EQ(read_file(at), kEarlier);
            }
        }
        if (t.earlier_removed) {
            EXPECT_NE(r.err.find("hvburn: no result could be written to errorid.tmp"),
                      std::string::npos)
                << r.err;
        }
    }
    std::vector<std::string> left = room.leftovers();
    std::erase(left, ".filler");
    EXPECT_TRUE(left.empty()) << "a partial file was left: " << left.front();
}

std::string plant_name(Plant p);
void PrintTo(Plant p, std::ostream* os) {
    *os << plant_name(p);
}

std::string plant_name(Plant p) {
    switch (p) {
        case Plant::LinkToRootFile:
            return "LinkToRootFile";
        case Plant::DanglingLink:
            return "DanglingLink";
        case Plant::Directory:
            return "Directory";
        case Plant::Fifo:
            return "Fifo";
        case Plant::ReadOnlyDir:
            return "ReadOnlyDir";
        case Plant::FullDisk:
            return "FullDisk";
    }
    return "?";
}

INSTANTIATE_TEST_SUITE_P(
    EachFileEachPlant, WrittenFiles,
    testing::Combine(testing::ValuesIn(kTargets),
                     testing::Values(Plant::LinkToRootFile, Plant::DanglingLink, Plant::Directory,
                                     Plant::Fifo, Plant::ReadOnlyDir, Plant::FullDisk)),
    [](const testing::TestParamInfo<WrittenFiles::ParamType>& i) {
        return std::string(std::get<0>(i.param).label) + "_" + plant_name(std::get<1>(i.param));
    });

// ---- hvburn.cfg
// -----------------------------------------------------------------------------------

struct ConfigCase {
    const char* label;
    std::string out;  // what follows the vendor line
    std::string err;  // standard error
};

// Each plant at the name hvburn.cfg; the configuration decides which registers get written, so
// only a regular file of a sane size is read at all.
const ConfigCase kConfigCases[] = {
    {"Fifo", kNoConfig, "hvburn: hvburn.cfg: not a regular file\n"},
    {"LinkToDevZero", kNoConfig, "hvburn: hvburn.cfg: a symbolic link, not followed\n"},
    {"Directory", kNoConfig, "hvburn: hvburn.cfg: Is a directory\n"},
    {"OneByteTooLarge", kNoConfig,
     "hvburn: hvburn.cfg: larger than 1048576 bytes, not a configuration\n"},
    // At the bound the file is still read: comments only, so no family is defined.
    {"AtTheBound", "No ASIC is defined in hvburn.cfg\n", ""},
};

void PrintTo(const ConfigCase& c, std::ostream* os) {
    *os << c.label;
}

class ConfigFile : public testing::TestWithParam<ConfigCase> {};

TEST_P(ConfigFile, OnlyARegularFileOfBoundedSizeIsRead) {
    const ConfigCase& c = GetParam();
    Room room("ati");
    const fs::path cfg = room.work / "hvburn.cfg";
    const std::string label = c.label;
    std::string comments;
    if (label == "Fifo") {
        ASSERT_EQ(mkfifo(cfg.c_str(), 0666), 0);
    }
    if (label == "LinkToDevZero") fs::create_symlink("/dev/zero", cfg);
    if (label == "Directory") fs::create_directory(cfg);
    if (label == "OneByteTooLarge" || label == "AtTheBound") {
        const std::string line = ";" + std::string(62, 'c') + "\n";
        while (comments.size() < 1048576) comments += line;
        comments.resize(1048576 - 1);
        comments += '\n';
        if (label == "OneByteTooLarge") comments += '\n';
        write_file(cfg, comments);
    }
    const scenario::RunResult r = room.run({"-i"});
    ASSERT_FALSE(r.timed_out) << "the run hung on hvburn.cfg";
    EXPECT_EQ(r.out, kAti + c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, 1);
}

INSTANTIATE_TEST_SUITE_P(EachPlant, ConfigFile, testing::ValuesIn(kConfigCases),
                         [](const testing::TestParamInfo<ConfigCase>& i) {
                             return std::string(i.param.label);
                         });

}  // namespace

namespace {

// The NV program command opens the BIOS file the user names: a FIFO there is refused at once
// instead of holding the open until some writer comes.
TEST(NvProgramInput, AFifoAsTheBiosFileIsRefusedWithoutWaiting) {
    Room room("nv");
    ASSERT_EQ(mkfifo((room.work / "bios.rom").c_str(), 0666), 0);
    const std::string before = room.flash("nv", std::string::npos);
    const scenario::RunResult r = room.run({"-p", "bios.rom"});
    ASSERT_FALSE(r.timed_out) << "the run hung on the FIFO";
    EXPECT_NE(r.out.find("Cannot open file: bios.rom.\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "hvburn: bios.rom: not a regular file\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(room.flash("nv", std::string::npos), before) << "the EEPROM was touched";
}

}  // namespace
