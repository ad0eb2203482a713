// The serial-flash engine of ATI boards: the per-vendor drivers that erase, program and
// write-disable an SPI part through the controller's serial-ROM interface (SEPROM_CNTL1 selects
// the instruction, SEPROM_CNTL2 bits 16-23 may replace its opcode, window stores start it), the
// identification of the part from its replies, the program path and the lock check.
#include "ati/aticmd_sf.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "ati/asicinfo.h"
#include "ati/aticmd.h"
#include "hw/backup.h"
#include "hw/flags.h"
#include "hw/flash_opcodes.h"
#include "hw/release.h"
#include "hw/timing.h"
#include "image/image.h"

namespace {

constexpr DWORD kSfBufSize = 0x20000;
constexpr DWORD kHdcpArea = 0x400;  // top 1 KiB of the part on the HDCP controllers

// Where the erasing writers begin after the erase, going round to it: the start of a kept HDCP
// area, which until it is back on the part exists only in the buffer (a power cut would lose it
// for good, whereas the image can always be written again); 0 otherwise.
DWORD write_from = 0;

constexpr DWORD kModeRead = 0x09000000;
constexpr DWORD kInsEnable = 0x09000001;
constexpr DWORD kInsDisable = 0x09000002;
constexpr DWORD kInsWrsr = 0x09000008;
constexpr DWORD kInsStatus = 0x09000010;
constexpr DWORD kPage256 = 0x09FF0200;
constexpr DWORD kPage128 = 0x097F0200;
constexpr DWORD kBusy = 0x1100;

constexpr DWORD k1s = 91;
constexpr DWORD k2s = 182;
constexpr DWORD k10s = 910;
constexpr long k600s = 54600;

char werr[80];  // "write error at %d", valid until the next writer call

DWORD cntl1(plat::Window reg) {
    return plat::read32(reg, kRegSepromCntl1);
}
void set1(plat::Window reg, DWORD v) {
    plat::write32(reg, kRegSepromCntl1, v);
}
void set2(plat::Window reg, DWORD v) {
    plat::write32(reg, kRegSepromCntl2, v);
}
void op2(plat::Window reg, DWORD saved, BYTE op) {
    set2(reg, (saved & 0xFFFF) | static_cast<DWORD>(op) << 16);
}

// More than `limit` ticks from `start` to `now`: an unsigned difference for the short limits, a
// signed one for the long.
bool expired_at(DWORD now, DWORD start, DWORD limit) {
    if (limit >= static_cast<DWORD>(k600s))
        return static_cast<long>(now) - static_cast<long>(start) > k600s;
    return now - start > limit;
}
// The same by one tick-count read.
bool expired(DWORD start, DWORD limit) {
    return expired_at(plat::clock_ticks(), start, limit);
}

// Controller idle.
bool idle_within(plat::Window reg, DWORD limit) {
    const DWORD start = plat::clock_ticks();
    while (cntl1(reg) & kBusy)
        if (expired(start, limit)) return false;
    return true;
}

// Starts the selected instruction with the store to window byte 0 and waits up to 2 s for the
// controller; a time-out puts SEPROM_CNTL2 back and gives `timeout`.
const char* start_instruction(plat::Window reg, plat::Window rom, DWORD saved,
                              const char* timeout) {
    plat::write8(rom, 0, 0);
    if (idle_within(reg, k2s)) return nullptr;
    set2(reg, saved);
    return timeout;
}

// Part idle: status reads (re-armed before each further read) until the busy bit clears.
bool part_idle_within(plat::Window reg, plat::Window rom, BYTE busy, DWORD limit) {
    plat::StatusPoll p;
    p.reg = reg;
    p.rearm_off = kRegSepromCntl1;
    p.rearm = kInsStatus;
    p.status = rom;
    p.status_off = 0;
    p.busy = busy;
    p.start = plat::clock_ticks();
    p.limit = limit;
    p.expired = expired_at;
    return plat::poll_status(p);
}

// The status instruction, then status reads until the part is idle; a time-out puts
// SEPROM_CNTL2 back and gives `timeout`.
const char* wait_part_idle(plat::Window reg, plat::Window rom, DWORD saved, DWORD limit,
                           const char* timeout) {
    set1(reg, kInsStatus);
    op2(reg, saved, spi::kReadStatus);
    if (part_idle_within(reg, rom, spi::kBusy, limit)) return nullptr;
    set2(reg, saved);
    return timeout;
}

// The SST writer's instruction opcodes: placed and read back before the store that starts the
// instruction.
void op2_read_back(plat::Window reg, DWORD saved, BYTE op) {
    op2(reg, saved, op);
    (void)plat::read32(reg, kRegSepromCntl2);
}

BYTE status05(plat::Window reg, plat::Window rom, DWORD saved) {
    set1(reg, kInsStatus);
    op2(reg, saved, spi::kReadStatus);
    return plat::read8(rom, 0);
}

const char* write_error(DWORD at) {
    std::snprintf(werr, sizeof werr, "write error at %d", static_cast<int>(at));
    return werr;
}

// First differing byte of a unit, or -1.
long first_diff(plat::Window rom, const BYTE* data, DWORD i, DWORD n, DWORD len) {
    const DWORD m = i < len ? (n < len - i ? n : len - i) : 0;
    const DWORD same = plat::count_same(rom, i, data + i, m);
    return same < m ? static_cast<long>(i + same) : -1;
}

// The first len bytes all read FFh; the reads end at the first that does not.
bool all_erased(plat::Window rom, DWORD len) {
    BYTE erased[4096];
    std::memset(erased, 0xFF, sizeof erased);
    for (DWORD i = 0; i < len;) {
        const DWORD k = len - i < sizeof erased ? len - i : static_cast<DWORD>(sizeof erased);
        if (plat::count_same(rom, i, erased, k) != k) return false;
        i += k;
    }
    return true;
}

struct PageFlavour {
    BYTE erase_op;
    const char* erase_idle_msg;
    bool settle;  // PMC: about 0.1 s after the erase before the erase check
};

// Atmel, ST and PMC: one bulk erase, then 128-byte pages with a write enable where needed.
const char* write_paged(plat::Window reg, plat::Window rom, const BYTE* data, DWORD len,
                        const PageFlavour& f) {
    const DWORD saved = plat::read32(reg, kRegSepromCntl2);
    int errors = 0;
    set1(reg, kInsEnable);
    op2(reg, saved, spi::kWriteEnable);
    if (const char* e =
            start_instruction(reg, rom, saved, "timeout 1: poll idle after write enable"))
        return e;
    if (const char* e =
            wait_part_idle(reg, rom, saved, k2s, "timeout 1: poll rom idle after write enable"))
        return e;
    set1(reg, kInsEnable);
    op2(reg, saved, f.erase_op);
    delay(10);
    if (const char* e = start_instruction(reg, rom, saved, "timeout: poll idle after bulk erase"))
        return e;
    if (const char* e =
            wait_part_idle(reg, rom, saved, static_cast<DWORD>(k600s), f.erase_idle_msg))
        return e;
    set2(reg, saved);
    set1(reg, kModeRead);
    if (f.settle) wait15microsec(6667);
    if (!all_erased(rom, len)) return "data not erased";

    for (DWORD done = 0; done < len;) {
        const DWORD i = (write_from + done) % len;
        if ((status05(reg, rom, saved) & spi::kWriteEnabled) == 0) {
            set2(reg, saved);
            set1(reg, kInsEnable);
            op2(reg, saved, spi::kWriteEnable);
            delay(1);
            if (const char* e =
                    start_instruction(reg, rom, saved, "timeout 2: poll idle after write enable"))
                return e;
            const BYTE s = status05(reg, rom, saved);
            set2(reg, saved);
            if ((s & spi::kWriteEnabled) == 0) return "cannot set write enable";
        } else {
            set2(reg, saved);
        }
        set1(reg, kPage128);
        for (DWORD j = 0; j < 128; ++j) plat::write8(rom, i + j, i + j < len ? data[i + j] : 0xFF);
        if (!idle_within(reg, static_cast<DWORD>(k600s)))
            return "timeout : poll asic idle after rom write";
        if (const char* e = wait_part_idle(reg, rom, saved, static_cast<DWORD>(k600s),
                                           "timeout : poll rom idle after rom write"))
            return e;
        set2(reg, saved);
        set1(reg, kModeRead);
        const long d = first_diff(rom, data, i, 128, len);
        if (d >= 0) {
            if (++errors > 10) return write_error(static_cast<DWORD>(d));
            continue;  // the same page again
        }
        done += 128;
    }
    delay(10);
    return nullptr;
}

// The built-in write disable, confirmed by the status bit `wel` within 1 s overall.
const char* disable_loop(plat::Window reg, plat::Window rom, bool override_ops, BYTE wel) {
    const DWORD saved = plat::read32(reg, kRegSepromCntl2);
    const DWORD start = plat::clock_ticks();
    for (;;) {
        set1(reg, kInsDisable);
        if (override_ops) op2(reg, saved, spi::kWriteDisable);
        plat::write8(rom, 0, 0);
        if (!idle_within(reg, k1s)) {
            if (override_ops) set2(reg, saved);
            return "timeout : not idle after write disable";
        }
        BYTE s;
        if (override_ops) {
            set2(reg, saved);
            s = status05(reg, rom, saved);
            set2(reg, saved);
        } else {
            set1(reg, kInsStatus);
            s = plat::read8(rom, 0);
        }
        if ((s & wel) == 0) break;
        if (plat::clock_ticks() - start > k1s) return "READ_STATUS 2 not responding";
    }
    if (override_ops) set2(reg, saved);
    set1(reg, kModeRead);
    return nullptr;
}

}  // namespace

