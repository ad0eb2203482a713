// Reader of hvburn.cfg.
//
// The file is a stream of statements: a keyword and its fields. Keywords are separated by spaces
// and line ends only; fields are scanned in free format across any white space, line ends
// included. Whatever happens to a statement, the rest of the line where scanning stopped is
// skipped, so text after the last field of a line is a comment. Nothing is reported except the
// debug lines, which show the statements that took effect.
#include "front/config.h"

#include <strings.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "ati/asicinfo.h"
#include "hw/flags.h"
#include "platform/platform.h"

char linebuf[128];

namespace {

// hvburn.cfg decides which registers the program writes, so it is read only as a regular file
// of a bounded size, never through a link and never waiting on a FIFO; the reader gets it from
// memory. ENOENT when there is no such file, else the reason, said on standard error.
int read_config(const char* path, char* text, std::size_t cap, FILE** fp) {
    std::size_t len = 0;
    const int err = plat::read_regular_file(path, text, cap, &len);
    if (err == EFBIG)
        std::fprintf(stderr, "hvburn: %s: larger than %zu bytes, not a configuration\n", path,
                     kMaxConfigBytes);
    else if (err != 0 && err != ENOENT)
        plat::report_file_error(path, err);
    if (err != 0) return err;
    *fp = fmemopen(text, len, "r");
    return *fp != nullptr ? 0 : errno;
}

// The file's text while it is read: static storage rather than a vector, which would zero the
// whole megabyte on every run, where the kernel's zero pages cost nothing until the few KiB read
// land in them.
char config_text[kMaxConfigBytes];

}  // namespace

FILE* open_config() {
    FILE* fp = nullptr;
    if (read_config("hvburn.cfg", config_text, sizeof config_text, &fp) != ENOENT) return fp;
    char path[4096];
    if (plat::installed_file("hvburn.cfg", path, sizeof path) != 0) return nullptr;
    if (read_config(path, config_text, sizeof config_text, &fp) == 0)
        std::fprintf(stderr, "hvburn: no hvburn.cfg in the working directory; reading %s\n", path);
    return fp;
}

