// The parallel flash engine.
//
// Every command cycle goes through the wiring tables: the part sees JEDEC addresses and command
// bytes on its own lines whatever the board does to them. Image bytes are stored untranslated,
// so the part holds the image exactly as the controller reads it back through the same board.
#include "ati/rom.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ati/asicinfo.h"
#include "ati/aticmd.h"
#include "ati/aticmd_sf.h"
#include "hw/backup.h"
#include "hw/flash_opcodes.h"
#include "hw/release.h"
#include "hw/timing.h"

BYTE WrData[256];
BYTE RdData[256];
WORD LoAddr[256];
WORD HiAddr[256];

namespace {

constexpr DWORD kEraseTicks = 910;    // 10 s for a chip erase to finish
constexpr DWORD kSectorTicks = 91;    // 1 s for a sector write
constexpr DWORD kInvertTicks = 45;    // about 0.5 s for a byte of the inverted programmer
constexpr WORD kSlowPart = 0xA137;    // AMIC A290011: waited for, never polled
constexpr DWORD kHdcpStart = 0xFC00;  // top 1 KB of the first 64 KB on the HDCP controllers
constexpr DWORD kHdcpEnd = 0x10000;
constexpr DWORD kRestorePage = 128;  // the page of the page-write parts

DWORD elapsed(DWORD since) {
    return static_cast<DWORD>(plat::clock_ticks()) - since;
}

DWORD ticks() {
    return static_cast<DWORD>(plat::clock_ticks());
}

// Window offset of part address a; bits 16 and up pass unchanged.
DWORD offset_of(DWORD a) {
    return (a & ~0xFFFFu) | ((LoAddr[a & 0xFF] | HiAddr[(a >> 8) & 0xFF]) & 0xFFFFu);
}

void cycle(plat::Window rom, DWORD a, BYTE v) {
    plat::write8(rom, offset_of(a & 0xFFFF), WrData[v]);
}

// A command: the two unlock cycles, then the command byte at the command cell.
void command(plat::Window rom, BYTE op) {
    cycle(rom, jedec::kCommandCell, jedec::kUnlock1);
    cycle(rom, jedec::kUnlockCell, jedec::kUnlock2);
    cycle(rom, jedec::kCommandCell, op);
}

// Through the inverted wiring every command address and command byte goes out complemented.
constexpr DWORD flipped(DWORD a) {
    return ~a & 0xFFFF;
}

void command_inverted(plat::Window rom, BYTE op) {
    cycle(rom, flipped(jedec::kCommandCell), static_cast<BYTE>(~jedec::kUnlock1));
    cycle(rom, flipped(jedec::kUnlockCell), static_cast<BYTE>(~jedec::kUnlock2));
    cycle(rom, flipped(jedec::kCommandCell), static_cast<BYTE>(~op));
}

BYTE part_read(plat::Window rom, DWORD a) {
    return RdData[plat::read8(rom, offset_of(a & 0xFFFF))];
}

const ROMINFO* find_rom(WORD id) {
    for (WORD i = 0; i < nrom; ++i)
        if (rominfo[i].id == id) return &rominfo[i];
    return nullptr;
}

bool hdcp_board() {
    return chip_type == 0x5157 || chip_type == 0x4C57;
}

// The HDCP area that a byte programmer's chip erase would wipe while the caller writes only
// below it: its content, read before the erase, to be programmed back after.
struct KeptArea {
    DWORD from = 0;
    DWORD to = 0;
    BYTE bytes[kHdcpEnd - kHdcpStart];
};

void keep_hdcp(plat::Window rom, DWORD len, KeptArea* k) {
    k->from = k->to = 0;
    if (!hdcp_board() || len >= kHdcpEnd) return;
    k->from = len > kHdcpStart ? len : kHdcpStart;
    k->to = kHdcpEnd;
    // The command journalled the area before it let the programmer erase; what it settled on
    // may be an interrupted run's copy of an area that run left erased.
    if (const BYTE* held = held_hdcp(k->to - k->from); held != nullptr && k->from == kHdcpStart) {
        std::memcpy(k->bytes, held, k->to - k->from);
        return;
    }
    plat::read_bytes(rom, k->from, k->bytes + (k->from - kHdcpStart), k->to - k->from);
}

// One byte through the plain byte-program command; false when it never read back.
bool program_byte(plat::Window rom, DWORD i, BYTE v) {
    if (plat::read8(rom, i) == v) return true;
    command(rom, jedec::kByteProgram);
    plat::write8(rom, i, v);
    wait15microsec(3);
    for (int n = 0; plat::read8(rom, i) != v; ++n) {
        if (n == 1000) return false;
        wait15microsec(1);
    }
    return true;
}

bool past_limit(std::uint32_t now, std::uint32_t since, std::uint32_t limit) {
    return now - since > limit;
}

bool program_byte_invert(plat::Window rom, DWORD i, BYTE v) {
    if (plat::read8(rom, i) == v) return true;
    command_inverted(rom, jedec::kByteProgram);
    plat::write8(rom, i, static_cast<BYTE>(~v));
    // Read back until the byte is there, for at most kInvertTicks.
    plat::ReadbackPoll p;
    p.w = rom;
    p.off = i;
    p.want = v;
    p.start = ticks();
    p.limit = kInvertTicks;
    p.expired = past_limit;
    return plat::poll_readback(p);
}

DWORD ByteProgram(plat::Window rom, const BYTE* data, DWORD len, WORD id, DWORD startaddr) {
    KeptArea kept;
    keep_hdcp(rom, startaddr + len, &kept);
    if (id == kSlowPart)
        for (int i = 0; i < 3; ++i) wait15microsec(66666);
    command(rom, jedec::kEraseSetup);
    if (id != kSlowPart) delay(50);
    command(rom, jedec::kChipErase);
    if (id == kSlowPart) {
        std::printf("Please wait ");
        for (int i = 0; i < 10; ++i) {
            std::printf(".");
            std::fflush(stdout);
            for (int j = 0; j < 5; ++j) wait15microsec(13333);
        }
        std::printf("\n");
    } else {
        delay(500);
        DWORD t = ticks();
        while (RomID(rom) != id) {
            if (elapsed(t) > kEraseTicks) return kRomEraseTimeout;
            delay(50);
        }
    }
    // The kept area goes back first: until it is on the part it exists only in this buffer, and
    // a power cut would lose it for good, whereas the image can always be written again.
    for (DWORD i = kept.from; i < kept.to; ++i)
        if (!program_byte(rom, i, kept.bytes[i - kHdcpStart])) return i | kRomByteTimeout;
    // No command passes a start other than 0; one that does programs the window from there.
    for (DWORD i = 0; i < len; ++i)
        if (!program_byte(rom, startaddr + i, data[i])) return (startaddr + i) | kRomByteTimeout;
    return len;
}

DWORD ByteProgram_invert(plat::Window rom, const BYTE* data, DWORD len, WORD id) {
    KeptArea kept;
    keep_hdcp(rom, len, &kept);
    command_inverted(rom, jedec::kEraseSetup);
    delay(50);
    command_inverted(rom, jedec::kChipErase);
    delay(500);
    DWORD t = ticks();
    while (RomID_invert(rom) != id) {
        if (elapsed(t) > kEraseTicks) return kRomEraseTimeout;
        delay(50);
    }
    for (DWORD i = 0; i < len; ++i)
        if (!program_byte_invert(rom, i, data[i])) return i | kRomByteTimeout;
    for (DWORD i = kept.from; i < kept.to; ++i)
        if (!program_byte_invert(rom, i, kept.bytes[i - kHdcpStart])) return i | kRomByteTimeout;
    return len;
}

void pause() {
    for (WORD i = 0; i < delaycount; ++i) (void)plat::clock_ticks();
}

// The byte the sector programmer puts at window offset w: the image's, or for a remapped
// sector that reaches past the image, what the window holds there now.
BYTE sector_byte(plat::Window rom, const BYTE* data, DWORD len, DWORD w) {
    return w < len ? data[w] : plat::read8(rom, w);
}

DWORD SegProgram(plat::Window rom, const BYTE* data, DWORD len, DWORD romsize, DWORD sectorsize) {
    std::printf("THIS IS SEGMENT PROGRAM");
    std::fflush(stdout);
    WORD left = errorcount;
    DWORD total = 0;
    static BYTE expect[256];
    static DWORD at[sizeof expect];
    if (sectorsize == 0 || sectorsize > sizeof expect) return total | kRomSegTimeout;
    for (DWORD s = 0; s < romsize; s += sectorsize) {
        if (offset_of(s) >= len) continue;
        for (DWORD p = 0; p < sectorsize; ++p) {
            at[p] = offset_of(s + p);
            expect[p] = sector_byte(rom, data, len, at[p]);
        }
        for (;;) {
            command(rom, jedec::kByteProgram);
            pause();
            for (DWORD p = 0; p < sectorsize; ++p) {
                plat::write8(rom, at[p], expect[p]);
                pause();
            }
            DWORD t = ticks();
            bool done = false;
            while (!done) {
                if (elapsed(t) > kSectorTicks) break;
                if (plat::count_differ(rom, at, expect, sectorsize) == 0) {
                    done = true;
                } else {
                    delay(1);
                }
            }
            if (done) break;
            if (left <= 1) return total | kRomSegTimeout;
            --left;
        }
        total += sectorsize;
    }
    return total;
}

// A part that takes plain stores as data (an unprotected EEPROM, or a board whose wiring turns
// the command cycles into stores elsewhere) keeps what the identification stored at its command
// addresses. Those cells, read before the identification, are put back when they changed; a sound
// part sees no store beyond the identification's own.
constexpr int kCommandCells = 2;
constexpr DWORD kSettleMs = 10;  // longer than an EEPROM byte write or a serial page program

struct CommandCells {
    DWORD at[kCommandCells];
    BYTE was[kCommandCells];
};

void note_command_cells(plat::Window rom, bool inverted, CommandCells* c) {
    const DWORD a[kCommandCells] = {inverted ? flipped(jedec::kCommandCell) : jedec::kCommandCell,
                                    inverted ? flipped(jedec::kUnlockCell) : jedec::kUnlockCell};
    for (int i = 0; i < kCommandCells; ++i) {
        c->at[i] = offset_of(a[i]);
        c->was[i] = plat::read8(rom, c->at[i]);
    }
}

// A parallel part still writing answers with toggling status bits: two reads that agree say it
// is done (or never started).
BYTE settled_read(plat::Window rom, DWORD at) {
    BYTE v = plat::read8(rom, at);
    for (int n = 0; n < 100; ++n) {
        const BYTE again = plat::read8(rom, at);
        if (again == v) break;
        v = again;
        delay(1);
    }
    return v;
}

enum class PutBack { kDone, kNeedsErase, kFailed };

// Puts the cells back by plain stores. A part that took the stores may still be writing them when
// it is read; so when `settle` is set (nothing answered the identification: the part is not what
// the strap says, or the stores went elsewhere), and after every store put back, the part is given
// the time of a write first and read until it holds still. A board that complements what it
// stores (the inverted wiring) is given the complement. kNeedsErase: a cell lost bits that a store
// cannot give back, as flash that only programs does.
PutBack put_back_command_cells(plat::Window rom, const CommandCells& c, bool inverted,
                               bool settle) {
    if (settle) delay(kSettleMs);
    PutBack result = PutBack::kDone;
    for (int i = 0; i < kCommandCells; ++i) {
        const DWORD at = c.at[i];
        const BYTE was = c.was[i];
        const BYTE now = settle ? settled_read(rom, at) : plat::read8(rom, at);
        if (now == was) continue;
        const BYTE store = inverted ? static_cast<BYTE>(~was) : was;
        plat::write8(rom, at, store);
        delay(kSettleMs);
        BYTE got = settled_read(rom, at);
        if (got == static_cast<BYTE>(~was)) {
            // The board complements what it stores, though the commands took it for another.
            plat::write8(rom, at, static_cast<BYTE>(~store));
            delay(kSettleMs);
            got = settled_read(rom, at);
        }
        if (got == was) continue;
        if (got == now && (now & ~was) == 0)
            result = PutBack::kNeedsErase;
        else if (result == PutBack::kDone)
            result = PutBack::kFailed;
    }
    return result;
}

}  // namespace

