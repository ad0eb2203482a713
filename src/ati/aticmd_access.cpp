// ATI adapter discovery and register access.
//
// Every command rebuilds the adapter table, probes one adapter, and brackets its work with a
// set-up and a teardown of that adapter's register and ROM windows. Only one adapter is set up
// at a time; the teardown puts the configuration space back exactly as the set-up found it.
#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstring>

#include "ati/asicinfo.h"
#include "ati/aticmd.h"
#include "hw/dpmi.h"
#include "hw/flags.h"
#include "hw/pcilib.h"
#include "hw/release.h"
#include "hw/timing.h"

#ifndef HVBURN_BOARD_VENDOR_ID
#error "HVBURN_BOARD_VENDOR_ID must name the board maker's PCI subsystem vendor id"
#endif

WORD na = 0;
BYTE bus[kMaxAdapters];
BYTE dev[kMaxAdapters];
WORD asictype[kMaxAdapters];

int rtype = 1;
WORD device_id = 0;
WORD chip_type = 0;
WORD chip_version = 0;
WORD chip_minor = 0;
WORD chip_privateid = 0;
WORD chip_foundary = 0;

namespace {

constexpr WORD kAtiVendor = 0x1002;
constexpr WORD kBoardVendor = static_cast<WORD>(HVBURN_BOARD_VENDOR_ID);
constexpr WORD kCmdIo = 0x0001;
constexpr WORD kCmdMem = 0x0002;

// Module state of the set-up: one adapter at a time.
DWORD cflag = 0;
BYTE cbn = 0;
BYTE cdn = 0;
ASICINFO* cinfo = nullptr;
DWORD raddr = 0;
DWORD maddr = 0;
DWORD aaddr = 0;
WORD command = 0;
plat::Window creg;
plat::Window crom;
DWORD tmd = 0;

DWORD reg_read(plat::Window reg, DWORD off) {
    return plat::read32(reg, off & ~3u);
}

void reg_write(plat::Window reg, DWORD off, DWORD v) {
    plat::write32(reg, off & ~3u, v);
}

// One entry of a register list: (value AND and) OR or, or just or when and is 0, in which case
// the register is not read at all.
void apply_entry(plat::Window reg, WORD off, DWORD and_mask, DWORD or_value) {
    if (and_mask == 0) {
        reg_write(reg, off, or_value);
        return;
    }
    reg_write(reg, off, (reg_read(reg, off) & and_mask) | or_value);
}

// Family lists are bounded by the reader, but a record built anywhere else must not send the
// loops past the arrays.
unsigned bounded(WORD n, int limit) {
    return n > limit ? static_cast<unsigned>(limit) : n;
}

bool is_family_kind(const ASICINFO& a, int parallel) {
    char ref[sizeof a.ref + 1];
    std::memcpy(ref, a.ref, sizeof a.ref);
    ref[sizeof a.ref] = '\0';
    return strcasecmp(ref, parallel ? "asic" : "asic_sf") == 0;
}

void debug_rom_line(BYTE bn, BYTE dn, plat::Window rom) {
    dprintf("maddr:%#10x raddr:%#10x crom: %#10x *crom:%x\n", PCI_rd(bn, dn, 0x10),
            PCI_rd(bn, dn, 0x30), rom.phys, rom.valid() ? plat::read8(rom, 0) : 0xFFu);
}

bool shows_rom_signature(plat::Window rom) {
    return rom.valid() && plat::read8(rom, 0) == 0x55 && plat::read8(rom, 1) == 0xAA;
}

// Why the configuration values the set-up read cannot be used, or null when they can. Each of
// them is written back at teardown and the register base is mapped, so a read that failed (all
// ones) or a base that is no memory address stops the set-up before anything is written.
const char* config_refusal() {
    if (command == 0xFFFF || raddr == 0xFFFFFFFFu || maddr == 0xFFFFFFFFu)
        return "PCI config read error";
    switch (PCI_memory_bar(aaddr)) {
        case kBarReadFailed:
            return "PCI config read error";
        case kBarUnassigned:
            return "Reg base not assigned";
        case kBarIo:
            return "Reg base is I/O space";
        case kBarMemory:
            break;
    }
    return nullptr;
}

const char* setup(BYTE bn, BYTE dn, ASICINFO* info, plat::Window* reg, plat::Window* rom,
                  DWORD flag) {
    cbn = bn;
    cdn = dn;
    raddr = PCI_rd(bn, dn, 0x30);
    maddr = PCI_rd(bn, dn, 0x10);
    aaddr = PCI_rd(bn, dn, 0x18);
    command = PCI_rw(bn, dn, 0x04);
    if (const char* why = config_refusal()) return why;
    PCI_ww(bn, dn, 0x04, command | kCmdMem);

    plat::Window r = RomMap(aaddr & 0xFFFFFFF0u);
    if (!r.valid()) {
        PCI_ww(bn, dn, 0x04, command);
        return "Reg mapping error";
    }
    if ((flag & 1) && info->flreg != 0xFFFF) {
        if ((reg_read(r, info->flreg) & info->flmask) != info->flval) {
            RomUnmap(r);
            PCI_ww(bn, dn, 0x04, command);
            return "Flash not detected";
        }
    }
    dprintf("maddr:%#10x raddr:%#10x\n", maddr, raddr);

    PCI_wb(bn, dn, 0x30, 0x01);
    plat::Window w = RomMap(raddr & 0xFFFFFF00u);
    debug_rom_line(bn, dn, w);
    if (!shows_rom_signature(w)) {
        // The ROM does not answer at its own address: decode it where the frame buffer was,
        // and park the frame buffer out of the way until teardown. A frame buffer that has no
        // memory address gives the ROM none either.
        if (w.valid()) RomUnmap(w);
        w = plat::Window{};
        if (PCI_memory_bar(maddr) == kBarMemory) {
            PCI_wd(bn, dn, 0x10, 0x80000000u);
            PCI_wd(bn, dn, 0x30, maddr & 0xFFFFFF00u);
            PCI_wb(bn, dn, 0x30, 0x01);
            w = RomMap(maddr & 0xFFFFFF00u);
            debug_rom_line(bn, dn, w);
        }
    }
    if (!w.valid()) {
        PCI_wd(bn, dn, 0x30, raddr);
        PCI_wd(bn, dn, 0x10, maddr);
        PCI_ww(bn, dn, 0x04, command);
        RomUnmap(r);
        return "Rom mapping error";
    }
    for (DWORD i = 0; i < 21; ++i) dprintf("%02x ", plat::read8(w, i));
    dprintf("\n");

    DWORD seprom_cntl1 = reg_read(r, kRegSepromCntl1);
    DWORD vippad_a = reg_read(r, kRegVipPadA);
    DWORD vippad_en = reg_read(r, kRegVipPadEn);
    DWORD vippad_mask = reg_read(r, kRegVipPadMask);
    reg_write(r, kRegSepromCntl1, (seprom_cntl1 & 0x00FFFFFFu) | 0x08000000u);
    reg_write(r, kRegVipPadA, vippad_a & 0x00380000u);
    reg_write(r, kRegVipPadEn, vippad_en & 0x00380000u);
    reg_write(r, kRegVipPadMask, vippad_mask & 0x00380000u);

    for (unsigned i = 0; i < bounded(info->ninit, kMaxInit); ++i) {
        tmd = reg_read(r, info->initreg[i]);
        info->initval[i] = tmd;
        if (info->initand[i] == 0)
            reg_write(r, info->initreg[i], info->initor[i]);
        else
            reg_write(r, info->initreg[i], (tmd & info->initand[i]) | info->initor[i]);
    }
    delay(30);

    cflag = flag;
    cinfo = info;
    creg = r;
    crom = w;
    *rom = w;
    *reg = r;
    return nullptr;
}

void teardown() {
    // The set-up is forgotten before it is undone: a run that stops dead in the middle (a power
    // cut of the simulated PC) leaves nothing that names the family record or the windows, so
    // the next run on that PC starts with nothing set up.
    const ASICINFO* info = cinfo;
    const plat::Window reg = creg;
    const plat::Window rom = crom;
    crom = plat::Window{};
    creg = plat::Window{};
    cinfo = nullptr;
    cflag = 0;
    for (unsigned i = 0; i < bounded(info->ninit, kMaxInit); ++i)
        if (info->initand2[i] != 0)
            reg_write(reg, info->initreg[i],
                      (info->initval[i] & info->initand2[i]) | info->initor2[i]);
    for (unsigned i = 0; i < bounded(info->nend, kMaxEnd); ++i)
        apply_entry(reg, info->endreg[i], info->endand[i], info->endor[i]);
    delay(30);
    RomUnmap(rom);
    RomUnmap(reg);
    PCI_wd(cbn, cdn, 0x30, raddr);
    PCI_wd(cbn, cdn, 0x10, maddr);
    PCI_ww(cbn, cdn, 0x04, command);
}

// The undo of a set-up still in place when the process ends.
void release_access() {
    if (cflag != 0) teardown();
}

// What a write enable opened, closed again at exit when its command did not get to it (named
// after the set-up, so it is undone before the set-up is).
plat::Window gate_reg;
ASICINFO* gate_info = nullptr;

void close_write_gate() {
    if (gate_info != nullptr && gate_reg.valid() && cflag != 0)
        RomWriteDisable(gate_reg, gate_info);
}

// The command register of an adapter whose strap is being read with memory decoding turned on.
BYTE probe_bn = 0;
BYTE probe_dn = 0;
WORD probe_cmd = 0;

void restore_probe_command() {
    PCI_ww(probe_bn, probe_dn, 0x04, probe_cmd);
}

}  // namespace

