// The program's front end as a user meets it on the simulated PC: banner, vendor line, switches,
// dispatch, help, error-ID table, force confirmation, errorid.tmp and the error banner.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "harness.h"

namespace fs = std::filesystem;
using scenario::kAti;
using scenario::kBanner;
using scenario::kErrorBanner;
using scenario::kNoConfig;
using scenario::kNv;
using scenario::kParallel;
using scenario::kSt;
using scenario::kUnknown;
using scenario::read_file;
using scenario::run_sim;
using scenario::TempDir;
using scenario::write_file;

namespace {

const std::string kHelp =
    "\nExample of use: HVB15 -p BIOS.ROM\n"
    " -p <filename>  Flash the ROM using <filename>, then do compare and checksum.\n"
    " -s <filename>  Read ROM and save to <filename>.\n"
    " -v            Display VGA card model name and BIOS version.\n"
    " -c            Display ROM check sum.\n";
const std::string kErrorIds =
    "Description                      Error ID\n"
    "-------------------------------  --------\n"
    "Flash programming                0FL01   \n"
    "Flash lock check                 0FL02   \n"
    "Flash checksum                   0FL03   \n";
const std::string kForceQuestion = "WARNING !!! Are you sure to force flashing?(y/n) ";
const std::string kFailed = kErrorBanner + "0FL01";
const std::string kPress = " : press '1' to continue\n";
// The program command on the bench's parallel board, with no such file in the directory.
const std::string kNoFile = kParallel + "\"bios.rom\" File open error.\n\n";

const char* kAtiMachine = R"(
[[device]]
type = "ati"
bus = 1
device = 0
device_id = 0x5159
link = "agp"
strap = 4
bars = { fb = 0xd0000000, io = 0xc000, regs = 0xfe000000, rom = 0x0 }
[device.flash]
part = "sst39sf010"
image = "ati0.rom"
)";

// A working directory holding a machine and, unless told otherwise, the shipped configuration.
struct FrontBench {
    TempDir dir;
    explicit FrontBench(const std::string& machine = kAtiMachine, bool with_cfg = true) {
        write_file(dir.path / "machine.toml", machine);
        if (with_cfg)
            fs::copy_file(fs::path(HV_SOURCE_DIR) / "hvburn.cfg", dir.path / "hvburn.cfg");
    }
    scenario::RunResult run(std::vector<std::string> words, const std::string& keys = "") {
        words.insert(words.begin(), {"--machine", "machine.toml", "--"});
        return run_sim(words, keys, dir.path);
    }
    bool has(const char* name) const { return fs::exists(dir.path / name); }
    std::string file(const char* name) const { return read_file(dir.path / name); }
};

struct DispatchCase {
    const char* name;
    std::vector<std::string> words;
    std::string out_after_vendor;
    int status;
};

// Command lines that end in the front end itself.
TEST(FrontEnd, HelpAndTableCases) {
    const DispatchCase cases[] = {
        {"no words", {}, kHelp, 0},
        {"error-ID table", {"-nl"}, kErrorIds, 1},
        {"error-ID table ends the scan at once", {"-c", "-nl", "-v"}, kErrorIds, 1},
        {"switch only: nothing to do", {"-ps"}, kHelp, 0},
        {"several switches only", {"-nw", "-f", "-ps"}, kHelp, 0},
        {"switches are case-sensitive: -PS is a command word", {"-PS", "-p", "bios.rom"}, kHelp, 0},
        {"lead character alone", {"-"}, kHelp, 1},
        {"no lead character", {"p", "bios.rom"}, kHelp, 1},
        {"unknown letter", {"-z"}, kHelp, 1},
        {"unknown letter with slash", {"/x"}, kHelp, 1},
        {"three letters", {"-abc"}, kHelp, 0},
        {"upper-case PM is not pm", {"-PM", "0", "bios.rom"}, kHelp, 0},
        {"upper-case PI is not pi", {"-PI", "bios.rom"}, kHelp, 0},
        {"two letters other than pm", {"/ps"}, kHelp, 0},
    };
    FrontBench b;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = b.run(c.words);
        EXPECT_EQ(r.out, kAti + c.out_after_vendor);
        EXPECT_EQ(r.status, c.status);
        EXPECT_FALSE(b.has("errorid.tmp"));
    }
}

