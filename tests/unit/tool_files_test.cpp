// The files hvburn-sim and hvburn-capture write and read, against what another user can leave in a
// shared directory: a link to a file of root's, a dangling link, a directory, a FIFO, a directory
// that cannot be written, a full filesystem, a machine file whose images lead elsewhere. Each tool
// runs as a user runs it; the planted thing must be as it was, the run must end in bounded time
// with a clear line, and no partial file may be left.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "../scenario/harness.h"
#include "lspci_dump.h"

namespace {

namespace fs = std::filesystem;
using scenario::read_file;
using scenario::RunResult;
using scenario::write_file;

// Longer than any of these runs takes; a run killed at it hung.
constexpr const char* kBound = "60";

RunResult run_bounded(const char* program, const std::vector<std::string>& args,
                      const fs::path& cwd) {
    std::vector<std::string> a = {"-s", "KILL", "--preserve-status", kBound, program};
    a.insert(a.end(), args.begin(), args.end());
    return scenario::run("/usr/bin/timeout", a, "", cwd);
}

// A bug report in `work`: a machine (orig.toml, its image orig-ati0.rom), its lspci dump
// (dump.txt), its ROM as saved (rom.bin) and the program's hvburn.cfg.
void make_work(const fs::path& work) {
    ASSERT_TRUE(capture_test::dump_preset(work, "ati"));
    fs::copy_file(work / "orig-ati0.rom", work / "rom.bin");
    fs::copy_file(fs::path(HV_SOURCE_DIR) / "hvburn.cfg", work / "hvburn.cfg");
}

// One output of a tool: its file name, and the run that writes it at `out` (a file in a directory
// of its own), with the bug report in `work`. `first` is a file the run writes beside it before
// it, whose failure a full or read-only directory may show instead.
struct Output {
    const char* what;
    const char* name;
    std::function<RunResult(const fs::path& work, const fs::path& out)> run;
    const char* first = nullptr;
};

RunResult sim(const fs::path& work, std::vector<std::string> args) {
    args.insert(args.begin(), {"--machine", (work / "orig.toml").string()});
    args.push_back("-c");
    return run_bounded(HVBURN_SIM_BIN, args, work);
}

RunResult capture(const fs::path& work, const fs::path& machine) {
    return run_bounded(HVBURN_CAPTURE_BIN,
                       {"--from-lspci", (work / "dump.txt").string(), "--rom",
                        (work / "rom.bin").string(), "--out", machine.string()},
                       work);
}

const Output kOutputs[] = {
    {"trace", "t.txt",
     [](auto& w, auto& o) {
         return sim(w, {"--trace", o.string()});
     }},
    {"trace at a power cut", "t.txt",
     [](auto& w, auto& o) {
         return sim(w, {"--trace", o.string(), "--cut-after-writes", "5"});
     }},
    {"state", "s.toml",
     [](auto& w, auto& o) {
         return sim(w, {"--state-out", o.string()});
     }},
    {"state at a power cut", "s.toml",
     [](auto& w, auto& o) {
         return sim(w, {"--cut-state-out", o.string(), "--cut-after-writes", "5"});
     }},
    {"preset's machine file", "p.toml",
     [](auto& w, auto& o) {
         return run_bounded(HVBURN_SIM_BIN, {"--preset", "ati", "--machine", o.string(), "-c"}, w);
     }},
    {"preset's image", "p-ati0.rom",
     [](auto& w, auto& o) {
         return run_bounded(
             HVBURN_SIM_BIN,
             {"--preset", "ati", "--machine", (o.parent_path() / "p.toml").string(), "-c"}, w);
     },
     "p.toml"},
    {"default machine", "hvburn-machine.toml",
     [](auto&, auto& o) { return run_bounded(HVBURN_SIM_BIN, {"-c"}, o.parent_path()); }},
    {"capture's machine file", "c.toml", [](auto& w, auto& o) { return capture(w, o); },
     "c-ati0.rom"},
    {"capture's ROM copy", "c-ati0.rom",
     [](auto& w, auto& o) { return capture(w, o.parent_path() / "c.toml"); }},
};

// The run refused: a status that is no success and no kill at the bound, and a line on standard
// error names the output (or the file written before it); at a power cut the cut's own line
// follows it.
void expect_refused(const RunResult& r, const Output& o) {
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.status, 128 + SIGKILL) << "hung";
    ASSERT_FALSE(r.err.empty());
    EXPECT_EQ(r.err.back(), '\n');
    EXPECT_TRUE(r.err.find(o.name) != std::string::npos ||
                (o.first != nullptr && r.err.find(o.first) != std::string::npos))
        << r.err;
}