void RomRemap(DWORD remap) {
    static const BYTE drem[8] = {0x01, 0x02, 0x04, 0x10, 0x20, 0x40, 0x80, 0x08};
    static const WORD arem[16] = {0x0002, 0x0004, 0x0008, 0x0010, 0x0020, 0x0040, 0x0080, 0x1000,
                                  0x4000, 0x2000, 0x0001, 0x0100, 0x8000, 0x0400, 0x0800, 0x0200};
    for (DWORD i = 0; i < 256; ++i) {
        if (remap == 0) {
            WrData[i] = RdData[i] = static_cast<BYTE>(i);
            LoAddr[i] = static_cast<WORD>(i);
            HiAddr[i] = static_cast<WORD>(i << 8);
            continue;
        }
        BYTE wr = 0, rd = 0;
        WORD lo = 0, hi = 0;
        for (int k = 0; k < 8; ++k) {
            if (drem[k] & i) wr |= static_cast<BYTE>(1u << k);
            if (i & (1u << k)) rd |= drem[k];
        }
        for (int k = 0; k < 16; ++k) {
            if (arem[k] & i) lo |= static_cast<WORD>(1u << k);
            if (arem[k] & (i << 8)) hi |= static_cast<WORD>(1u << k);
        }
        WrData[i] = wr;
        RdData[i] = rd;
        LoAddr[i] = lo;
        HiAddr[i] = hi;
    }
}