TEST(FrontEnd, ConfigurationFileProblems) {
    struct Case {
        const char* name;
        const char* cfg;  // nullptr: no file at all
        std::vector<std::string> words;
        std::string out_after_vendor;
        int status;
    };
    const Case cases[] = {
        {"no file", nullptr, {"-i"}, kNoConfig, 1},
        {"no file: -nl needs the file too", nullptr, {"-nl"}, kNoConfig, 1},
        {"no file: even the help needs it", nullptr, {}, kNoConfig, 1},
        {"empty file", "", {"-i"}, "No ASIC is defined in hvburn.cfg\n", 1},
        {"comments only", "; nothing\n;\n", {"-v"}, "No ASIC is defined in hvburn.cfg\n", 1},
        {"empty file is not read for -nl", "", {"-nl"}, kErrorIds, 1},
        {"empty file is not read without words", "", {}, kHelp, 0},
        {"families but no parts",
         "asic 5159 FFFF RV100 FFFF 0 0\n",
         {"-i"},
         "No ROM is defined in hvburn.cfg\n",
         1},
        {"families checked before parts",
         "rom b5bf X 20000 0\n",
         {"-i"},
         "No ASIC is defined in hvburn.cfg\n",
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FrontBench b(kAtiMachine, false);
        if (c.cfg != nullptr) write_file(b.dir.path / "hvburn.cfg", c.cfg);
        auto r = b.run(c.words);
        EXPECT_EQ(r.out, kAti + c.out_after_vendor);
        EXPECT_EQ(r.status, c.status);
    }
}

TEST(FrontEnd, DebugSwitchShowsTheStatementsThatTookEffect) {
    FrontBench b(kAtiMachine, false);
    write_file(b.dir.path / "hvburn.cfg",
               "asic 5159 FFFF RV100 FFFF 0 0 ; remark\n"
               "init_reg 50 FFFFFFFE 1 FFFFFFFF 0\n"
               "bogus\n"
               "rom 5dbf LOST 10000 128\n"
               "rom b5bf SST39SF010 20000 0\n");
    for (auto words : {std::vector<std::string>{"-d", "-ps"}, {"-ps", "-d"}}) {
        auto r = b.run(words);
        EXPECT_EQ(r.out, kAti +
                             "0: asic 5159 ffff RV100 ffff 0 0\n"
                             "init_reg 50 fffffffe 1 ffffffff 0\n"
                             "rom b5bf SST39SF010 20000 0\n" +
                             kHelp);
        EXPECT_EQ(r.status, 0);
    }
    // Without -d the same file reads silently.
    EXPECT_EQ(b.run({"-ps"}).out, kAti + kHelp);
}

TEST(FrontEnd, PassMarkerForInformationCommands) {
    for (const char* letter : {"-c", "-v", "/C", "-V"}) {
        SCOPED_TRACE(letter);
        for (bool switch_first : {false, true}) {
            FrontBench b;
            auto r = switch_first ? b.run({"-ps", letter}) : b.run({letter, "-ps"});
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.out.rfind(kAti, 0), 0u);
            EXPECT_EQ(r.out.find(kErrorBanner), std::string::npos);
            EXPECT_EQ(b.file("errorid.tmp"), "PASS\n");
        }
    }
    FrontBench b;
    EXPECT_EQ(b.run({"-c"}).status, 0);
    EXPECT_FALSE(b.has("errorid.tmp"));  // only with -ps
}

// The program command's own result is the exit status; no banner, no marker file, even with -ps.
TEST(FrontEnd, ProgramCommandResultIsTheExitStatus) {
    for (auto words : {std::vector<std::string>{"-p", "bios.rom", "-ps"},
                       {"-ps", "-p", "bios.rom"},
                       {"/P", "bios.rom", "-ps"}}) {
        FrontBench b;
        auto r = b.run(words);
        EXPECT_EQ(r.status, 1);  // the program command's own result: no such file
        EXPECT_EQ(r.out, kAti + kNoFile);
        EXPECT_FALSE(b.has("errorid.tmp"));
    }
}

