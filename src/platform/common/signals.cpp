// Termination signals, the same on real hardware and on the simulated PC.
//
// A signal is never acted on inside the handler: that would put the adapter back while a register
// sequence or a flash command was half issued. The catcher only records it; the next seam call
// (every access of the program goes through one) hands it to the program's own handler, unless
// the program holds signals around a write, in which case the write finishes first.
#include "platform/common/signals.h"

#include <unistd.h>

#include <cerrno>

#include "platform/platform.h"

namespace plat::sig {

volatile std::sig_atomic_t caught = 0;
int held = 0;
bool caught_while_held = false;

namespace {

SignalHandler program_handler = nullptr;
bool installed = false;

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

extern "C" void catcher(int s) {
    if (caught == 0) caught = s;
}

}  // namespace

void install() {
    if (installed) return;
    installed = true;
    struct sigaction sa {};
    sa.sa_handler = catcher;
    sigemptyset(&sa.sa_mask);
    // No SA_RESTART: a key wait blocked in read() returns, so the signal is seen at once.
    sa.sa_flags = 0;
    for (int s : kSignals) {
        struct sigaction old {};
        // A signal the caller set to be ignored (nohup) stays ignored.
        if (sigaction(s, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
        sigaction(s, &sa, nullptr);
    }
}

void deliver() {
    const int s = caught;
    caught = 0;
    const bool was_held = caught_while_held;
    caught_while_held = false;
    if (program_handler != nullptr) {
        program_handler(s, was_held);
        return;
    }
    // Nothing set up that needs putting back: end as the signal would have.
    signal(s, SIG_DFL);
    raise(s);
}

}  // namespace plat::sig

namespace plat {

void on_signal(SignalHandler h) {
    sig::install();
    sig::program_handler = h;
}

void hold_signals() {
    ++sig::held;
}

void release_signals() {
    if (sig::held > 0) --sig::held;
    if (sig::held == 0 && sig::caught != 0) {
        sig::caught_while_held = true;
        sig::deliver();
    }
}

}  // namespace plat
