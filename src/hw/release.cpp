// The undo list of the program's set-up, and what a termination signal does.
#include "hw/release.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "platform/platform.h"

namespace {

constexpr int kMaxPending = 16;

ReleaseFn pending[kMaxPending];
int npending = 0;
bool hooked = false;

const char* signal_name(int sig) {
    switch (sig) {
        case SIGINT:
            return "SIGINT";
        case SIGTERM:
            return "SIGTERM";
        case SIGHUP:
            return "SIGHUP";
        default:
            return "a signal";
    }
}

void on_termination(int sig, bool was_held) {
    // A second signal while the first one's undo runs changes nothing.
    static bool stopping = false;
    if (stopping) return;
    stopping = true;
    std::fflush(stdout);
    release_all();
    if (was_held)
        std::fprintf(stderr,
                     "hvburn: %s came while the flash was being written; the write was finished "
                     "first, the adapter is put back, stopping\n",
                     signal_name(sig));
    else
        std::fprintf(stderr, "hvburn: stopped by %s; the adapter is put back as it was\n",
                     signal_name(sig));
    std::fflush(stderr);
    // The shell's convention for a process ended by a signal.
    std::exit(128 + sig);
}

}  // namespace

void release_on_exit(ReleaseFn fn) {
    // The program nests at most a few set-ups; a list that overflows means a missing release,
    // and the oldest entries are the ones that must survive.
    if (npending < kMaxPending) pending[npending++] = fn;
}

void released(ReleaseFn fn) {
    for (int i = npending - 1; i >= 0; --i) {
        if (pending[i] != fn) continue;
        for (int j = i; j + 1 < npending; ++j) pending[j] = pending[j + 1];
        --npending;
        return;
    }
}

void release_all() {
    // Each action is taken off before it runs: an action that ends up here again (through a
    // signal, say) does not run twice.
    while (npending > 0) {
        ReleaseFn fn = pending[--npending];
        fn();
    }
}

void release_at_exit_and_signals() {
    if (hooked) return;
    hooked = true;
    std::atexit(release_all);
    plat::on_signal(on_termination);
}

WriteSection::WriteSection() {
    plat::hold_signals();
}

WriteSection::~WriteSection() {
    plat::release_signals();
}
