// The adapter listing: one row per supported ATI adapter with its family, flash part, wiring,
// lock state and ROM size; the result is the index of the boot adapter.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ati/aticmd.h"
#include "ati/aticmd_sf.h"
#include "ati/rom.h"
#include "hw/backup.h"
#include "hw/dpmi.h"
#include "hw/flags.h"
#include "hw/pcilib.h"
#include "hw/release.h"

namespace {

const char* const yesno[2] = {" no", "yes"};

constexpr WORD kCmdMemory = 0x0002;

bool hdcp_chip() {
    return chip_type == 0x5157 || chip_type == 0x4C57;
}

// The ROM-type strap of an adapter, read with its memory decoding switched on for the moment.
int read_strap(BYTE bn, BYTE dn) {
    const WORD cmd = PCI_rw(bn, dn, 0x04);
    const bool off = (cmd & kCmdMemory) == 0;
    if (off) PCI_ww(bn, dn, 0x04, cmd | kCmdMemory);
    int romid = 0;
    const DWORD base = PCI_rd(bn, dn, 0x18);
    plat::Window w;
    if (PCI_memory_bar(base) == kBarMemory) w = RomMap(base & 0xFFFFFFF0u);
    if (w.valid()) {
        romid = ReadRomStrap(w);
        RomUnmap(w);
    }
    if (off) PCI_ww(bn, dn, 0x04, cmd);
    return romid;
}

// The lock probe stores to the part, and a part that takes plain stores holds the probe's bytes
// until they are put back: its content goes to a backup first, and without one it is not probed
// (and not claimed to be locked).
DWORD probe_lock(plat::Window rom, BYTE bn, BYTE dn, WORD id, DWORD len) {
    DWORD size = RomSize(id);
    if (size > rom.size) size = rom.size;
    auto* copy = static_cast<BYTE*>(std::malloc(size > 0 ? size : 1));
    if (copy == nullptr) return 0;
    plat::read_bytes(rom, 0, copy, size);
    const bool kept = backup_flash(bn, dn, copy, size);
    std::free(copy);
    return kept ? RomChecklock(rom, len) : 0;
}

}  // namespace

int ComLnInfo() {
    FindAdapter();
    if (na == 0) {
        std::printf("ATI video adapter not found.\n");
        return 1;
    }
    std::printf("adapter bn dn dID       asic       flash  ID    flash type   remap lock romsize");
    std::printf(
        "\n======= == == ==== =============== ===== ==== ============== ===== ==== =======\n");
    std::fflush(stdout);

    char comment[128] = "";
    WORD active = 0;
    bool marked = false;
    for (int anum = 0; anum < na; ++anum) {
        const BYTE bn = bus[anum];
        const BYTE dn = dev[anum];
        ASICINFO* info = AdapterFamily(anum);
        int romid = read_strap(bn, dn);
        dprintf("\n%d %d bn:%x dn:%x asictype:0x%X romid:%d\n", anum, na, bn, dn, asictype[anum],
                romid);
        char marker = ' ';
        if (find_active_device(bn, dn) == 1) {
            marker = '*';
            active = static_cast<WORD>(anum);
            marked = true;
        }
        char row[128];
        std::snprintf(row, sizeof row, "   %d%c   %02X %02X %04X %-15s ", anum, marker, bn, dn,
                      PCI_rw(bn, dn, 0x02), info != nullptr ? info->desc : "");
        const std::size_t head = std::strlen(row);
        char* tail = row + head;
        const std::size_t room = sizeof row - head;

        if (!StrapIsParallel(romid)) {
            plat::Window reg, rom;
            if (SetupAccess(bn, dn, info, &reg, &rom, 1) == nullptr) {
                const int refined = SFIdentify(reg, rom);
                // A part that never becomes ready ends the listing where it stands.
                if (refined < 0) {
                    SetupAccess(0, 0, nullptr, nullptr, nullptr, 0);
                    return 1;
                }
                romid = refined;
                SetupAccess(0, 0, nullptr, nullptr, nullptr, 0);
            }
            const int lock = SFRomCheckLock(bn, dn, asictype[anum], rom);
            std::snprintf(tail, room, "  -    -   %-14s   -   %s  %#x\n", RomStrapOf(romid).name,
                          yesno[lock != 0], Get_RomSFSize(romid));
            std::printf("%s", row);
            continue;
        }

        plat::Window reg, rom;
        if (SetupAccess(bn, dn, info, &reg, &rom, 1) != nullptr) {
            std::snprintf(tail, room, "  no    -         -         -     -    -\n");
            std::printf("%s", row);
            continue;
        }
        const char* flash = info->flreg != 0xFFFF ? " yes  " : "  -   ";
        read_hwchipid(bn, dn);
        dprintf("%X, (major: %X, minor: %X), prvid = %02X\n", chip_type, chip_version, chip_minor,
                chip_privateid);
        // On the HDCP boards the top 1 KB of the 64 KB holds the HDCP data: never probed.
        const DWORD probe = hdcp_chip() ? 0xFC00 : 0x10000;
        // The identification's and the lock probe's stores reach the part.
        WriteSection hold;
        RomWriteEnable(reg, info);
        RomRemap(0);
        int remap = 0;
        DWORD lock = 0;
        const bool inverted = chip_type == 0x514C && chip_privateid == 0 &&
                              RomStrapOf(romid).kind == StrapKind::kParallel;
        if (inverted)
            std::snprintf(comment, sizeof comment, "R200 Parallel ROM: TVO/DVO inverted.\n");
        WORD id = RomIdentify(reg, rom, inverted);
        if (RomSize(id) != 0) {
            lock = probe_lock(rom, bn, dn, id, probe);
        } else {
            RomRemap(1);
            remap = 1;
            id = RomIdentify(reg, rom, inverted);
            if (RomSize(id) != 0) lock = probe_lock(rom, bn, dn, id, probe);
        }
        RomWriteDisable(reg, info);
        const char* name = RomType(id);
        if (name != nullptr)
            std::snprintf(tail, room, "%s%04X %-15s %s  %s  %#x\n", flash, id, name, yesno[remap],
                          yesno[lock != 0], RomSize(id));
        else
            std::snprintf(tail, room, "%s%04X unknown          -     -    -\n", flash, id);
        SetupAccess(0, 0, nullptr, nullptr, nullptr, 0);
        std::printf("%s", row);
    }
    // A lone adapter that is not the boot device answers 9.
    if (na == 1 && !marked) active = 9;
    std::printf("%s", comment);
    std::printf("\nNote: * - Active/boot-up device.\n");
    dprintf("active = %d\n", active);
    return active;
}