WORD RomID(plat::Window rom) {
    command(rom, jedec::kIdEntry);
    wait15microsec(1);
    BYTE lo = part_read(rom, 0x0000);
    BYTE hi = part_read(rom, 0x0001);
    command(rom, jedec::kIdExit);
    wait15microsec(1);
    return static_cast<WORD>(hi * 256 + lo);
}

WORD RomID_invert(plat::Window rom) {
    command_inverted(rom, jedec::kIdEntry);
    delay(10);
    BYTE lo = part_read(rom, 0xFFFF);
    BYTE hi = part_read(rom, 0xFFFE);
    command_inverted(rom, jedec::kIdExit);
    delay(10);
    return static_cast<WORD>(hi * 256 + lo);
}

WORD RomIdentify(plat::Window reg, plat::Window rom, bool inverted) {
    CommandCells cells;
    note_command_cells(rom, inverted, &cells);
    const WORD id = inverted ? RomID_invert(rom) : RomID(rom);
    // Cells that plain stores cannot set again belong to a serial part behind a parallel strap,
    // whose controller made each store a page program: only its own erase and writer mend them.
    if (put_back_command_cells(rom, cells, inverted, RomSize(id) == 0) == PutBack::kNeedsErase)
        SFPutBack(reg, rom, cells.at, cells.was, kCommandCells);
    return id;
}