// Nothing in `dir` but what was there before and the output's own files: no temporary one.
void expect_no_partial_file(const fs::path& dir, const std::string& name) {
    for (const auto& e : fs::directory_iterator(dir))
        EXPECT_NE(e.path().filename().string().rfind("." + name + ".", 0), 0u)
            << "left behind: " << e.path();
}

TEST(ToolFiles, PlantedNamesAreNeverWrittenThrough) {
    struct Plant {
        const char* what;
        std::function<void(const fs::path& out, const fs::path& work)> plant;
        std::function<void(const fs::path& out, const fs::path& work)> unchanged;
    };
    const Plant plants[] = {
        {"link to a file of root's",
         [](auto& out, auto& work) {
             write_file(work / "victim", "root's\n");
             ASSERT_EQ(chown((work / "victim").c_str(), 0, 0), 0);
             fs::create_symlink(work / "victim", out);
         },
         [](auto& out, auto& work) {
             EXPECT_TRUE(fs::is_symlink(out));
             EXPECT_EQ(read_file(work / "victim"), "root's\n");
         }},
        {"dangling link", [](auto& out, auto& work) { fs::create_symlink(work / "nowhere", out); },
         [](auto& out, auto& work) {
             EXPECT_TRUE(fs::is_symlink(out));
             EXPECT_FALSE(fs::exists(work / "nowhere"));
         }},
        {"directory", [](auto& out, auto&) { fs::create_directory(out); },
         [](auto& out, auto&) {
             EXPECT_TRUE(fs::is_directory(out));
             EXPECT_TRUE(fs::is_empty(out));
         }},
        {"FIFO", [](auto& out, auto&) { ASSERT_EQ(mkfifo(out.c_str(), 0666), 0); },
         [](auto& out, auto&) { EXPECT_TRUE(fs::is_fifo(fs::symlink_status(out))); }},
    };
    for (const Output& o : kOutputs)
        for (const Plant& p : plants) {
            SCOPED_TRACE(std::string(o.what) + " on a " + p.what);
            scenario::TempDir work;
            make_work(work.path);
            const fs::path dir = work.path / "shared";
            fs::create_directory(dir);
            const fs::path out = dir / o.name;
            p.plant(out, work.path);
            const RunResult r = o.run(work.path, out);
            expect_refused(r, o);
            p.unchanged(out, work.path);
            expect_no_partial_file(dir, o.name);
        }
}

// A tmpfs of its own at `at`, unmounted with the object. Needs root (CI runs as root).
struct Tmpfs {
    fs::path at;
    bool mounted = false;
    std::string why;  // why it could not be mounted
    Tmpfs(const fs::path& where, const char* options) : at(where) {
        fs::create_directory(at);
        if (geteuid() != 0)
            why = "mounting a tmpfs needs root";
        else if (mount("tmpfs", at.c_str(), "tmpfs", 0, options) != 0)
            why = std::string("cannot mount a tmpfs: ") + std::strerror(errno);
        else
            mounted = true;
    }
    bool remount_read_only() {
        return mount("tmpfs", at.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, nullptr) == 0;
    }
    ~Tmpfs() {
        if (mounted) umount2(at.c_str(), MNT_DETACH);
    }
};