int StrapIsParallel(int romid) {
    return RomStrapOf(romid).kind != StrapKind::kSerial;
}

int ReadRomStrap(plat::Window reg) {
    return (plat::read8(reg, kRegRomStrap + 2) >> 4) & kStrapMask;
}

void FindAdapter() {
    na = 0;
    int slot = 0;
    for (unsigned p = 0; p <= 0x7F8; p += 8) {
        const BYTE bn = static_cast<BYTE>(p >> 8);
        const BYTE dn = static_cast<BYTE>(p & 0xFF);
        ++slot;
        dprintf("%d bus:0x%X dev:0x%X \n", slot, bn, dn);
        if (PCI_rw(bn, dn, 0x00) != kAtiVendor) continue;
        const WORD did = PCI_rw(bn, dn, 0x02);
        bool known = false;
        for (unsigned i = 0; i < nasic && !known; ++i)
            known = (did & asicinfo[i].idmask) == asicinfo[i].id;
        if (!known) continue;
        const WORD svid = PCI_rw(bn, dn, 0x2C);
        if (svid != kBoardVendor) continue;
        dprintf("[Init] bus:0x%X dev:0x%X nasic:%d\n", bn, dn, nasic);
        rtype = CheckParSer(bn, dn);
        unsigned i = 0;
        for (; i < nasic; ++i) {
            const ASICINFO& a = asicinfo[i];
            dprintf("%X %X %X %.8s\n", did, a.idmask, a.id, a.ref);
            if ((did & a.idmask) == a.id && is_family_kind(a, rtype)) break;
        }
        bus[na] = bn;
        dev[na] = dn;
        asictype[na] = static_cast<WORD>(i);
        dprintf(rtype == 0 ? "[Serial] bus:0x%X dev:0x%X asictype:0x%X na:%d nasic:%d match#:%d\n"
                           : "[Parallel] bus:0x%X dev:0x%X asictype:0x%X na:%d nasic:%d "
                             "match#:%d\n",
                bn, dn, i, na, nasic, i);
        ++na;
        if (na >= kMaxAdapters) break;
    }
    for (unsigned i = 0; i < na; ++i)
        dprintf("bus:0x%X dev:0x%X asictype:0x%X na:%d nasic:%d match#:%d\n", bus[i], dev[i],
                asictype[i], na, nasic, i);
}