// On a terminal the banner is in colour so that an operator cannot miss it: the word ERROR
// blinking light red, the error ID light red and steady.
TEST(FrontEnd, BannerOnATerminalBlinksTheWordError) {
    FrontBench b;
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const std::string slave = ptsname(master);
    const std::string dir = b.dir.path.string();
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        setsid();
        const int tty = open(slave.c_str(), O_RDWR);
        const int null = open("/dev/null", O_RDWR);
        if (tty < 0 || null < 0 || chdir(dir.c_str()) != 0) _exit(127);
        dup2(null, STDIN_FILENO);
        dup2(tty, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
        execl(HVBURN_SIM_BIN, HVBURN_SIM_BIN, "--machine", "machine.toml", "--", "-nw", "-pm", "0",
              "bios.rom", static_cast<char*>(nullptr));
        _exit(127);
    }
    std::string out;
    char buf[512];
    // The read fails (EIO) once the program has ended and the terminal has no writer left.
    for (ssize_t n; (n = read(master, buf, sizeof buf)) > 0;)
        out.append(buf, static_cast<std::size_t>(n));
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    close(master);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    const std::string banner = "ERROR 0FL01";
    for (std::size_t j = 0; j < banner.size(); ++j) {
        if (banner[j] == ' ') continue;
        const std::string cell =
            std::string("\x1b[91") + (j < 5 ? ";5" : "") + "m" + banner[j] + "\x1b[0m\b";
        EXPECT_NE(out.find(cell), std::string::npos) << j << ": " << out;
    }
}

TEST(FrontEnd, ProgramModeOneFailureShowsTheBannerAndWaitsForOne) {
    {
        FrontBench b;
        auto r = b.run({"-pm", "0", "bios.rom", "-ps"}, "x2\n1");
        EXPECT_EQ(r.out, kAti + kNoFile + kFailed + kPress);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(b.file("errorid.tmp"), "0FL01\n");
    }
    {
        FrontBench b;
        auto r = b.run({"-nw", "/pm", "0", "bios.rom"});
        EXPECT_EQ(r.out, kAti + kNoFile + kFailed);
        EXPECT_EQ(r.status, 1);
        EXPECT_FALSE(b.has("errorid.tmp"));
    }
    {
        // Nobody will ever press '1': the wait ends with the input, on standard error.
        FrontBench b;
        auto r = b.run({"-pm", "0", "bios.rom"}, "22");
        EXPECT_EQ(r.out, kAti + kNoFile + kFailed + kPress);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("standard input"), std::string::npos);
    }
    {
        // The volatile state is still written when the program stops that way.
        FrontBench b;
        auto r = scenario::run_sim({"--machine", "machine.toml", "--state-out", "state.toml", "--",
                                    "-pm", "0", "bios.rom"},
                                   "", b.dir.path);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(b.file("state.toml").find("address = \"01:00.0\""), std::string::npos);
    }
}