// ---- writers ----------------------------------------------------------------------------------

char* SFWriteATMEL(plat::Window reg, plat::Window rom, const BYTE* data, DWORD len) {
    return const_cast<char*>(
        write_paged(reg, rom, data, len,
                    {spi::kChipEraseAtmel, "timeout: poll rom idle after bulk erase", false}));
}

char* SFWriteST(plat::Window reg, plat::Window rom, const BYTE* data, DWORD len) {
    return const_cast<char*>(write_paged(
        reg, rom, data, len, {spi::kChipErase, "timeout : poll rom idle after bulk erase", false}));
}

char* SFWritePMC(plat::Window reg, plat::Window rom, const BYTE* data, DWORD len) {
    return const_cast<char*>(write_paged(
        reg, rom, data, len, {spi::kChipErase, "timeout : poll rom idle after bulk erase", true}));
}

namespace {
const char* write_sst(plat::Window reg, plat::Window rom, const BYTE* data, DWORD len) {
    const DWORD saved = plat::read32(reg, kRegSepromCntl2);
    int errors = 0;
    if (status05(reg, rom, saved) & spi::kBlockProtect) {
        plat::write8(rom, 0, 0);
        set1(reg, kInsEnable);
        op2_read_back(reg, saved, spi::kEnableWriteStatus);
        if (const char* e = start_instruction(reg, rom, saved, "timeout: poll idle after EWSR"))
            return e;
        set1(reg, kInsWrsr);
        op2_read_back(reg, saved, spi::kWriteStatus);
        if (const char* e = start_instruction(reg, rom, saved, "timeout: poll idle after WRSR"))
            return e;
        if (status05(reg, rom, saved) & spi::kBlockProtect) {
            set2(reg, saved);
            return "error: cannot disable block protection";
        }
    }
    plat::write8(rom, 0, 0);
    set1(reg, kInsEnable);
    op2_read_back(reg, saved, spi::kWriteEnable);
    if (const char* e =
            start_instruction(reg, rom, saved, "timeout 1: poll idle after write enable"))
        return e;
    if (const char* e =
            wait_part_idle(reg, rom, saved, k2s, "timeout 1: poll rom idle after write enable"))
        return e;
    plat::write8(rom, 0, 0);
    set1(reg, kInsEnable);
    op2_read_back(reg, saved, spi::kChipEraseSst);
    if (const char* e = start_instruction(reg, rom, saved, "timeout: poll idle after bulk erase"))
        return e;
    if (const char* e =
            wait_part_idle(reg, rom, saved, k10s, "timeout: poll rom idle after bulk erase"))
        return e;
    set2(reg, saved);
    set1(reg, kModeRead);
    (void)cntl1(reg);
    if (!all_erased(rom, len)) return "data not erased";

    for (DWORD done = 0; done < len;) {
        const DWORD i = (write_from + done) % len;
        plat::write8(rom, 0, 0);
        set1(reg, kInsEnable);
        op2_read_back(reg, saved, spi::kWriteEnable);
        plat::write8(rom, 0, 0);
        if (!idle_within(reg, static_cast<DWORD>(k600s))) {
            set2(reg, saved);
            return "timeout 2: poll idle after write enable";
        }
        if ((status05(reg, rom, saved) & spi::kWriteEnabled) == 0) {
            set2(reg, saved);
            return "cannot set write enable";
        }
        set1(reg, kModeRead);
        (void)cntl1(reg);
        plat::write8(rom, i, data[i]);
        // CNTL2 still holds the status opcode here; the controller's byte store ignores it.
        if (!idle_within(reg, static_cast<DWORD>(k600s)))
            return "timeout : poll asic idle after rom write";
        set1(reg, kInsStatus);
        if (!part_idle_within(reg, rom, spi::kBusy, static_cast<DWORD>(k600s))) {
            set2(reg, saved);
            return "timeout : poll rom idle after rom write";
        }
        set2(reg, saved);
        set1(reg, kModeRead);
        if (plat::read8(rom, i) != data[i]) {
            if (++errors > 10) return write_error(i);
            continue;
        }
        ++done;
    }
    delay(10);
    return nullptr;
}
}  // namespace