int CheckParSer(BYTE bn, BYTE dn) {
    const WORD cmd = PCI_rw(bn, dn, 0x04);
    const bool turned_on = (cmd & kCmdMem) == 0;
    if (turned_on) {
        probe_bn = bn;
        probe_dn = dn;
        probe_cmd = cmd;
        release_on_exit(restore_probe_command);
        PCI_ww(bn, dn, 0x04, cmd | kCmdMem);
    }
    const DWORD base = PCI_rd(bn, dn, 0x18);
    plat::Window w;
    if (PCI_memory_bar(base) == kBarMemory) w = RomMap(base & 0xFFFFFFF0u);
    // Without a register window there is no strap to read; such a board is taken as having no
    // serial part, which is what the strap values without a ROM say too. A base that failed to
    // read or is no memory address is never mapped.
    int romid = 0;
    if (w.valid()) {
        romid = ReadRomStrap(w);
        RomUnmap(w);
    }
    if (turned_on) {
        released(restore_probe_command);
        restore_probe_command();
    }
    rtype = StrapIsParallel(romid) ? 1 : 0;
    dprintf("RomType: %s par/ser:%d\n", RomStrapOf(romid).name, rtype);
    return rtype;
}

BYTE find_active_device(BYTE pci_bn, BYTE pci_dn) {
    const WORD ven = PCI_rw(pci_bn, pci_dn, 0x00);
    dprintf("VenID:0x%04X ", ven);
    device_id = PCI_rw(pci_bn, pci_dn, 0x02);
    dprintf("DevID:0x%04X ", device_id);
    const WORD cmd = PCI_rw(pci_bn, pci_dn, 0x04);
    dprintf("Cmd:0x%04X ", cmd);
    const BYTE base = PCI_rb(pci_bn, pci_dn, 0x0B);
    dprintf("Class:0x%02X ", base);
    const BYTE sub = PCI_rb(pci_bn, pci_dn, 0x0A);
    dprintf("Sub-class:0x%02X\n", sub);
    return ven == kAtiVendor && base == 0x03 && sub == 0x00 &&
                   (cmd & (kCmdIo | kCmdMem)) == (kCmdIo | kCmdMem)
               ? 1
               : 0;
}