const char* RomType(WORD id) {
    const ROMINFO* r = find_rom(id);
    return r != nullptr ? r->desc : nullptr;
}

DWORD RomSize(WORD id) {
    const ROMINFO* r = find_rom(id);
    return r != nullptr ? r->size : 0;
}

DWORD RomCompare(plat::Window rom, const BYTE* data, DWORD len) {
    return plat::count_same(rom, 0, data, len);
}

DWORD RomSum(plat::Window rom, DWORD n) {
    BYTE chunk[4096];
    DWORD sum = 0;
    for (DWORD i = 0; i < n;) {
        const DWORD k = n - i < sizeof chunk ? n - i : static_cast<DWORD>(sizeof chunk);
        plat::read_bytes(rom, i, chunk, k);
        for (DWORD j = 0; j < k; ++j) sum += chunk[j];
        i += k;
    }
    return sum;
}

DWORD RomProgram(plat::Window rom, const BYTE* data, DWORD len, WORD id, int mac, DWORD start) {
    const ROMINFO* r = find_rom(id);
    if (r == nullptr) return 0;
    if (r->segsize != 0) return SegProgram(rom, data, len, r->size, r->segsize);
    if (mac == 2) return ByteProgram_invert(rom, data, len, id);
    return ByteProgram(rom, data, len, id, start);
}