char* SFWriteSST(plat::Window reg, plat::Window rom, const BYTE* data, DWORD len) {
    return const_cast<char*>(write_sst(reg, rom, data, len));
}

char* SFWriteISSI(plat::Window reg, plat::Window rom, const BYTE* data, DWORD len) {
    int errors = 0;
    set1(reg, kInsStatus);
    if ((plat::read8(rom, 0) & spi::kLatchWriteEnabled) == 0) {
        set1(reg, kInsEnable);
        plat::write8(rom, 0, 0);
        if (!idle_within(reg, k2s))
            return const_cast<char*>("timeout : not idle after write enable");
        set1(reg, kInsStatus);
        if ((plat::read8(rom, 0) & spi::kLatchWriteEnabled) == 0)
            return const_cast<char*>("cannot set write enable");
    }
    for (DWORD i = 0; i < len;) {
        set1(reg, kPage256);
        for (DWORD j = 0; j < 256; ++j) plat::write8(rom, i + j, i + j < len ? data[i + j] : 0xFF);
        if (!idle_within(reg, k2s))
            return const_cast<char*>("timeout : asic not idle after rom write");
        set1(reg, kInsStatus);
        if (!part_idle_within(reg, rom, spi::kLatchBusy, k2s))
            return const_cast<char*>("timeout : rom not idle after rom write");
        set1(reg, kModeRead);
        const long d = first_diff(rom, data, i, 256, len);
        if (d >= 0) {
            if (++errors > 10) return const_cast<char*>(write_error(static_cast<DWORD>(d)));
            continue;
        }
        i += 256;
    }
    delay(10);
    return nullptr;
}

char* SFWriteDisableATMEL(plat::Window reg, plat::Window rom) {
    return const_cast<char*>(disable_loop(reg, rom, true, spi::kWriteEnabled));
}
char* SFWriteDisableST(plat::Window reg, plat::Window rom) {
    return const_cast<char*>(disable_loop(reg, rom, true, spi::kWriteEnabled));
}
char* SFWriteDisableSST(plat::Window reg, plat::Window rom) {
    return const_cast<char*>(disable_loop(reg, rom, false, spi::kLatchWriteEnabled));
}
char* SFWriteDisableISSI(plat::Window reg, plat::Window rom) {
    return const_cast<char*>(disable_loop(reg, rom, false, spi::kLatchWriteEnabled));
}

