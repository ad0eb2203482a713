// Keyboard and text-screen services, the same on real hardware and on the simulated PC.
//
// Keyboard: with a terminal on standard input, keys are read raw (no line buffering, no echo);
// otherwise each byte of standard input is one key. A program waiting for a key when standard
// input has ended would wait forever, so it is stopped with one line on standard error.
//
// Screen: the video BIOS writes a character with an attribute at the cursor without moving it, and
// the caller moves the cursor itself. On a terminal that is rendered with SGR colours and cursor
// motions; on a file or pipe the characters are simply written in order.
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "platform/common/signals.h"
#include "platform/platform.h"

namespace plat {
namespace {

struct Keyboard {
    bool checked = false;
    bool tty = false;
    bool raw = false;
    termios saved{};
    int pending = -1;  // a key read by key_waiting and not yet taken

    void check() {
        if (checked) return;
        checked = true;
        tty = isatty(STDIN_FILENO) != 0;
    }
};

Keyboard kbd;

void restore_terminal() {
    if (kbd.raw) {
        tcsetattr(STDIN_FILENO, TCSANOW, &kbd.saved);
        kbd.raw = false;
    }
}

void make_raw() {
    if (!kbd.tty || kbd.raw) return;
    if (tcgetattr(STDIN_FILENO, &kbd.saved) != 0) return;
    termios t = kbd.saved;
    t.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    if (tcsetattr(STDIN_FILENO, TCSANOW, &t) == 0) {
        kbd.raw = true;
        std::atexit(restore_terminal);
    }
}

[[noreturn]] void input_ended() {
    std::fflush(stdout);
    std::fputs("hvburn: standard input ended while waiting for a key\n", stderr);
    std::exit(1);
}

// Blocks for the next key.
int read_key() {
    kbd.check();
    make_raw();
    if (kbd.pending >= 0) {
        int k = kbd.pending;
        kbd.pending = -1;
        return k;
    }
    std::fflush(stdout);
    unsigned char c = 0;
    for (;;) {
        // A signal caught just before the read would not interrupt it: the wait looks for one
        // every 100 ms.
        sig::point();
        if (kbd.tty) {
            pollfd p{STDIN_FILENO, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;  // nothing yet, or a signal came
        }
        ssize_t n = read(STDIN_FILENO, &c, 1);
        if (n == 1) return c;
        if (n == 0) input_ended();
        if (errno != EINTR) input_ended();
    }
}

struct Screen {
    int col = 0;            // where our own bookkeeping puts the cursor
    bool advanced = false;  // the last character written on a plain stream moved the cursor itself
};

Screen scr;

bool stdout_is_tty() {
    static int tty = -1;
    if (tty < 0) tty = isatty(STDOUT_FILENO) ? 1 : 0;
    return tty == 1;
}

}  // namespace

int key_noecho() {
    sig::point();
    return read_key();
}

int key_echo() {
    int k = read_key();
    std::putchar(k);
    std::fflush(stdout);
    return k;
}

bool key_waiting() {
    sig::point();
    kbd.check();
    make_raw();
    if (kbd.pending >= 0) return true;
    std::fflush(stdout);
    if (!kbd.tty) {
        // A file or pipe: the next byte is the next key, so waiting for it is the same as reading.
        kbd.pending = read_key();
        return true;
    }
    pollfd p{STDIN_FILENO, POLLIN, 0};
    if (poll(&p, 1, 10) > 0) {
        kbd.pending = read_key();
        return true;
    }
    return false;
}

void put_char_attr(char c, std::uint8_t attr) {
    if (stdout_is_tty()) {
        // Light colours are bright foregrounds; bit 7 blinks.
        static const int kAnsi[8] = {30, 34, 32, 36, 31, 35, 33, 37};
        int fg = kAnsi[attr & 7];
        if (attr & 0x08) fg += 60;
        std::printf("\x1b[%d%sm%c\x1b[0m\b", fg, (attr & 0x80) ? ";5" : "", c);
        scr.advanced = false;
    } else {
        std::putchar(c);
        scr.advanced = true;
    }
}

void get_cursor(int* row, int* col) {
    *row = 0;
    *col = scr.col;
}

void set_cursor(int /*row*/, int col) {
    int move = col - scr.col;
    if (scr.advanced && move >= 1) move -= 1;  // the stream already moved past the character
    if (stdout_is_tty()) {
        if (move > 0) std::printf("\x1b[%dC", move);
        if (move < 0) std::printf("\x1b[%dD", -move);
    } else {
        for (int i = 0; i < move; ++i) std::putchar(' ');
    }
    scr.advanced = false;
    scr.col = col;
}

}  // namespace plat
