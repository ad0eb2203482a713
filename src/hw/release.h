// What the program set up on the machine, put back on every way out.
//
// A command that maps an adapter, moves its BARs, opens its ROM write gate or overrides a clock
// register names the action that undoes it here, and forgets it when it undoes it itself. Whatever
// is still named when the process ends (an exit in the middle of a command, a return that leaves
// an adapter set up, a termination signal) is undone then, newest first, so the board is never
// left displaced or write-enabled.
#pragma once

using ReleaseFn = void (*)();

// Names fn as the undo of something just set up.
void release_on_exit(ReleaseFn fn);
// The owner undid it itself: forgets the newest entry of fn (nothing when there is none).
void released(ReleaseFn fn);
// Undoes everything still named, newest first.
void release_all();
// Once per process: undo at exit and on SIGINT, SIGTERM and SIGHUP.
void release_at_exit_and_signals();

// Signals wait while a part is erased or written: from the first erase or store until its data is
// whole again (written and verified, or put back); and while a set-up that the undo list does not
// know of yet is half done. Sections nest.
class WriteSection {
  public:
    WriteSection();
    ~WriteSection();
    WriteSection(const WriteSection&) = delete;
    WriteSection& operator=(const WriteSection&) = delete;
};