void SFReadEnable(plat::Window reg) {
    set1(reg, kModeRead);
}

// ---- the straps and the replies that refine them ----------------------------------------------

namespace {

constexpr DWORD k64K = 0x10000;
constexpr DWORD k128K = 0x20000;

// One row per strap value. The lock probes store with page programs and no write enable: the
// Atmel probe reads status through the opcode override, the other through the built-in one.
constexpr RomStrap SRomType[] = {
    {"No ROM", StrapKind::kNoRom, 0, nullptr, nullptr, nullptr, nullptr},
    {"No ROM", StrapKind::kNoRom, 0, nullptr, nullptr, nullptr, nullptr},
    {"No ROM", StrapKind::kNoRom, 0, nullptr, nullptr, nullptr, nullptr},
    {"No ROM", StrapKind::kNoRom, 0, nullptr, nullptr, nullptr, nullptr},
    {"Parallel", StrapKind::kParallel, 0, nullptr, nullptr, nullptr, nullptr},
    {"ATMEL", StrapKind::kSerial, k128K, SFWriteATMEL, SFWriteDisableATMEL, SFCheckLockATMEL,
     SFWriteDisableATMEL},
    {"ST M25P05", StrapKind::kSerial, k64K, SFWriteST, SFWriteDisableST, SFCheckLockATMEL,
     SFWriteDisableATMEL},
    {"SST 25VF512", StrapKind::kSerial, k64K, SFWriteSST, SFWriteDisableSST, SFCheckLockISSI,
     SFWriteDisableISSI},
    {"Parallel", StrapKind::kParallel, 0, SFWriteISSI, SFWriteDisableISSI, SFCheckLockISSI,
     SFWriteDisableISSI},
    {"AT25F512", StrapKind::kSerial, k64K, SFWriteATMEL, SFWriteDisableATMEL, SFCheckLockATMEL,
     SFWriteDisableATMEL},
    {"Pm25LV512", StrapKind::kSerial, k64K, SFWritePMC, SFWriteDisableST, SFCheckLockISSI,
     SFWriteDisableISSI},
    // Identified as 12 before anything is written (the lock check probes it as the strap says).
    {"ST M25P05", StrapKind::kSerial, k64K, SFWriteST, SFWriteDisableST, SFCheckLockATMEL,
     SFWriteDisableATMEL},
    {"ST M25P05", StrapKind::kSerial, k64K, SFWriteST, SFWriteDisableST, SFCheckLockATMEL,
     SFWriteDisableATMEL},
    // What the identification makes of a 9Dh part of no listed device: the built-in-instruction
    // writer, the length of the file.
    {"No ROM", StrapKind::kNoRom, 0, SFWriteISSI, SFWriteDisableISSI, SFCheckLockISSI,
     SFWriteDisableISSI},
    {"Parallel", StrapKind::kParallel, 0, SFWriteISSI, SFWriteDisableISSI, SFCheckLockISSI,
     SFWriteDisableISSI},
    {"Pm25LV010", StrapKind::kSerial, k128K, SFWritePMC, SFWriteDisableST, SFCheckLockISSI,
     SFWriteDisableISSI},
};
static_assert(std::size(SRomType) == kRomStraps, "one row per strap value");

// No row contradicts itself: the name the listing shows and how the board is driven, a size only
// where a serial part is named.
constexpr bool rows_agree() {
    for (const RomStrap& r : SRomType) {
        const std::string_view n = r.name;
        if ((n == "No ROM") != (r.kind == StrapKind::kNoRom)) return false;
        if ((n == "Parallel") != (r.kind == StrapKind::kParallel)) return false;
        if (r.size != 0 && r.kind != StrapKind::kSerial) return false;
    }
    return true;
}
static_assert(rows_agree());

constexpr int kKeepStrap = -1;  // the reply names no part: the strap stays
constexpr int kAnyDevice = -1;  // any device code (which is read all the same)
constexpr int kNoDevice = -2;   // the device code is not read

// The replies the identification recognises. Each opcode is asked once, in the order of its rows;
// the first row whose codes match decides and no further opcode is asked. The status instruction
// with the opcode override clocks zeros out as dummy bytes, so the maker code sits at window byte
// `at` and the device code right after it.
struct IdReply {
    BYTE op;
    DWORD at;
    BYTE maker;
    int device;  // or kAnyDevice, kNoDevice
    int romid;   // or kKeepStrap
};
constexpr IdReply kIdReplies[] = {
    // Atmel's product id: an AT25F part, whatever the strap says.
    {spi::kAtmelProductId, 0, 0x1F, kNoDevice, 9},
    {spi::kReadSignature, 3, 0x9D, 0x7B, 10},  // PMC Pm25LV512
    {spi::kReadSignature, 3, 0x9D, 0x7C, 15},  // PMC Pm25LV010
    // Another 9Dh part: one for the built-in-instruction writer.
    {spi::kReadSignature, 3, 0x9D, kAnyDevice, 13},
    {spi::kReadSignature, 3, 0xBF, 0x48, 7},  // SST 25VF512
    {spi::kReadSignature, 3, 0xBF, kAnyDevice, kKeepStrap},
    // No signature at all: the ST part of strap 12.
    {spi::kReadSignature, 3, 0x00, kNoDevice, 12},
};

// The rows of one opcode stand together and agree on where its reply starts.
constexpr bool replies_grouped() {
    for (std::size_t i = 1; i < std::size(kIdReplies); ++i) {
        if (kIdReplies[i].op == kIdReplies[i - 1].op) {
            if (kIdReplies[i].at != kIdReplies[i - 1].at) return false;
            continue;
        }
        for (std::size_t j = 0; j + 1 < i; ++j)
            if (kIdReplies[j].op == kIdReplies[i].op) return false;
    }
    return true;
}
static_assert(replies_grouped());

// The strap that the replies of one opcode name, or kKeepStrap with `matched` false.
int ask(plat::Window reg, plat::Window rom, DWORD saved, const IdReply* rows, std::size_t n,
        bool* matched) {
    set1(reg, kInsStatus);
    op2(reg, saved, rows[0].op);
    BYTE maker = 0;
    for (DWORD i = 0; i <= rows[0].at; ++i) maker = plat::read8(rom, i);
    bool reads_device = false;
    for (std::size_t k = 0; k < n; ++k)
        reads_device |= rows[k].maker == maker && rows[k].device != kNoDevice;
    const int device = reads_device ? plat::read8(rom, rows[0].at + 1) : kNoDevice;
    for (std::size_t k = 0; k < n; ++k) {
        const IdReply& r = rows[k];
        if (r.maker != maker) continue;
        if (r.device != kAnyDevice && r.device != device) continue;
        *matched = true;
        return r.romid;
    }
    *matched = false;
    return kKeepStrap;
}

}  // namespace