// A directory that cannot be written, and a filesystem with no room left: the output keeps what it
// held before (a file from an earlier run) and no partial file appears.
TEST(ToolFiles, UnwritableDirectoryOrFullFilesystemKeepTheEarlierFile) {
    for (const bool full : {false, true})
        for (const Output& o : kOutputs) {
            SCOPED_TRACE(std::string(o.what) + (full ? " on a full filesystem" : " read-only"));
            scenario::TempDir work;
            make_work(work.path);
            Tmpfs fsys(work.path / "shared", "size=64k");
            if (!fsys.mounted) GTEST_SKIP() << fsys.why;
            const fs::path out = fsys.at / o.name;
            // The default machine is loaded when it is there: it is absent, and must stay so.
            const bool earlier = std::string(o.name) != "hvburn-machine.toml";
            if (earlier) write_file(out, "earlier\n");
            if (full) {
                write_file(fsys.at / "filler", std::string(64 << 10, 'x'));
            } else {
                ASSERT_TRUE(fsys.remount_read_only());
            }
            const RunResult r = o.run(work.path, out);
            expect_refused(r, o);
            if (earlier)
                EXPECT_EQ(read_file(out), "earlier\n");
            else
                EXPECT_FALSE(fs::exists(fs::symlink_status(out)));
            expect_no_partial_file(fsys.at, o.name);
        }
}

// A machine file may name only images beside it: each of these is refused with the file and
// line of the image key, and the file it names is as it was.
TEST(ToolFiles, ImagesOutsideTheMachineFilesDirectoryAreRefused) {
    struct Case {
        const char* image;
        std::string want;               // the refusal after "m.toml:LINE: "
        const char* outside = nullptr;  // the file the name reaches, from the work directory
    };
    const Case cases[] = {
        {"/etc/passwd",
         "image '/etc/passwd' must be a name relative to the machine file's "
         "directory"},
        {"../x.rom", "image '../x.rom' must stay inside the machine file's directory", "x.rom"},
        {"sub/../../x.rom", "image 'sub/../../x.rom' must stay inside the machine file's directory",
         "x.rom"},
        {"out.rom", "image 'out.rom' is a symbolic link", "x.rom"},
        {"outdir/x.rom",
         "image 'outdir/x.rom' leads through 'outdir', which is not a directory of its own",
         "x.rom"},
        {"zero.rom", "image 'zero.rom' is not a regular file"},
        {"fifo.rom", "image 'fifo.rom' is not a regular file"},
        {"sub", "image 'sub' is a directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.image);
        scenario::TempDir work;
        const fs::path dir = work.path / "machine";
        fs::create_directories(dir / "sub");
        write_file(work.path / "x.rom", "32 bytes of someone's text file\n");
        fs::create_symlink(work.path / "x.rom", dir / "out.rom");
        fs::create_directory_symlink(work.path, dir / "outdir");
        ASSERT_EQ(mknod((dir / "zero.rom").c_str(), S_IFCHR | 0666, makedev(1, 5)), 0);
        ASSERT_EQ(mkfifo((dir / "fifo.rom").c_str(), 0666), 0);
        const std::string before = read_file(work.path / "x.rom");
        const std::string passwd = read_file("/etc/passwd");
        write_file(dir / "m.toml", std::string("[[device]]\ntype = \"ati\"\nbus = 1\ndevice = 0\n"
                                               "device_id = 0x5159\n[device.flash]\n"
                                               "part = \"sst39sf010\"\nimage = \"") +
                                       c.image + "\"\n");
        const RunResult r = run_bounded(HVBURN_SIM_BIN, {"--machine", "m.toml", "-c"}, dir);
        EXPECT_EQ(r.status, 124);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "hvburn-sim: m.toml:8: " + c.want + "\n");
        EXPECT_EQ(read_file(work.path / "x.rom"), before);
        EXPECT_EQ(read_file("/etc/passwd"), passwd);
        EXPECT_TRUE(fs::is_character_file(dir / "zero.rom"));
        EXPECT_TRUE(fs::is_fifo(dir / "fifo.rom"));
    }
    // Inside, a directory of the machine's own may hold the image: it is made there, erased.
    scenario::TempDir work;
    fs::create_directory(work.path / "sub");
    write_file(work.path / "m.toml",
               "[[device]]\ntype = \"ati\"\nbus = 1\ndevice = 0\n"
               "device_id = 0x5159\n[device.flash]\npart = \"sst39sf010\"\n"
               "image = \"./sub/ok.rom\"\n");
    const RunResult r = run_bounded(HVBURN_SIM_BIN, {"--machine", "m.toml", "-c"}, work.path);
    EXPECT_EQ(r.err.find("hvburn-sim:"), std::string::npos) << r.err;
    EXPECT_EQ(fs::file_size(work.path / "sub" / "ok.rom"), 128u << 10);
}