DWORD RomChecklock(plat::Window rom, DWORD len) {
    auto* copy = static_cast<BYTE*>(std::malloc(len > 0 ? len : 1));
    // Without a copy nothing could be put back: probe nothing and claim no lock.
    if (copy == nullptr) return 0;
    plat::read_bytes(rom, 0, copy, len);
    delay(250);
    // From the first store until the content is back.
    WriteSection section;
    plat::store_complements(rom, copy, len, 3);
    delay(250);
    DWORD same = RomCompare(rom, copy, len);
    if (same == len) {
        delay(100);
        same = RomCompare(rom, copy, len);
    }
    if (same != len) {
        // The part took the probe's stores: put its content back. Each page of the part is
        // stored whole and in the part's own address order, so a page-write part that erases
        // the bytes it is not given loses nothing; then the page is left to finish.
        for (DWORD page = 0; page < kHdcpEnd; page += kRestorePage) {
            bool touched = false;
            for (DWORD p = 0; p < kRestorePage; ++p) {
                DWORD w = offset_of(page + p);
                if (w < len && plat::read8(rom, w) != copy[w]) touched = true;
            }
            if (!touched) continue;
            BYTE want[kRestorePage];
            for (DWORD p = 0; p < kRestorePage; ++p) {
                DWORD w = offset_of(page + p);
                want[p] = w < len ? copy[w] : plat::read8(rom, w);
            }
            for (DWORD p = 0; p < kRestorePage; ++p)
                plat::write8(rom, offset_of(page + p), want[p]);
            for (int n = 0; n < 50; ++n) {
                delay(1);
                DWORD p = 0;
                while (p < kRestorePage && plat::read8(rom, offset_of(page + p)) == want[p]) ++p;
                if (p == kRestorePage) break;
            }
        }
    }
    std::free(copy);
    return same == len ? 1 : 0;
}

DWORD RomFileCheck(const BYTE* data, DWORD size) {
    if (size < 1 || data[0] != 0x55) return 1;
    if (size < 2 || data[1] != 0xAA) return 2;
    DWORD length = (size < 3 ? 0 : data[2]) * 512u;
    if (length == 0) return 3;
    // An image claiming more than the buffer holds cannot sum to a valid image.
    if (length > size) return 4;
    BYTE sum = 0;
    for (DWORD i = 0; i < length; ++i) sum = static_cast<BYTE>(sum + data[i]);
    return sum != 0 ? 4 : 0;
}

DWORD RomFileCheck(plat::Window rom) {
    if (plat::read8(rom, 0) != 0x55) return 1;
    if (plat::read8(rom, 1) != 0xAA) return 2;
    DWORD length = plat::read8(rom, 2) * 512u;
    if (length == 0) return 3;
    if (length > rom.size) return 4;
    return static_cast<BYTE>(RomSum(rom, length)) != 0 ? 4 : 0;
}