const RomStrap& RomStrapOf(int romid) {
    return SRomType[romid & kStrapMask];
}

// ---- identification ---------------------------------------------------------------------------

int SFIdentify(plat::Window reg, plat::Window rom) {
    int romid = ReadRomStrap(reg);
    const DWORD saved = plat::read32(reg, kRegSepromCntl2);
    bool matched = false;
    for (std::size_t k = 0; k < std::size(kIdReplies) && !matched;) {
        std::size_t n = 1;
        while (k + n < std::size(kIdReplies) && kIdReplies[k + n].op == kIdReplies[k].op) ++n;
        const int named = ask(reg, rom, saved, kIdReplies + k, n, &matched);
        if (named != kKeepStrap) romid = named;
        k += n;
    }
    const DWORD start = plat::clock_ticks();
    set1(reg, kInsStatus);
    op2(reg, saved, spi::kReadStatus);
    while (plat::read8(rom, 0) & spi::kBusy) {
        if (plat::clock_ticks() - start > 455) {
            set2(reg, saved);
            return -1;
        }
        set1(reg, kInsStatus);
    }
    set2(reg, saved);
    set1(reg, kModeRead);
    // Strap 11 names the ST part of strap 12 and is written as that.
    if (romid == 11) romid = 12;
    return romid;
}