namespace {

// Characters pushed back by the field scanners. Kept here rather than in the stream, which
// guarantees only one character of push-back.
struct PushBack {
    FILE* fp = nullptr;
    int chars[4];
    int n = 0;
} back;

int rawch(FILE* fp) {
    if (back.fp == fp && back.n > 0) return back.chars[--back.n];
    // One thread reads the file, character by character: the stream's lock on each would cost
    // more than the reading.
    return getc_unlocked(fp);
}

void unget(int c, FILE* fp) {
    if (c == EOF) return;
    if (back.fp != fp) {
        back.fp = fp;
        back.n = 0;
    }
    if (back.n < 4) back.chars[back.n++] = c;
}

// The file is read as DOS reads text files: a carriage return before a line end is not part of
// the text.
int getch(FILE* fp) {
    int c = rawch(fp);
    if (c == '\r') {
        int n = rawch(fp);
        if (n == '\n') return '\n';
        unget(n, fp);
    }
    return c;
}

bool is_space(int c) {
    return c != EOF && std::isspace(static_cast<unsigned char>(c));
}

int skip_space(FILE* fp) {
    int c;
    do c = getch(fp);
    while (is_space(c));
    return c;
}

// A hexadecimal field: an unsigned number with an optional 0x prefix. Numbers wider than 32 bits
// do not fit any field of the file; such a field counts as not read, so its statement is dropped
// rather than acted on with a value the author did not write.
bool scan_hex(FILE* fp, DWORD* out) {
    int c = skip_space(fp);
    if (c == EOF || !std::isxdigit(c)) {
        unget(c, fp);
        return false;
    }
    std::uint64_t v = 0;
    bool wide = false;
    if (c == '0') {
        int n = getch(fp);
        if (n == 'x' || n == 'X') {
            c = getch(fp);
            if (c == EOF || !std::isxdigit(c)) {
                // "0x" with no digits reads as zero
                unget(c, fp);
                *out = 0;
                return true;
            }
        } else {
            unget(n, fp);
        }
    }
    while (c != EOF && std::isxdigit(c)) {
        int d = std::isdigit(c) ? c - '0' : std::tolower(c) - 'a' + 10;
        v = v * 16 + static_cast<unsigned>(d);
        if (v > 0xFFFFFFFFull) {
            wide = true;
            v &= 0xFFFFFFFFull;
        }
        c = getch(fp);
    }
    unget(c, fp);
    if (wide) return false;
    *out = static_cast<DWORD>(v);
    return true;
}

// A decimal field: a signed number. One wider than 32 bits counts as not read.
bool scan_dec(FILE* fp, std::int32_t* out) {
    int c = skip_space(fp);
    bool neg = false;
    if (c == '+' || c == '-') {
        neg = c == '-';
        int n = getch(fp);
        if (n == EOF || !std::isdigit(n)) {
            unget(n, fp);
            return false;
        }
        c = n;
    }
    if (c == EOF || !std::isdigit(c)) {
        unget(c, fp);
        return false;
    }
    std::int64_t v = 0;
    bool wide = false;
    while (c != EOF && std::isdigit(c)) {
        if (!wide) {
            v = v * 10 + (c - '0');
            if (v > 0x80000000ll) wide = true;
        }
        c = getch(fp);
    }
    unget(c, fp);
    if (neg) v = -v;
    if (wide || v > 0x7FFFFFFFll) return false;
    *out = static_cast<std::int32_t>(v);
    return true;
}

// A word field: a run of non-blank characters. At most 127 are kept.
bool scan_word(FILE* fp, char* buf, std::size_t cap) {
    int c = skip_space(fp);
    if (c == EOF) return false;
    std::size_t n = 0;
    while (c != EOF && !is_space(c)) {
        if (n + 1 < cap) buf[n++] = static_cast<char>(c);
        c = getch(fp);
    }
    buf[n] = '\0';
    unget(c, fp);
    return true;
}

bool scan_hexes(FILE* fp, DWORD* v, int n) {
    for (int i = 0; i < n; ++i)
        if (!scan_hex(fp, &v[i])) return false;
    return true;
}

// Copies at most n characters of src into dst and pads the rest of dst with NULs.
template <std::size_t N>
void copy_text(char (&dst)[N], const char* src, std::size_t n) {
    std::memset(dst, 0, N);
    std::size_t len = std::strlen(src);
    std::memcpy(dst, src, len < n ? len : n);
}

void copy_desc(char (&dst)[16], const char* src) {
    copy_text(dst, src, 15);
}

void statement_asic(FILE* fp, const char* keyword, const char* shown) {
    DWORD id, idmask, flreg, flmask, flval;
    char desc[128];
    if (!scan_hex(fp, &id) || !scan_hex(fp, &idmask) || !scan_word(fp, desc, sizeof desc) ||
        !scan_hex(fp, &flreg) || !scan_hex(fp, &flmask) || !scan_hex(fp, &flval))
        return;
    if (nasic >= kMaxAsic) return;
    ASICINFO* a = &asicinfo[nasic];
    std::memset(a, 0, sizeof *a);
    copy_text(a->ref, keyword, sizeof a->ref);
    a->idmask = static_cast<WORD>(idmask);
    a->id = static_cast<WORD>(id & idmask);
    copy_desc(a->desc, desc);
    a->flreg = static_cast<WORD>(flreg);
    a->flmask = flmask;
    a->flval = flval;
    dprintf("%d: %s %x %x %s %x %x %x\n", nasic, shown, a->id, a->idmask, a->desc, a->flreg,
            a->flmask, a->flval);
    ++nasic;
}

void statement_rom(FILE* fp) {
    DWORD id, size;
    std::int32_t segsize;
    char desc[128];
    if (!scan_hex(fp, &id) || !scan_word(fp, desc, sizeof desc) || !scan_hex(fp, &size) ||
        !scan_dec(fp, &segsize))
        return;
    if (nrom >= kMaxRom) return;
    ROMINFO* r = &rominfo[nrom];
    std::memset(r, 0, sizeof *r);
    r->id = static_cast<WORD>(id);
    copy_desc(r->desc, desc);
    r->size = size;
    r->segsize = static_cast<DWORD>(segsize);
    dprintf("rom %x %s %x %d\n", r->id, r->desc, r->size, static_cast<int>(r->segsize));
    ++nrom;
}

void statement_init(FILE* fp) {
    DWORD v[5];
    if (!scan_hexes(fp, v, 5) || nasic == 0) return;
    ASICINFO* a = &asicinfo[nasic - 1];
    if (a->ninit >= kMaxInit) return;
    int n = a->ninit;
    a->initreg[n] = static_cast<WORD>(v[0]);
    a->initand[n] = v[1];
    a->initor[n] = v[2];
    a->initand2[n] = v[3];
    a->initor2[n] = v[4];
    dprintf("init_reg %x %x %x %x %x\n", a->initreg[n], a->initand[n], a->initor[n], a->initand2[n],
            a->initor2[n]);
    a->ninit = static_cast<WORD>(n + 1);
}

// end_reg, wr_en and wr_dis share one shape: (reg, and, or) appended to a list of the last family.
void statement_list(FILE* fp, const char* name, WORD ASICINFO::*count, int limit,
                    WORD* (*regs)(ASICINFO*), DWORD* (*ands)(ASICINFO*), DWORD* (*ors)(ASICINFO*)) {
    DWORD v[3];
    if (!scan_hexes(fp, v, 3) || nasic == 0) return;
    ASICINFO* a = &asicinfo[nasic - 1];
    int n = a->*count;
    if (n >= limit) return;
    regs(a)[n] = static_cast<WORD>(v[0]);
    ands(a)[n] = v[1];
    ors(a)[n] = v[2];
    dprintf("%s %x %x %x\n", name, regs(a)[n], ands(a)[n], ors(a)[n]);
    a->*count = static_cast<WORD>(n + 1);
}

void statement_number(FILE* fp, WORD* target) {
    std::int32_t v;
    if (scan_dec(fp, &v)) *target = static_cast<WORD>(v);
}

}  // namespace