// The program saves where its user says; a name that is one of the machine's own images, by
// whatever path, is refused, and the flash keeps every byte and its size.
TEST(ToolFiles, TheProgramCannotWriteOverAFlashImage) {
    scenario::TempDir work;
    make_work(work.path);
    fs::create_hard_link(work.path / "orig-ati0.rom", work.path / "hard.rom");
    fs::create_symlink("orig-ati0.rom", work.path / "soft.rom");
    const std::string flash = read_file(work.path / "orig-ati0.rom");
    for (const char* name : {"orig-ati0.rom", "./orig-ati0.rom", "hard.rom"}) {
        SCOPED_TRACE(name);
        const RunResult r =
            run_bounded(HVBURN_SIM_BIN, {"--machine", "orig.toml", "--", "-s", name}, work.path);
        EXPECT_NE(r.status, 0);
        EXPECT_NE(r.err.find(std::string(name) + " is the flash image"), std::string::npos)
            << r.err;
        EXPECT_EQ(read_file(work.path / "orig-ati0.rom"), flash);
    }
    // A link to the image is a name like any planted one: the save takes its place, and the link
    // is never followed onto the flash.
    {
        const RunResult r = run_bounded(
            HVBURN_SIM_BIN, {"--machine", "orig.toml", "--", "-s", "soft.rom"}, work.path);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_FALSE(fs::is_symlink(work.path / "soft.rom"));
        EXPECT_EQ(read_file(work.path / "orig-ati0.rom"), flash);
    }
    // The simulator's own outputs neither.
    const RunResult r = run_bounded(
        HVBURN_SIM_BIN, {"--machine", "orig.toml", "--trace", "hard.rom", "-c"}, work.path);
    EXPECT_EQ(r.status, 124);
    EXPECT_EQ(r.err,
              "hvburn-sim: cannot write hard.rom: it is the flash image ./orig-ati0.rom of the "
              "simulated machine\n");
    EXPECT_EQ(read_file(work.path / "orig-ati0.rom"), flash);
}

// The default machine is found, not named: one that belongs to someone else is not used.
TEST(ToolFiles, DefaultMachineOfAnotherUserIsNotUsed) {
    scenario::TempDir work;
    run_bounded(HVBURN_SIM_BIN, {"-c"}, work.path);
    const fs::path m = work.path / "hvburn-machine.toml";
    ASSERT_TRUE(fs::is_regular_file(m));
    if (chown(m.c_str(), 65534, 65534) != 0) GTEST_SKIP() << "cannot give the file away";
    const RunResult r = run_bounded(HVBURN_SIM_BIN, {"-c"}, work.path);
    EXPECT_EQ(r.status, 124);
    EXPECT_EQ(r.err,
              "hvburn-sim: the default machine hvburn-machine.toml belongs to another user (uid "
              "65534); not used (name a machine file with --machine)\n");
    // Named, it is the user's choice.
    EXPECT_EQ(run_bounded(HVBURN_SIM_BIN, {"--machine", "hvburn-machine.toml", "-c"}, work.path)
                  .err.find("hvburn-sim:"),
              std::string::npos);
}

}  // namespace