namespace {

// The strap names a part that the serial engine writes (and probes).
bool has_serial_part(int romid) {
    return romid >= 0 && RomStrapOf(romid).write != nullptr;
}

bool hdcp() {
    return chip_type == 0x5157 || chip_type == 0x4C57;
}

void release_access() {
    SetupAccess(0, 0, nullptr, nullptr, nullptr, 0);
}

const char* probe(plat::Window reg, plat::Window rom, const BYTE* data, DWORD len, bool atmel) {
    const DWORD saved = plat::read32(reg, kRegSepromCntl2);
    BYTE s;
    if (atmel) {
        s = status05(reg, rom, saved);
        set2(reg, saved);
    } else {
        set1(reg, kInsStatus);
        s = plat::read8(rom, 0);
    }
    if (s & (atmel ? spi::kWriteEnabled : spi::kLatchWriteEnabled)) return "write is not disabled.";
    const DWORD page = atmel ? 128 : 256;
    for (DWORD i = 0; i < len; i += page) {
        set1(reg, atmel ? kPage128 : kPage256);
        for (DWORD j = 0; j < page; ++j)
            plat::write8(rom, i + j, static_cast<BYTE>(~(i + j < len ? data[i + j] : 0xFF)));
        if (!idle_within(reg, k2s))
            return atmel ? "timeout : poll asic idle after rom write"
                         : "timeout : asic not idle after rom write";
        if (atmel) {
            if (const char* e = wait_part_idle(reg, rom, saved, static_cast<DWORD>(k600s),
                                               "timeout : poll rom idle after rom write"))
                return e;
            set2(reg, saved);
        } else {
            set1(reg, kInsStatus);
            if (!part_idle_within(reg, rom, spi::kLatchBusy, k2s))
                return "timeout : rom not idle after rom write";
        }
        set1(reg, kModeRead);
    }
    delay(10);
    if (plat::count_same(rom, 0, data, len) != len) return "Serial Flash ROM is not locked.";
    return nullptr;
}

// The built-in-instruction writer never erases; before it programs the copy back the part is
// cleared with a chip erase so that the complements the probe left are gone.
void erase_for_issi(plat::Window reg, plat::Window rom) {
    const DWORD saved = plat::read32(reg, kRegSepromCntl2);
    set1(reg, kInsEnable);
    op2(reg, saved, spi::kWriteEnable);
    plat::write8(rom, 0, 0);
    idle_within(reg, k2s);
    set1(reg, kInsEnable);
    op2(reg, saved, spi::kChipErase);
    plat::write8(rom, 0, 0);
    idle_within(reg, k2s);
    set1(reg, kInsStatus);
    op2(reg, saved, spi::kReadStatus);
    part_idle_within(reg, rom, spi::kBusy | spi::kLatchBusy, static_cast<DWORD>(k600s));
    set2(reg, saved);
    set1(reg, kModeRead);
}

// The whole part (`size` bytes), read as the save reads it, to a backup file before anything is
// stored to it; on the HDCP boards also the top kilobyte `kb` (n bytes, read already, settled on
// in place) to its journal entry. False: refused, the part is left alone.
bool keep_part(BYTE bn, BYTE dn, plat::Window rom, DWORD size, BYTE* kb, DWORD n) {
    if (size == 0 || size > kSfBufSize) size = kSfBufSize;
    auto* copy = static_cast<BYTE*>(std::malloc(size));
    if (copy == nullptr) {
        std::fprintf(stderr, "hvburn: no memory for a backup of the flash; not writing it\n");
        return false;
    }
    plat::read_bytes(rom, 0, copy, size);
    const bool kept = backup_flash(bn, dn, copy, size);
    std::free(copy);
    if (!kept) return false;
    return kb == nullptr || hold_hdcp(kb, n);
}

// Bytes len to size read back as the buffer holds them.
bool reads_back(plat::Window rom, const BYTE* buf, DWORD len, DWORD size) {
    return size <= len || plat::count_same(rom, len, buf + len, size - len) == size - len;
}

// Puts back the first len bytes the lock probe changed, from `buf` (room for the whole part of
// `whole` bytes). The bulk erase clears the whole part, also what the probe never touched (the
// rest of a part larger than its strap says, the HDCP kilobyte): that is read now and programmed
// back first, the kilobyte journalled like the writers do. The erase must have taken before
// anything is programmed back: programming onto cells it left as they were would clear still
// more bits.
void restore(BYTE bn, BYTE dn, plat::Window reg, plat::Window rom, int fitted, BYTE* buf, DWORD len,
             DWORD whole) {
    const std::string backup = backup_name();
    const char* where = backup.empty() ? "no backup (HVBURN_BACKUP_DIR=off)" : backup.c_str();
    // The strap may name another part than the one fitted: the part's own replies choose the
    // writer that puts the copy back.
    const RomStrap& back = RomStrapOf(fitted);
    DWORD wlen = whole > len ? whole : len;
    if (wlen > kSfBufSize) wlen = kSfBufSize;
    if (wlen > len) plat::read_bytes(rom, len, buf + len, wlen - len);
    if (hdcp() && whole >= kHdcpArea && whole <= wlen && whole - kHdcpArea >= len &&
        !hold_hdcp(buf + whole - kHdcpArea, kHdcpArea)) {
        std::fprintf(stderr,
                     "hvburn: the lock probe changed the flash of %02x:%02x.%x and it is not put "
                     "back; its content before the probe is in %s\n",
                     bn, dn >> 3, dn & 7, where);
        return;
    }
    const bool keeps = wlen > len;
    const char* w = nullptr;
    if (back.write == SFWriteISSI) {
        erase_for_issi(reg, rom);
        if (!all_erased(rom, wlen)) w = "data not erased";
    }
    if (w == nullptr) {
        write_from = keeps ? len : 0;
        w = back.write(reg, rom, buf, wlen);
        write_from = 0;
    }
    back.disable(reg, rom);
    SFReadEnable(reg);
    if (w == nullptr && keeps && reads_back(rom, buf, 0, wlen)) retire_hdcp();
    if (w == nullptr) return;
    dprintf("restore: %s\n", w);
    if (std::strcmp(w, "data not erased") == 0)
        std::fprintf(stderr,
                     "hvburn: the flash of %02x:%02x.%x took the lock probe's stores but not the "
                     "erase that would put it back; nothing more is written to it, its content "
                     "before the probe is in %s\n",
                     bn, dn >> 3, dn & 7, where);
    else
        std::fprintf(stderr,
                     "hvburn: putting back the flash of %02x:%02x.%x after the lock probe failed "
                     "(%s); its content before the probe is in %s\n",
                     bn, dn >> 3, dn & 7, w, where);
}

}  // namespace

char* SFCheckLockATMEL(plat::Window reg, plat::Window rom, const BYTE* data, DWORD len) {
    return const_cast<char*>(probe(reg, rom, data, len, true));
}

char* SFCheckLockISSI(plat::Window reg, plat::Window rom, const BYTE* data, DWORD len) {
    return const_cast<char*>(probe(reg, rom, data, len, false));
}