int nextword(FILE* fp) {
    int c;
    // Blanks, line ends and comment lines before the keyword.
    for (;;) {
        c = getch(fp);
        if (c == EOF) return -1;
        if (c == ' ' || c == '\n') continue;
        if (c == ';') {
            nextline(fp);
            continue;
        }
        break;
    }
    int n = 0;
    while (c != EOF && c != ' ' && c != '\n' && c != ';') {
        if (n < static_cast<int>(sizeof linebuf) - 1) linebuf[n++] = static_cast<char>(c);
        c = getch(fp);
    }
    linebuf[n] = '\0';
    if (c == ';') nextline(fp);
    return n;
}

void nextline(FILE* fp) {
    int c;
    do c = getch(fp);
    while (c != EOF && c != '\n');
}

void readconfig(FILE* fp) {
    back.fp = fp;
    back.n = 0;
    delaycount = 1;
    errorcount = 1;
    while (nextword(fp) >= 0) {
        if (strcasecmp(linebuf, "asic") == 0) {
            statement_asic(fp, linebuf, "asic");
        } else if (strcasecmp(linebuf, "asic_sf") == 0) {
            statement_asic(fp, linebuf, "asic_sf");
        } else if (strcasecmp(linebuf, "rom") == 0) {
            statement_rom(fp);
        } else if (strcasecmp(linebuf, "init_reg") == 0) {
            statement_init(fp);
        } else if (strcasecmp(linebuf, "end_reg") == 0) {
            statement_list(
                fp, "end_reg", &ASICINFO::nend, kMaxEnd, [](ASICINFO* a) { return a->endreg; },
                [](ASICINFO* a) { return a->endand; }, [](ASICINFO* a) { return a->endor; });
        } else if (strcasecmp(linebuf, "wr_en") == 0) {
            statement_list(
                fp, "wr_en", &ASICINFO::nenable, kMaxEnable, [](ASICINFO* a) { return a->enreg; },
                [](ASICINFO* a) { return a->enand; }, [](ASICINFO* a) { return a->enor; });
        } else if (strcasecmp(linebuf, "wr_dis") == 0) {
            statement_list(
                fp, "wr_dis", &ASICINFO::ndisable, kMaxDisable,
                [](ASICINFO* a) { return a->disreg; }, [](ASICINFO* a) { return a->disand; },
                [](ASICINFO* a) { return a->disor; });
        } else if (strcasecmp(linebuf, "repeat") == 0) {
            statement_number(fp, &errorcount);
        } else if (strcasecmp(linebuf, "delay") == 0) {
            statement_number(fp, &delaycount);
        }
        nextline(fp);
    }
    if (errorcount == 0) errorcount = 1;
}
