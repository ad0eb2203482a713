// The backends' side of the interrupt services: a caught signal is handed to the program only at
// a seam call's boundary, where nothing the program set up is half done.
#pragma once

#include <csignal>

namespace plat::sig {

extern volatile std::sig_atomic_t caught;  // the signal number, 0 for none
extern int held;
extern bool caught_while_held;  // the signal came while held

// Installs the catchers (once); the backends call it at start.
void install();
// Hands a caught signal to the program's handler.
void deliver();

// Whether a caught signal is to be handed over now.
inline bool due() {
    return caught != 0 && held == 0;
}

// Called by every seam function before it acts.
inline void point() {
    if (due()) [[unlikely]]
        deliver();
}

}  // namespace plat::sig