int SFRomCheckLock(BYTE bn, BYTE dn, int idx, plat::Window /*rom*/) {
    // The probe's page programs and the restore of what they changed are one write.
    WriteSection hold;
    auto* buf = static_cast<BYTE*>(std::malloc(kSfBufSize));
    if (buf == nullptr) {
        std::printf("Memory allocation error\n");
        return 1;
    }
    std::memset(buf, 0xFF, kSfBufSize);
    ASICINFO* info = idx >= 0 && idx < nasic ? &asicinfo[idx] : nullptr;
    plat::Window reg, rom;
    if (const char* err = SetupAccess(bn, dn, info, &reg, &rom, 1); err != nullptr) {
        std::printf("%s.\n", err);
        std::free(buf);
        return 0;
    }
    read_hwchipid(bn, dn);
    const int romid = ReadRomStrap(reg);
    const DWORD size = Get_RomSFSize(romid);
    DWORD len = 0x20000;
    if (hdcp() && size == 0x20000) len = 0x1FC00;
    if (hdcp() && size == 0x10000) len = 0xFC00;
    dprintf("romsize: %#x len: %#x\n", size, len);
    const char* p = nullptr;
    const char* d = nullptr;
    // The probe stores to the part: a part that takes them loses its content until it is put
    // back, so the content goes to a backup first. Without one the part is not probed.
    // The part's own replies tell its size where the strap names a smaller one.
    const int fitted = has_serial_part(romid) ? SFIdentify(reg, rom) : romid;
    const int writer = has_serial_part(fitted) ? fitted : romid;
    DWORD whole = Get_RomSFSize(writer) > size ? Get_RomSFSize(writer) : size;
    if (whole == 0) whole = kSfBufSize;
    if (has_serial_part(romid) && !keep_part(bn, dn, rom, whole, nullptr, 0)) {
        p = "no backup";
    } else if (has_serial_part(romid)) {
        plat::read_bytes(rom, 0, buf, len);
        delay(10);
        WriteSection section;
        const RomStrap& strap = RomStrapOf(romid);
        p = strap.lock_probe(reg, rom, buf, len);
        d = strap.lock_disable(reg, rom);
        SFReadEnable(reg);
        // A part that took the complements has lost its content: put the copy back.
        const bool changed = plat::count_same(rom, 0, buf, len) != len;
        if (changed) restore(bn, dn, reg, rom, writer, buf, len, whole);
    }
    release_access();
    std::free(buf);
    return p == nullptr && d == nullptr ? 1 : 0;
}

namespace {

// The part behind the window and its size, from its replies alone (the strap may say parallel):
// the names of SFIdentify, and the ST parts, which answer ABh with their electronic signature.
// Size 0: not known.
struct Fitted {
    int romid;
    DWORD size;
};

// The ST parts' signatures (M25P05, ICE25P05, M25P10), which the strap names otherwise: all are
// written as the part of strap 6.
constexpr int kStStrap = 6;
struct StSignature {
    BYTE code;
    DWORD size;
};
constexpr StSignature kStSignatures[] = {{0x05, k64K}, {0x01, k64K}, {0x10, k128K}};

Fitted fitted_part(plat::Window reg, plat::Window rom) {
    const int romid = SFIdentify(reg, rom);
    if (romid < 0) return {romid, 0};
    if (Get_RomSFSize(romid) != 0) return {romid, Get_RomSFSize(romid)};
    const DWORD saved = plat::read32(reg, kRegSepromCntl2);
    set1(reg, kInsStatus);
    op2(reg, saved, spi::kReadSignature);
    BYTE signature = 0xFF;
    for (DWORD n = 0; n < 4; ++n) signature = plat::read8(rom, n);
    set2(reg, saved);
    set1(reg, kModeRead);
    for (const StSignature& st : kStSignatures)
        if (signature == st.code) return {kStStrap, st.size};
    return {romid, 0};
}

}  // namespace

bool SFPutBack(plat::Window reg, plat::Window rom, const DWORD* at, const BYTE* was, int n) {
    const Fitted f = fitted_part(reg, rom);
    if (f.size == 0) return false;
    auto* buf = static_cast<BYTE*>(std::malloc(f.size));
    if (buf == nullptr) return false;
    plat::read_bytes(rom, 0, buf, f.size);
    for (int k = 0; k < n; ++k)
        if (at[k] < f.size) buf[at[k]] = was[k];
    const RomStrap& back = RomStrapOf(f.romid);
    if (back.write == SFWriteISSI) erase_for_issi(reg, rom);
    const char* w = back.write(reg, rom, buf, f.size);
    back.disable(reg, rom);
    SFReadEnable(reg);
    std::free(buf);
    if (w != nullptr) dprintf("put back: %s\n", w);
    return w == nullptr;
}

// ---- programming ------------------------------------------------------------------------------

