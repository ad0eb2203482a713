// Start-up of the real program and the port accesses that cannot reach hardware.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../scenario/texts.h"
#include "fake_machine.h"
#include "platform/linux/host.h"
#include "platform/platform.h"

namespace {

namespace fs = std::filesystem;

struct RunResult {
    std::string out, err;
    int status = -1;
};

using fake::slurp;

RunResult run(const std::vector<std::string>& argv) {
    char tmpl[] = "/tmp/hvrun-XXXXXX";
    const char* d = mkdtemp(tmpl);
    if (d == nullptr) return {};
    const fs::path dir(d);
    RunResult r;
    const pid_t pid = fork();
    if (pid == 0) {
        if (!freopen("/dev/null", "rb", stdin)) _exit(127);
        if (!freopen((dir / "out").c_str(), "wb", stdout)) _exit(127);
        if (!freopen((dir / "err").c_str(), "wb", stderr)) _exit(127);
        if (chdir("/tmp") != 0) _exit(127);
        std::vector<char*> a;
        for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
        a.push_back(nullptr);
        execvp(a[0], a.data());
        _exit(127);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    r.out = slurp(dir / "out");
    r.err = slurp(dir / "err");
    fs::remove_all(dir);
    return r;
}

TEST(Startup, NonRootStopsWithOneLineOnStandardError) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to switch to an unprivileged user";
    // Each command line must stop at the same check, before it is even looked at.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{}, {"-i"}, {"-p", "bios.rom"}, {"-?"}}) {
        std::vector<std::string> argv = {"setpriv", "--reuid=65534", "--regid=65534",
                                         "--clear-groups", HVBURN_BIN};
        argv.insert(argv.end(), args.begin(), args.end());
        const RunResult r = run(argv);
        SCOPED_TRACE(r.err);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        ASSERT_FALSE(r.err.empty());
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1);
        EXPECT_NE(r.err.find("root"), std::string::npos);
    }
}

TEST(Ports, WithoutPortRightsOtherPortsReadAllOnesAndAreNotedOnce) {
    if (plat::host::port_rights()) GTEST_SKIP() << "this machine grants port rights";
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const std::uint8_t b = plat::in8(0xC0E0);
    const std::uint16_t w = plat::in16(0xC0E0);
    const std::uint32_t d = plat::in32(0xC0E0);
    plat::out32(0xC0E0, 0);
    plat::out8(0x43, 0xB6);  // the speaker is silent without rights, not an error
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(b, 0xFF);
    EXPECT_EQ(w, 0xFFFF);
    EXPECT_EQ(d, 0xFFFFFFFFu);
    // One note at most per run: an earlier test may already have given it.
    int lines = 0;
    for (char c : err) lines += c == '\n';
    EXPECT_LE(lines, 1) << err;
}

// What the backend asks the kernel for, against kernels that grant ioperm over the whole port
// space, stop it at 3FFh (as before 2.6.8), or give no port rights at all: rights never cover more
// ports than the program touches, and iopl(3) is asked for only where ioperm cannot reach.
TEST(Ports, RightsAreAskedForTheUsedPortsOnlyAndIoplOnlyBeyondIoperm) {
    struct Row {
        const char* kernel;
        int (*ioperm)(unsigned long from, unsigned long num);  // its result, errno set
        int iopl;                                              // its result: 0 or an errno
        std::string calls;  // asked for by the fixed ports, an adapter port (twice) and another
        bool fixed, adapter;
    };
    const Row rows[] = {
        {"current", [](unsigned long, unsigned long) { return 0; }, 0,
         "ioperm 61+1 ioperm EB+1 ioperm 42+2 ioperm C010+4 ioperm C0E0+1 ", true, true},
        {"ioperm up to 3FFh",
         [](unsigned long from, unsigned long num) {
             if (from + num <= 0x400) return 0;
             errno = EINVAL;
             return -1;
         },
         0, "ioperm 61+1 ioperm EB+1 ioperm 42+2 ioperm C010+4 iopl 3 ", true, true},
        {"no port rights",
         [](unsigned long, unsigned long) {
             errno = ENOSYS;
             return -1;
         },
         ENOSYS, "ioperm 61+1 ", false, false},
    };
    static std::string calls;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.kernel);
        calls.clear();
        const int iopl_result = r.iopl;
        auto fake_ioperm = r.ioperm;
        plat::host::set_port_calls({[fake_ioperm](unsigned long from, unsigned long num, int on) {
                                        EXPECT_EQ(on, 1);
                                        char b[40];
                                        std::snprintf(b, sizeof b, "ioperm %lX+%lu ", from, num);
                                        calls += b;
                                        return fake_ioperm(from, num);
                                    },
                                    [iopl_result](int level) {
                                        calls += "iopl " + std::to_string(level) + " ";
                                        errno = iopl_result;
                                        return iopl_result == 0 ? 0 : -1;
                                    }});
        EXPECT_EQ(plat::host::port_rights(), r.fixed);
        EXPECT_EQ(plat::host::port_rights(0xC010, 4), r.adapter);
        EXPECT_EQ(plat::host::port_rights(0xC010, 4), r.adapter);
        EXPECT_EQ(plat::host::port_rights(0xC0E0, 1), r.adapter);
        EXPECT_EQ(calls, r.calls);
    }
    plat::host::set_port_calls({});
}

}  // namespace

namespace {

// True when sysfs shows a display controller (base class 03h) on this machine.
bool has_display_controller() {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/sys/bus/pci/devices", ec)) {
        std::ifstream f(e.path() / "class");
        std::string cls;
        f >> cls;
        if (cls.rfind("0x03", 0) == 0) return true;
    }
    return false;
}

TEST(Startup, RootOnAMachineWithoutDisplayControllerNamesItUnknown) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    if (has_display_controller()) GTEST_SKIP() << "this machine has a display controller";
    for (auto args : {std::vector<std::string>{HVBURN_BIN},
                      {HVBURN_BIN, "-nl"},
                      {HVBURN_BIN, "-p", "bios.rom"}}) {
        RunResult r = run(args);
        EXPECT_EQ(r.out, scenario::kUnknown);
        EXPECT_EQ(r.status, 0);
    }
}

}  // namespace
