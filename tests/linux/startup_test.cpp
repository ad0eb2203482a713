// Start-up of the real program and the port accesses that cannot reach hardware.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/linux/host.h"
#include "platform/platform.h"

namespace {

namespace fs = std::filesystem;

struct RunResult {
    std::string out, err;
    int status = -1;
};

std::string slurp(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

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
        EXPECT_EQ(r.out, "\nHalvorn Flash Utility V1.6\n\nThis VGA card is UNKNOWN\n\n");
        EXPECT_EQ(r.status, 0);
    }
}

}  // namespace