int ComSFProgram(int anum, const char* fn, int /*mac*/) {
    std::fflush(stdout);
    if (anum < 0 || anum >= na) {
        std::printf("Adapter %d not found.\n", anum);
        return 1;
    }
    const BYTE bn = bus[anum];
    const BYTE dn = dev[anum];
    ASICINFO* info = AdapterFamily(anum);
    if (find_active_device(bn, dn) == 1 && na > 1 && force == 0) {
        std::printf("Boot card! Cannot be flashed.\n");
        std::printf("Use '-f' to force flashing.\n");
        return 1;
    }
    // Only a regular file gives the same bytes back at each position it is read from.
    int open_err = 0;
    FILE* fp = plat::open_input_file(fn, &open_err);
    if (fp == nullptr) {
        plat::report_file_error(fn, open_err);
        std::printf("\"%s\" File open error.\n", fn);
        return 1;
    }
    auto* buf = static_cast<BYTE*>(std::malloc(kSfBufSize));
    if (buf == nullptr) {
        std::printf("Memory allocation error\n");
        std::fclose(fp);
        return 1;
    }
    std::memset(buf, 0xFF, kSfBufSize);
    GetFileInfo(&lPtr, &iSize, &cCardNo, fp, anum);
    // The card-number check may leave read access to the adapter behind.
    release_access();
    if (cCardNo == 1) {
        std::fclose(fp);
        std::free(buf);
        std::printf("\nThe VGA BIOS file does not match with VGA card!\n");
        return 1;
    }
    DWORD nread = 0;
    if (iSize > 0 && std::fseek(fp, static_cast<long>(lPtr), SEEK_SET) == 0) {
        const DWORD want =
            static_cast<DWORD>(iSize) < kSfBufSize ? static_cast<DWORD>(iSize) : kSfBufSize;
        nread = static_cast<DWORD>(std::fread(buf, 1, want, fp));
    }
    std::fclose(fp);
    if (nread == 0) {
        std::printf("Zero byte read\n");
        std::free(buf);
        return 1;
    }
    const std::span<const BYTE> image(buf, kSfBufSize);
    PCIpointer = ImageWord(image, kImagePciPointer);
    const WORD file_did = ImageWord(image, PCIpointer + 6);
    if ((file_did & asicinfo[0].idmask) == (asicinfo[0].idmask & device_id)) match = 1;
    if (PCIpointer == 0) {
        std::printf("File read error.\n");
        std::free(buf);
        return 1;
    }
    if (!iNewest)
        std::printf("BIOS DeviceID = 0x%04X \nASIC DeviceID = 0x%04X\n", file_did, device_id);
    if (match == 0 && force == 0) {
        std::printf("\nASIC DeviceID does not match with BIOS file \"%s\" DeviceID!\n", fn);
        std::printf("Use '-f' to force flashing.\n");
        std::free(buf);
        return 1;
    }
    plat::Window reg, rom;
    if (const char* err = SetupAccess(bn, dn, info, &reg, &rom, 1); err != nullptr) {
        std::printf("%s.\n", err);
        std::free(buf);
        return 1;
    }
    read_hwchipid(bn, dn);
    RomWriteEnable(reg, info);
    const int romid = SFIdentify(reg, rom);
    if (romid < 0) {
        // The part never became ready: leave the board as set up for nothing.
        RomWriteDisable(reg, info);
        release_access();
        std::free(buf);
        return 1;
    }
    const DWORD size = Get_RomSFSize(romid);
    DWORD len = nread;
    bool too_large = false;
    if (size == 0x20000 || size == 0x10000) {
        const DWORD kept = size - kHdcpArea;
        if (hdcp()) {
            len = kept;
            too_large = nread > kept;
        } else {
            len = size;
        }
    }
    if (too_large) {
        std::printf("File too large, can't write to HDCP area!\n");
        RomWriteDisable(reg, info);
        release_access();
        std::free(buf);
        return 1;
    }
    if (!has_serial_part(romid)) {
        // The gate closes here too: no part answered, and the board stays as it was found.
        RomWriteDisable(reg, info);
        release_access();
        std::free(buf);
        std::printf("Serial flash not detected\n");
        return 3;
    }
    const bool same = plat::count_same(rom, 0, buf, len) == len;
    const char* werrmsg = nullptr;
    const char* derrmsg = nullptr;
    DWORD verified = 0;
    // From the erase to the report of the verify, a signal waits: the part is whole again, and
    // the user has read what became of it, before the program stops.
    std::optional<WriteSection> hold;
    bool refused = false;
    if (!same) {
        hold.emplace();
        const RomStrap& drv = RomStrapOf(romid);
        std::printf("Flash type = %s\n", drv.name);
        DWORD wlen = len;
        // The erasing writers clear the whole part: on the HDCP boards its top 1 KiB holds the
        // board's HDCP data, which is read now and programmed back first, then the image.
        const bool keeps = hdcp() && size != 0 && drv.write != SFWriteISSI;
        if (keeps) {
            if (size > len) plat::read_bytes(rom, len, buf + len, size - len);
            wlen = size;
        }
        refused = !keep_part(bn, dn, rom, size, keeps ? buf + len : nullptr, size - len);
        if (!refused) {
            WriteSection section;
            write_from = keeps ? len : 0;
            werrmsg = drv.write(reg, rom, buf, wlen);
            write_from = 0;
            derrmsg = drv.disable(reg, rom);
            SFReadEnable(reg);
            verified = plat::count_same(rom, 0, buf, len);
            if (keeps && werrmsg == nullptr && derrmsg == nullptr && verified == len &&
                reads_back(rom, buf, len, size))
                retire_hdcp();
        }
    }
    int result = 0;
    if (refused) {
        // Nothing was written: the reason is on standard error.
        result = 1;
    } else if (same) {
        if (!iNewest) {
            std::printf("Flash type = %s\n", RomStrapOf(romid).name);
            std::printf("Rom already programmed.\n");
        }
        result = 2;
    } else if (werrmsg != nullptr) {
        std::printf("Error: %s\n", werrmsg);
        result = 1;
    } else if (derrmsg != nullptr) {
        std::printf("Error: %s\n", derrmsg);
        result = 1;
    } else if (verified < len) {
        std::printf("Verify Error: %d of %d bytes verified\n", static_cast<int>(verified),
                    static_cast<int>(len));
        result = 1;
    } else if (hdcp()) {
        std::printf("%d of %d bytes verified (top 1k HDCP ROM area skipped)\n",
                    static_cast<int>(verified), static_cast<int>(len));
    } else {
        std::printf("%d of %d bytes verified.\n", static_cast<int>(verified),
                    static_cast<int>(len));
    }
    // The write gate closes on every outcome: a board left write-enabled after a good write is
    // one stray store away from a damaged BIOS.
    RomWriteDisable(reg, info);
    release_access();
    std::free(buf);
    return result;
}