TEST(FrontEnd, ForceConfirmation) {
    struct Case {
        std::string key;
        std::string out_after_vendor;
        int status;
    };
    const Case cases[] = {
        {"n", kForceQuestion + "n\n", 0},
        {"N", kForceQuestion + "N\n", 0},
        {"q", kForceQuestion + "q\n", 0},
        // Confirmed: a blank line, then the program command (failing: there is no file).
        {"y", kForceQuestion + "y\n\n" + kNoFile, 1},
        {"Y", kForceQuestion + "Y\n\n" + kNoFile, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        FrontBench b;
        auto r = b.run({"-u", "bios.rom"}, c.key);
        EXPECT_EQ(r.out, kAti + c.out_after_vendor);
        EXPECT_EQ(r.status, c.status);
    }
}

// Vendor decisions seen from the command line: only the ATI engine reads hvburn.cfg.
TEST(FrontEnd, OtherVendorsAreNamedAndLeftAlone) {
    struct Case {
        const char* name;
        std::string machine;
        std::string out;
    };
    auto display = [](const char* type, int bus, int dev, const char* extra) {
        return std::string("[[device]]\ntype = \"") + type + "\"\nbus = " + std::to_string(bus) +
               "\ndevice = " + std::to_string(dev) + "\n" + extra + "\n";
    };
    const char* st = "vendor_id = 0x104A\ndevice_id = 0x0010\nclass = 0x030000\nlink = \"agp\"";
    const char* sis = "vendor_id = 0x1039\ndevice_id = 0x6325\nclass = 0x030000\nlink = \"pcie\"";
    const char* other = "vendor_id = 0x8086\ndevice_id = 0x2562\nclass = 0x030000\nlink = \"agp\"";
    const char* onboard =
        "vendor_id = 0x1002\ndevice_id = 0x5159\nclass = 0x030000\nlink = \"pci\"";
    const Case cases[] = {
        {"ST", display("pci", 1, 0, st), kSt},
        {"SiS", display("pci", 2, 0, sis), kBanner + "\nThis is SiS VGA card\n\n"},
        {"another vendor", display("pci", 1, 0, other), kUnknown},
        {"no display at all",
         display("pci", 0, 0, "vendor_id = 0x8086\ndevice_id = 0x1237\nclass = 0x060000"),
         kUnknown},
        {"on-board PCI display is not counted", display("pci", 0, 2, onboard), kUnknown},
        {"NVIDIA: the command line goes to the NV engine",
         display("nv", 2, 0, "device_id = 0x0141\nlink = \"pcie\""), kNv},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FrontBench b(c.machine, false);  // no hvburn.cfg: these vendors never need it
        for (auto words : {std::vector<std::string>{}, {"-nl"}, {"-ps", "-p", "x.rom"}}) {
            auto r = b.run(words);
            // The NV engine writes its own lines after the vendor line (its tests check them).
            const bool nv = c.machine.find("\"nv\"") != std::string::npos;
            if (nv)
                EXPECT_EQ(r.out.substr(0, c.out.size()), c.out);
            else
                EXPECT_EQ(r.out, c.out);
            EXPECT_EQ(r.status, 0);
            // Only the NV path runs a command here; with -ps it leaves the failed update's ID.
            if (nv && words.size() == 3)
                EXPECT_EQ(b.file("errorid.tmp"), "0FL01\n");
            else
                EXPECT_FALSE(b.has("errorid.tmp"));
            fs::remove(b.dir.path / "errorid.tmp");
        }
    }
}

// Ctrl-C while the program waits at the force question, on a terminal: the terminal gets its
// echo and line editing back even when the shell does not restore them.
TEST(FrontEnd, InterruptAtTheForceQuestionGivesTheTerminalBack) {
    FrontBench b;
    int master = -1;
    const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (chdir(b.dir.path.c_str()) != 0) _exit(126);
        execl(HVBURN_SIM_BIN, HVBURN_SIM_BIN, "--machine", "machine.toml", "--", "-u", "bios.rom",
              static_cast<char*>(nullptr));
        _exit(127);
    }
    std::string seen;
    char buf[256];
    while (seen.find(kForceQuestion) == std::string::npos) {
        pollfd p{master, POLLIN, 0};
        ASSERT_GT(poll(&p, 1, 10000), 0) << "no question after " << seen;
        const ssize_t n = read(master, buf, sizeof buf);
        ASSERT_GT(n, 0) << seen;
        seen.append(buf, static_cast<std::size_t>(n));
    }
    // The question is on the screen just before its key read turns the echo off.
    termios during{};
    for (int i = 0; i < 1000; ++i) {
        ASSERT_EQ(tcgetattr(master, &during), 0);
        if ((during.c_lflag & ECHO) == 0) break;
        usleep(10000);
    }
    EXPECT_EQ(during.c_lflag & ECHO, 0u) << "the question reads its key without echo";
    kill(pid, SIGINT);
    int status = 0;
    // Drain what the program still says, so it never blocks on a full terminal.
    for (;;) {
        pollfd p{master, POLLIN, 0};
        if (poll(&p, 1, 10000) <= 0 || read(master, buf, sizeof buf) <= 0) break;
    }
    // A program that missed the signal would wait for its key for ever.
    bool ended = false;
    for (int i = 0; i < 2000 && !ended; ++i) {
        ended = waitpid(pid, &status, WNOHANG) == pid;
        if (!ended) usleep(10000);
    }
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        FAIL() << "the program did not stop on SIGINT";
    }
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 130);
    termios after{};
    ASSERT_EQ(tcgetattr(master, &after), 0);
    EXPECT_NE(after.c_lflag & ECHO, 0u);
    EXPECT_NE(after.c_lflag & ICANON, 0u);
    close(master);
}

}  // namespace