void read_hwchipid(BYTE pci_bn, BYTE pci_dn) {
    const DWORD rev = PCI_rb(pci_bn, pci_dn, 0x08);
    const DWORD did = PCI_rw(pci_bn, pci_dn, 0x02);
    const WORD bar = PCI_rw(pci_bn, pci_dn, 0x14);
    const WORD io = bar & 0xFF00;
    // Only an I/O base that was read and assigned names the controller's ports; otherwise the
    // register reads as a port that nothing decodes would.
    const bool usable = bar != 0xFFFF && (bar & 1) != 0 && io != 0;
    const DWORD cfg = usable ? plat::in32(static_cast<WORD>(io + kRegChipCfg)) : 0xFFFFFFFFu;
    const DWORD chip_id = ((cfg & 0xF0000u) << 8) | (rev << 16) | did;
    chip_type = static_cast<WORD>(chip_id & 0xFFFF);
    chip_version = static_cast<WORD>((chip_id >> 20) & 0xF);
    chip_minor = static_cast<WORD>((chip_id >> 16) & 0xF);
    chip_privateid = static_cast<WORD>((chip_id >> 24) & 0xF);
    chip_foundary = 0;
}

const char* SetupAccess(BYTE bn, BYTE dn, ASICINFO* info, plat::Window* reg, plat::Window* rom,
                        DWORD flag) {
    if (cflag == 0) {
        if (flag == 0) return nullptr;
        // An adapter without a family record of its flash kind cannot be opened: nothing says
        // which sequences its controller needs.
        if (info == nullptr || reg == nullptr || rom == nullptr) return "SetupAccess() fail";
        // A set-up or teardown stopped half way would leave BARs moved that nothing records:
        // a signal waits until it is done.
        WriteSection whole;
        const char* err = setup(bn, dn, info, reg, rom, flag);
        if (err == nullptr) release_on_exit(release_access);
        return err;
    }
    if (flag != 0) return "SetupAccess() fail";
    WriteSection whole;
    released(release_access);
    teardown();
    return nullptr;
}

void RomWriteEnable(plat::Window reg, ASICINFO* info) {
    if (gate_info == nullptr) release_on_exit(close_write_gate);
    gate_reg = reg;
    gate_info = info;
    if (info->nenable == 0)
        reg_write(reg, kRegRomWriteGate, reg_read(reg, kRegRomWriteGate) | 0x80u);
    for (unsigned i = 0; i < bounded(info->nenable, kMaxEnable); ++i)
        apply_entry(reg, info->enreg[i], info->enand[i], info->enor[i]);
}

void RomWriteDisable(plat::Window reg, ASICINFO* info) {
    if (gate_info != nullptr) {
        released(close_write_gate);
        gate_info = nullptr;
    }
    if (info->ndisable == 0)
        reg_write(reg, kRegRomWriteGate, reg_read(reg, kRegRomWriteGate) & ~0x80u);
    for (unsigned i = 0; i < bounded(info->ndisable, kMaxDisable); ++i)
        apply_entry(reg, info->disreg[i], info->disand[i], info->disor[i]);
}

DWORD Get_RomSFSize(int romid) {
    return romid >= 0 && romid < kRomStraps ? RomStrapOf(romid).size : 0;
}

ASICINFO* AdapterFamily(int anum) {
    if (anum < 0 || anum >= na || asictype[anum] >= nasic) return nullptr;
    return &asicinfo[asictype[anum]];
}

int NamedAdapter(const char* num) {
    if (num == nullptr) num = "0";
    // Leading zeros name nothing; the digits after them are shown as the number.
    while (num[0] == '0' && std::isdigit(static_cast<unsigned char>(num[1]))) ++num;
    int digits = 0;
    long anum = 0;
    for (; std::isdigit(static_cast<unsigned char>(num[digits])); ++digits)
        if (anum <= kMaxAdapters) anum = anum * 10 + (num[digits] - '0');
    // Counting stops past the largest table: such a number names no adapter, and is never
    // wrapped onto one that exists.
    if (anum >= na) {
        if (digits == 0)
            std::printf("Adapter 0 not found.\n");
        else
            std::printf("Adapter %.*s not found.\n", digits, num);
        return -1;
    }
    return static_cast<int>(anum);
}
