/*
 * Finds a supported NV graphics adapter on the PCI bus and opens its register window for the rest
 * of the program. Discovery walks a fixed table of vendor and device IDs, asks the PCI BIOS for
 * each enabled row, and then works through the adapter's configuration space: command word first,
 * base address second, mapping last. The results are left in globals, so the PROM readers that go
 * through nv_base_char depend on a successful mapNV call before them. nIndex is the one global
 * input and has to be set before the search. The row number handed back by mapNV is the key for
 * printing the adapter's name and IDs later.
 */
#include "nv/nv_pci.h"

#include <cstdio>
#include <iterator>

#include "hw/dpmi.h"
#include "hw/pcilib.h"
#include "platform/platform.h"

// Read at each BIOS query, so a change takes effect at the next search. The BIOS counts instances
// within one vendor and device ID pair, starting at 0: with nIndex 1 a row matches only if a
// second device with the same IDs is present.
int nIndex = 0;
// Assigned in mapNV only once a mapping has succeeded; a failed call leaves the earlier value in
// place. Register access through it is 32 bits wide.
plat::Window nv_base;
// Assigned together with nv_base from the same mapping, so an offset means the same place in both.
// The PROM code reads single bytes through this one.
plat::Window nv_base_char;

namespace {
// The high byte of the packed address is the bus. For 0x0108 this gives bus 1, and devfn_of gives
// 0x08, which in PCI numbering is device 1, function 0, since the low three bits hold the
// function.
BYTE bus_of(WORD bdf) {
    return static_cast<BYTE>(bdf >> 8);
}
BYTE devfn_of(WORD bdf) {
    return static_cast<BYTE>(bdf & 0xFF);
}
// Turns a dword register number into a byte offset in configuration space: register 1 becomes
// 0x04, the command word, and register 4 becomes 0x10, the first base address. The mask keeps the
// result a multiple of 4 within the 256-byte space, so the useful range is 0 to 63; register 64
// would wrap round to offset 0.
BYTE offset_of(int reg) {
    return static_cast<BYTE>((reg * 4) & 0xFC);
}

// A table row; the name is copied up to 32 characters, so a name of exactly 32 has no
// terminator, as the table wants.
template <std::size_t N>
constexpr TX_PCIDEVINFO row(DWORD vend, DWORD dev, int ok, const char (&name)[N]) {
    // N counts the literal's terminator, hence N - 1 characters. The limit is reached in the
    // table: "NV34 (GeForce FX Go5200 32M/64M)" is exactly 32 long. A longer name stops the build
    // instead of writing past the field.
    static_assert(N - 1 <= 32, "device names are at most 32 characters");
    // The empty braces zero the whole name field, so a name shorter than 32 characters ends in
    // zeros without a terminator being copied.
    TX_PCIDEVINFO r{vend, dev, ok, {}};
    // Stops one short of N to leave out the literal's terminator. For "TNT", N is 4 and the
    // characters 0 to 2 are copied.
    for (std::size_t i = 0; i + 1 < N; ++i) r.name[i] = name[i];
    return r;
}

// Row order matters: discovery takes the first enabled row whose device is present.
constexpr TX_PCIDEVINFO kDeviceRows[] = {
    row(0x0000, 0x0000, 0, "NV0"),
    row(0x0000, 0x0000, 0, "NV1"),
    row(0x0000, 0x0000, 0, "NV2"),
    row(0x0000, 0x0000, 0, "NV3"),
    row(0x10DE, 0x0020, 1, "TNT"),
    row(0x10DE, 0x0028, 1, "TNT2"),
    row(0x10DE, 0x0029, 1, "Ultra TNT2"),
    row(0x10DE, 0x002A, 0, "TNT2(Unk)"),
    row(0x10DE, 0x002B, 0, "TNT2(Unk)"),
    row(0x10DE, 0x002C, 1, "Vanta"),
    row(0x10DE, 0x002D, 1, "TNT2 M64"),
    row(0x10DE, 0x002E, 0, "Vanta(unk)"),
    row(0x10DE, 0x002F, 0, "Vanta(unk)"),
    row(0x10DE, 0x0040, 1, "NV40 (040h)"),
    row(0x10DE, 0x0041, 1, "NV40 (041h)"),
    row(0x10DE, 0x0042, 1, "NV40 (042h)"),
    row(0x10DE, 0x0043, 1, "NV40 (043h)"),
    row(0x10DE, 0x0044, 1, "NV40 (044h)"),
    row(0x10DE, 0x0045, 1, "NV40 (045h)"),
    row(0x10DE, 0x0046, 1, "NV40 (046h)"),
    row(0x10DE, 0x0047, 1, "NV40 (047h)"),
    row(0x10DE, 0x0048, 1, "NV40 (048h)"),
    row(0x10DE, 0x0049, 1, "NV40 (049h)"),
    row(0x10DE, 0x004A, 1, "NV40 (04Ah)"),
    row(0x10DE, 0x004B, 1, "NV40 (04Bh)"),
    row(0x10DE, 0x004C, 1, "NV40 (04Ch)"),
    row(0x10DE, 0x004D, 1, "NV40 (04Dh)"),
    row(0x10DE, 0x004E, 1, "NV40 (04Eh)"),
    row(0x10DE, 0x004F, 1, "NV40 (04Fh)"),
    row(0x10DE, 0x00A0, 1, "Aladdin TNT2"),
    row(0x10DE, 0x00A1, 1, "Aladdin TNT2"),
    row(0x10DE, 0x00A2, 1, "Aladdin TNT2"),
    row(0x10DE, 0x00A3, 1, "Aladdin TNT2"),
    row(0x10DE, 0x00C0, 1, "NV41 (0C0h)"),
    row(0x10DE, 0x00C1, 1, "GeForce 6800"),
    row(0x10DE, 0x00C2, 1, "NV41 (0C2h)"),
    row(0x10DE, 0x00C3, 1, "NV41 (0C3h)"),
    row(0x10DE, 0x00C4, 1, "NV41 (0C4h)"),
    row(0x10DE, 0x00C5, 1, "NV41 (0C5h)"),
    row(0x10DE, 0x00C6, 1, "NV41 (0C6h)"),
    row(0x10DE, 0x00C7, 1, "NV41 (0C7h)"),
    row(0x10DE, 0x00C8, 1, "NV41M"),
    row(0x10DE, 0x00C9, 1, "NV41M"),
    row(0x10DE, 0x00CA, 1, "NV41 (0CAh)"),
    row(0x10DE, 0x00CB, 1, "NV41 (0CBh)"),
    row(0x10DE, 0x00CC, 1, "NV41GLM"),
    row(0x10DE, 0x00CD, 1, "NV41 (0CDh)"),
    row(0x10DE, 0x00CE, 1, "NV41GL"),
    row(0x10DE, 0x00CF, 1, "NV41 (0CFh)"),
    row(0x10DE, 0x00F0, 1, "Device ID 0x00F0"),
    row(0x10DE, 0x00F1, 1, "Device ID 0x00F1"),
    row(0x10DE, 0x00F2, 1, "BR02 (0F2h)"),
    row(0x10DE, 0x00F3, 1, "BR02 (0F3h)"),
    row(0x10DE, 0x00F4, 1, "BR02 (0F4h)"),
    row(0x10DE, 0x00F5, 1, "BR02 (0F5h)"),
    row(0x10DE, 0x00F6, 1, "BR02 (0F6h)"),
    row(0x10DE, 0x00F7, 1, "BR02 (0F7h)"),
    row(0x10DE, 0x00F8, 1, "Quadro FX 3400"),
    row(0x10DE, 0x00F9, 1, "GeForce 6800 Series GPU"),
    row(0x10DE, 0x00FA, 1, "GeForce PCX 5750"),
    row(0x10DE, 0x00FB, 1, "GeForce PCX 5900"),
    row(0x10DE, 0x00FC, 1, "GeForce PCX 5300"),
    row(0x10DE, 0x00FD, 1, "Quadro PCI-E Series"),
    row(0x10DE, 0x00FE, 1, "Quadro FX 1300"),
    row(0x10DE, 0x00FF, 1, "GeForce PCX 4300"),
    row(0x10DE, 0x0100, 1, "GeForce256"),
    row(0x10DE, 0x0101, 1, "GeForce256DDR"),
    row(0x10DE, 0x0102, 0, "NV10(ID2)"),
    row(0x10DE, 0x0103, 1, "Quadro"),
    row(0x10DE, 0x0110, 1, "GeForce2 MX/MX 400"),
    row(0x10DE, 0x0111, 1, "GeForce2 MX 100/200"),
    row(0x10DE, 0x0112, 1, "GeForce2 Go"),
    row(0x10DE, 0x0113, 1, "Quadro2 MXR/EX/Go"),
    row(0x10DE, 0x0120, 1, "NV42 (120h)"),
    row(0x10DE, 0x0121, 1, "NV42 (121h)"),
    row(0x10DE, 0x0122, 1, "NV42 (122h)"),
    row(0x10DE, 0x0123, 1, "NV42 (123h)"),
    row(0x10DE, 0x0124, 1, "NV42 (124h)"),
    row(0x10DE, 0x0125, 1, "NV42 (125h)"),
    row(0x10DE, 0x0126, 1, "NV42 (126h)"),
    row(0x10DE, 0x0127, 1, "NV42 (127h)"),
    row(0x10DE, 0x0128, 1, "NV42 (128h)"),
    row(0x10DE, 0x0129, 1, "NV42 (129h)"),
    row(0x10DE, 0x012A, 1, "NV42 (12Ah)"),
    row(0x10DE, 0x012B, 1, "NV42 (12Bh)"),
    row(0x10DE, 0x012C, 1, "NV42 (12Ch)"),
    row(0x10DE, 0x012D, 1, "NV42 (12Dh)"),
    row(0x10DE, 0x012E, 1, "NV42 (12Eh)"),
    row(0x10DE, 0x012F, 1, "NV42 (12Fh)"),
    row(0x10DE, 0x0130, 1, "NV4C (130h)"),
    row(0x10DE, 0x0131, 1, "NV4C (131h)"),
    row(0x10DE, 0x0132, 1, "NV4C (132h)"),
    row(0x10DE, 0x0133, 1, "NV4C (133h)"),
    row(0x10DE, 0x0134, 1, "NV4C (134h)"),
    row(0x10DE, 0x0135, 1, "NV4C (135h)"),
    row(0x10DE, 0x0136, 1, "NV4C (136h)"),
    row(0x10DE, 0x0137, 1, "NV4C (137h)"),
    row(0x10DE, 0x0138, 1, "NV4C (138h)"),
    row(0x10DE, 0x0139, 1, "NV4C (139h)"),
    row(0x10DE, 0x013A, 1, "NV4C (13Ah)"),
    row(0x10DE, 0x013B, 1, "NV4C (13Bh)"),
    row(0x10DE, 0x013C, 1, "NV4C (13Ch)"),
    row(0x10DE, 0x013D, 1, "NV4C (13Dh)"),
    row(0x10DE, 0x013E, 1, "NV4C (13Eh)"),
    row(0x10DE, 0x013F, 1, "NV4C (13Fh)"),
    row(0x10DE, 0x0140, 1, "NV43 (140h)"),
    row(0x10DE, 0x0141, 1, "NV43(GeForce 6600)"),
    row(0x10DE, 0x0142, 1, "NV43 (142h)"),
    row(0x10DE, 0x0143, 1, "NV43 (143h)"),
    row(0x10DE, 0x0144, 1, "NV43 (144h)"),
    row(0x10DE, 0x0145, 1, "NV43 (145h)"),
    row(0x10DE, 0x0146, 1, "NV43 (146h)"),
    row(0x10DE, 0x0147, 1, "NV43 (147h)"),
    row(0x10DE, 0x0148, 1, "NV43 (148h)"),
    row(0x10DE, 0x0149, 1, "NV43 (149h)"),
    row(0x10DE, 0x014A, 1, "NV43 (14Ah)"),
    row(0x10DE, 0x014B, 1, "NV43GL"),
    row(0x10DE, 0x014C, 1, "NV43GL"),
    row(0x10DE, 0x014D, 1, "NV43GL"),
    row(0x10DE, 0x014E, 1, "NV43GL"),
    row(0x10DE, 0x014F, 1, "NV43 (14Fh)"),
    row(0x10DE, 0x0150, 1, "GeForce2 GTS/GeForce2 Pro"),
    row(0x10DE, 0x0151, 1, "GeForce2 Ti"),
    row(0x10DE, 0x0152, 1, "GeForce2 Ultra"),
    row(0x10DE, 0x0153, 1, "Quadro2 Pro"),
    row(0x10DE, 0x0160, 1, "MEP44"),
    row(0x10DE, 0x0161, 1, "NV44 (161h)"),
    row(0x10DE, 0x0162, 1, "NV44 (162h)"),
    row(0x10DE, 0x0163, 1, "NV44 (163h)"),
    row(0x10DE, 0x0164, 1, "NV44 (164h)"),
    row(0x10DE, 0x0165, 1, "NV44 (165h)"),
    row(0x10DE, 0x0166, 1, "NV43M"),
    row(0x10DE, 0x0167, 1, "NV44 (167h)"),
    row(0x10DE, 0x0168, 1, "NV44 (168h)"),
    row(0x10DE, 0x0169, 1, "NV44 (169h)"),
    row(0x10DE, 0x016A, 1, "NV44 (16Ah)"),
    row(0x10DE, 0x016B, 1, "NV44 (16Bh)"),
    row(0x10DE, 0x016C, 1, "NV44 (16Ch)"),
    row(0x10DE, 0x016D, 1, "NV44 (16Dh)"),
    row(0x10DE, 0x016E, 1, "NV44 (16Eh)"),
    row(0x10DE, 0x016F, 1, "NV44 (16Fh)"),
    row(0x10DE, 0x0170, 1, "GeForce4 MX 460"),
    row(0x10DE, 0x0171, 1, "GeForce4 MX 440"),
    row(0x10DE, 0x0172, 1, "GeForce4 MX 420"),
    row(0x10DE, 0x0173, 1, "GeForce4 MX 440-SE"),
    row(0x10DE, 0x0174, 1, "GeForce4 440 Go"),
    row(0x10DE, 0x0175, 1, "GeForce4 420 Go"),
    row(0x10DE, 0x0176, 1, "GeForce4 420 Go 32M"),
    row(0x10DE, 0x0177, 1, "GeForce4 460 Go"),
    row(0x10DE, 0x0178, 1, "Quadro4 550 XGL"),
    row(0x10DE, 0x0179, 1, "GeForce4 440 Go 64M"),
    row(0x10DE, 0x017A, 1, "Quadro NVS"),
    row(0x10DE, 0x017B, 1, "GeForce4 MX (17Bh)"),
    row(0x10DE, 0x017C, 1, "Quadro4 500 GoGL"),
    row(0x10DE, 0x017D, 1, "GeForce4 410 Go 16M"),
    row(0x10DE, 0x017E, 1, "GeForce4 MX (17Eh)"),
    row(0x10DE, 0x017F, 1, "GeForce4 MX (17Fh)"),
    row(0x10DE, 0x0180, 1, "NV18 (180h)"),
    row(0x10DE, 0x0181, 1, "NV18(GeForce4)"),
    row(0x10DE, 0x0182, 1, "NV18(GeForce4 MX 440SE)"),
    row(0x10DE, 0x0183, 1, "NV18(GeForce4 MX 420)"),
    row(0x10DE, 0x0184, 1, "NV18 (184h)"),
    row(0x10DE, 0x0185, 1, "NV18 (185h)"),
    row(0x10DE, 0x0186, 1, "NV18 (GeForce4 448 Go)"),
    row(0x10DE, 0x0187, 1, "NV18 (GeForce4 488 Go)"),
    row(0x10DE, 0x0188, 1, "NV18 (Quadro4 580 XGL)"),
    row(0x10DE, 0x0189, 1, "NV18 (189h)"),
    row(0x10DE, 0x018A, 1, "NV18 (Quadro NVS)"),
    row(0x10DE, 0x018B, 1, "NV18 (Quadro4 380 XGL)"),
    row(0x10DE, 0x018C, 1, "NV18 (18Ch)"),
    row(0x10DE, 0x018D, 1, "NV18 (18Dh)"),
    row(0x10DE, 0x018E, 1, "NV18 (18Eh)"),
    row(0x10DE, 0x018F, 1, "NV18 (18Fh)"),
    row(0x10DE, 0x0190, 1, "NV50 (190h)"),
    row(0x10DE, 0x0191, 1, "NV50 (191h)"),
    row(0x10DE, 0x0192, 1, "NV50 (192h)"),
    row(0x10DE, 0x0193, 1, "NV50 (193h)"),
    row(0x10DE, 0x0194, 1, "NV50 (194h)"),
    row(0x10DE, 0x0195, 1, "NV50 (195h)"),
    row(0x10DE, 0x0196, 1, "NV50 (196h)"),
    row(0x10DE, 0x0197, 1, "NV50 (197h)"),
    row(0x10DE, 0x0198, 1, "NV50 (198h)"),
    row(0x10DE, 0x0199, 1, "NV50 (199h)"),
    row(0x10DE, 0x019A, 1, "NV50 (19Ah)"),
    row(0x10DE, 0x019B, 1, "NV50 (19Bh)"),
    row(0x10DE, 0x019C, 1, "NV50 (19Ch)"),
    row(0x10DE, 0x019D, 1, "NV50 (19Dh)"),
    row(0x10DE, 0x019E, 1, "NV50 (19Eh)"),
    row(0x10DE, 0x019F, 1, "NV50 (19Fh)"),
    row(0x10DE, 0x01D0, 1, "NV46 (1D0h)"),
    row(0x10DE, 0x01D1, 1, "NV46 (1D1h)"),
    row(0x10DE, 0x01D2, 1, "NV46 (1D2h)"),
    row(0x10DE, 0x01D3, 1, "NV46 (1D3h)"),
    row(0x10DE, 0x01D4, 1, "NV46 (1D4h)"),
    row(0x10DE, 0x01D5, 1, "NV46 (1D5h)"),
    row(0x10DE, 0x01D6, 1, "NV46 (1D6h)"),
    row(0x10DE, 0x01D7, 1, "NV46 (1D7h)"),
    row(0x10DE, 0x01D8, 1, "NV46 (1D8h)"),
    row(0x10DE, 0x01D9, 1, "NV46 (1D9h)"),
    row(0x10DE, 0x01DA, 1, "NV46 (1DAh)"),
    row(0x10DE, 0x01DB, 1, "NV46 (1DBh)"),
    row(0x10DE, 0x01DC, 1, "NV46 (1DCh)"),
    row(0x10DE, 0x01DD, 1, "NV46 (1DDh)"),
    row(0x10DE, 0x01DE, 1, "NV46 (1DEh)"),
    row(0x10DE, 0x01DF, 1, "NV46 (1DFh)"),
    row(0x10DE, 0x0200, 1, "NV20(GeForce3)"),
    row(0x10DE, 0x0201, 1, "NV20(GF3 Ti200)"),
    row(0x10DE, 0x0202, 1, "NV20(GF3 Ti500)"),
    row(0x10DE, 0x0203, 1, "NV20 (203h)"),
    row(0x10DE, 0x0204, 1, "NV20 (204h)"),
    row(0x10DE, 0x0205, 1, "NV20 (205h)"),
    row(0x10DE, 0x0206, 1, "NV20 (GeForce4 4200 Go)"),
    row(0x10DE, 0x0207, 1, "NV20 (207h)"),
    row(0x10DE, 0x0208, 1, "NV20 (Quadro4 980 XGL)"),
    row(0x10DE, 0x0209, 1, "NV20 (Quadro4 780 XGL)"),
    row(0x10DE, 0x020A, 1, "NV20 (20Ah)"),
    row(0x10DE, 0x020B, 1, "NV20 (20Bh)"),
    row(0x10DE, 0x020C, 1, "NV20 (Quadro4 700 GoGL)"),
    row(0x10DE, 0x020D, 1, "NV20 (20Dh)"),
    row(0x10DE, 0x020E, 1, "NV20 (20Eh)"),
    row(0x10DE, 0x020F, 1, "NV20 (20Fh)"),
    row(0x10DE, 0x0210, 1, "NV48 (210h)"),
    row(0x10DE, 0x0211, 1, "NV48 (211h)"),
    row(0x10DE, 0x0212, 1, "NV48 (212h)"),
    row(0x10DE, 0x0213, 1, "NV48 (213h)"),
    row(0x10DE, 0x0214, 1, "NV48 (214h)"),
    row(0x10DE, 0x0215, 1, "NV48 (215h)"),
    row(0x10DE, 0x0216, 1, "NV48 (216h)"),
    row(0x10DE, 0x0217, 1, "NV48 (217h)"),
    row(0x10DE, 0x0218, 1, "NV48 (218h)"),
    row(0x10DE, 0x0219, 1, "NV48 (219h)"),
    row(0x10DE, 0x021A, 1, "NV48 (21Ah)"),
    row(0x10DE, 0x021B, 1, "NV48 (21Bh)"),
    row(0x10DE, 0x021C, 1, "NV48 (21Ch)"),
    row(0x10DE, 0x021D, 1, "NV48 (21Dh)"),
    row(0x10DE, 0x021E, 1, "NV48 (21Eh)"),
    row(0x10DE, 0x021F, 1, "NV48 (21Fh)"),
    row(0x10DE, 0x0220, 1, "NV44A (220h)"),
    row(0x10DE, 0x0221, 1, "NV44A (221h)"),
    row(0x10DE, 0x0222, 1, "NV44A (222h)"),
    row(0x10DE, 0x0223, 1, "NV44A (223h)"),
    row(0x10DE, 0x0224, 1, "NV44A (224h)"),
    row(0x10DE, 0x0225, 1, "NV44A (225h)"),
    row(0x10DE, 0x0226, 1, "NV44A (226h)"),
    row(0x10DE, 0x0227, 1, "NV44A (227h)"),
    row(0x10DE, 0x0228, 1, "NV44A (228h)"),
    row(0x10DE, 0x0229, 1, "NV44A (229h)"),
    row(0x10DE, 0x022A, 1, "NV44A (22Ah)"),
    row(0x10DE, 0x022B, 1, "NV44A (22Bh)"),
    row(0x10DE, 0x022C, 1, "NV44A (22Ch)"),
    row(0x10DE, 0x022D, 1, "NV44A (22Dh)"),
    row(0x10DE, 0x022E, 1, "NV44A (22Eh)"),
    row(0x10DE, 0x022F, 1, "NV44A (22Fh)"),
    row(0x10DE, 0x0230, 1, "NV46A (230h)"),
    row(0x10DE, 0x0231, 1, "NV46A (231h)"),
    row(0x10DE, 0x0232, 1, "NV46A (232h)"),
    row(0x10DE, 0x0233, 1, "NV46A (233h)"),
    row(0x10DE, 0x0234, 1, "NV46A (234h)"),
    row(0x10DE, 0x0235, 1, "NV46A (235h)"),
    row(0x10DE, 0x0236, 1, "NV46A (236h)"),
    row(0x10DE, 0x0237, 1, "NV46A (237h)"),
    row(0x10DE, 0x0238, 1, "NV46A (238h)"),
    row(0x10DE, 0x0239, 1, "NV46A (239h)"),
    row(0x10DE, 0x023A, 1, "NV46A (23Ah)"),
    row(0x10DE, 0x023B, 1, "NV46A (23Bh)"),
    row(0x10DE, 0x023C, 1, "NV46A (23Ch)"),
    row(0x10DE, 0x023D, 1, "NV46A (23Dh)"),
    row(0x10DE, 0x023E, 1, "NV46A (23Eh)"),
    row(0x10DE, 0x023F, 1, "NV46A (23Fh)"),
    row(0x10DE, 0x0240, 1, "NV4D (240h)"),
    row(0x10DE, 0x0241, 1, "NV4D (241h)"),
    row(0x10DE, 0x0242, 1, "NV4D (242h)"),
    row(0x10DE, 0x0243, 1, "NV4D (243h)"),
    row(0x10DE, 0x0244, 1, "NV4D (244h)"),
    row(0x10DE, 0x0245, 1, "NV4D (245h)"),
    row(0x10DE, 0x0246, 1, "NV4D (246h)"),
    row(0x10DE, 0x0247, 1, "NV4D (247h)"),
    row(0x10DE, 0x0248, 1, "NV4D (248h)"),
    row(0x10DE, 0x0249, 1, "NV4D (249h)"),
    row(0x10DE, 0x024A, 1, "NV4D (24Ah)"),
    row(0x10DE, 0x024B, 1, "NV4D (24Bh)"),
    row(0x10DE, 0x024C, 1, "NV4D (24Ch)"),
    row(0x10DE, 0x024D, 1, "NV4D (24Dh)"),
    row(0x10DE, 0x024E, 1, "NV4D (24Eh)"),
    row(0x10DE, 0x024F, 1, "NV4D (24Fh)"),
    row(0x10DE, 0x0250, 1, "NV25 (GeForce4 Ti 4600)"),
    row(0x10DE, 0x0251, 1, "NV25 (GeForce4 Ti 4400)"),
    row(0x10DE, 0x0252, 1, "NV25 (252h)"),
    row(0x10DE, 0x0253, 1, "NV25 (GeForce4 Ti 4200)"),
    row(0x10DE, 0x0254, 1, "NV25 (254h)"),
    row(0x10DE, 0x0255, 1, "NV25 (255h)"),
    row(0x10DE, 0x0256, 1, "NV25 (256h)"),
    row(0x10DE, 0x0257, 1, "NV25 (257h)"),
    row(0x10DE, 0x0258, 1, "NV25 (Quadro4 900 XGL)"),
    row(0x10DE, 0x0259, 1, "NV25 (Quadro4 750 XGL)"),
    row(0x10DE, 0x025A, 1, "NV25 (25Ah)"),
    row(0x10DE, 0x025B, 1, "NV25 (Quadro4 700 XGL)"),
    row(0x10DE, 0x025C, 1, "NV25 (25Ch)"),
    row(0x10DE, 0x025D, 1, "NV25 (25Dh)"),
    row(0x10DE, 0x025E, 1, "NV25 (25Eh)"),
    row(0x10DE, 0x025F, 1, "NV25 (25Fh)"),
    row(0x10DE, 0x0280, 1, "NV28 (GeForce4 Ti 4800)"),
    row(0x10DE, 0x0281, 1, "NV28 (GeForce4 Ti 4200)"),
    row(0x10DE, 0x0282, 1, "NV28 (GeForce4 Ti 4800 SE)"),
    row(0x10DE, 0x0283, 1, "NV28 (NV28 (283h))"),
    row(0x10DE, 0x0284, 1, "NV28 (NV28 (284h)"),
    row(0x10DE, 0x0285, 1, "NV28 (NV28 (285h))"),
    row(0x10DE, 0x0286, 1, "NV28 (GeForce4 4200 Go)"),
    row(0x10DE, 0x0287, 1, "NV28 (287h)"),
    row(0x10DE, 0x0288, 1, "NV28 (Quadro4 980 XGL)"),
    row(0x10DE, 0x0289, 1, "NV28 (Quadro4 780 XGL)"),
    row(0x10DE, 0x028A, 1, "NV28 (28Ah)"),
    row(0x10DE, 0x028B, 1, "NV28 (28Bh)"),
    row(0x10DE, 0x028C, 1, "NV28 (Quadro4 700 GoGL)"),
    row(0x10DE, 0x028D, 1, "NV28 (28Dh)"),
    row(0x10DE, 0x028E, 1, "NV28 (28Eh)"),
    row(0x10DE, 0x028F, 1, "NV28 (28Fh)"),
    row(0x10DE, 0x02E0, 1, "BR02-A04 (2E0h)"),
    row(0x10DE, 0x02E1, 1, "BR02-A04 (2E1h)"),
    row(0x10DE, 0x02E2, 1, "BR02-A04 (2E2h)"),
    row(0x10DE, 0x02E3, 1, "BR02-A04 (2E3h)"),
    row(0x10DE, 0x02E4, 1, "BR02-A04 (2E4h)"),
    row(0x10DE, 0x02E5, 1, "BR02-A04 (2E5h)"),
    row(0x10DE, 0x02E6, 1, "BR02-A04 (2E6h)"),
    row(0x10DE, 0x02E7, 1, "BR02-A04 (2E7h)"),
    row(0x10DE, 0x0300, 1, "NV30 (NV30M)"),
    row(0x10DE, 0x0301, 1, "NV30 (GeForce FX 5800 Ultra)"),
    row(0x10DE, 0x0302, 1, "NV30 (GeForce FX 5800)"),
    row(0x10DE, 0x0303, 1, "NV30 (303h)"),
    row(0x10DE, 0x0304, 1, "NV30 (304h)"),
    row(0x10DE, 0x0305, 1, "NV30 (305h)"),
    row(0x10DE, 0x0306, 1, "NV30 (306h)"),
    row(0x10DE, 0x0307, 1, "NV30 (307h)"),
    row(0x10DE, 0x0308, 1, "NV30 (Quadro FX 2000)"),
    row(0x10DE, 0x0309, 1, "NV30 (Quadro FX 1000)"),
    row(0x10DE, 0x030A, 1, "NV30 (ICE FX 2000)"),
    row(0x10DE, 0x030B, 1, "NV30 (30Bh)"),
    row(0x10DE, 0x030C, 1, "NV30 (30Ch)"),
    row(0x10DE, 0x030D, 1, "NV30 (30Dh)"),
    row(0x10DE, 0x030E, 1, "NV30 (30Eh)"),
    row(0x10DE, 0x030F, 1, "NV30 (30Fh)"),
    row(0x10DE, 0x0310, 1, "NV31 (310h)"),
    row(0x10DE, 0x0311, 1, "NV31 (GeForce FX 5600 Ultra"),
    row(0x10DE, 0x0312, 1, "NV31 (GeForce FX 5600)"),
    row(0x10DE, 0x0313, 1, "NV31 (313h)"),
    row(0x10DE, 0x0314, 1, "NV31 (GeForce FX 5600SE)"),
    row(0x10DE, 0x0315, 1, "NV31 (315h)"),
    row(0x10DE, 0x0316, 1, "NV31 (NV31M)"),
    row(0x10DE, 0x0317, 1, "NV31 (NV31M Pro)"),
    row(0x10DE, 0x0318, 1, "NV31 (NV31GL)"),
    row(0x10DE, 0x0319, 1, "NV31 (NV31GL)"),
    row(0x10DE, 0x031A, 1, "NV31 (GeForce FX Go5600)"),
    row(0x10DE, 0x031B, 1, "NV31 (GeForce FX Go5650)"),
    row(0x10DE, 0x031C, 1, "NV31 (Quadro FX Go700)"),
    row(0x10DE, 0x031D, 1, "NV31 (NV31GLM)"),
    row(0x10DE, 0x031E, 1, "NV31 (NV31GLM Pro)"),
    row(0x10DE, 0x031F, 1, "NV31 (NV31GLM Pro)"),
    row(0x10DE, 0x0320, 1, "NV34 (320h)"),
    row(0x10DE, 0x0321, 1, "NV34 (GeForce FX 5200 Ultra"),
    row(0x10DE, 0x0322, 1, "NV34 (GeForce FX 5200)"),
    row(0x10DE, 0x0323, 1, "NV34 (GeForce FX 5200SE)"),
    row(0x10DE, 0x0324, 1, "NV34 (GeForce FX Go5200)"),
    row(0x10DE, 0x0325, 1, "NV34 (GeForce FX Go5250)"),
    row(0x10DE, 0x0326, 1, "NV34 (326h)"),
    row(0x10DE, 0x0327, 1, "NV34 (327h)"),
    row(0x10DE, 0x0328, 1, "NV34 (GeForce FX Go5200 32M/64M)"),
    row(0x10DE, 0x0329, 1, "NV34 (NV34MAP)"),
    row(0x10DE, 0x032A, 1, "NV34 (NV34GL ,32Ah)"),
    row(0x10DE, 0x032B, 1, "NV34 (Quadro FX 500)"),
    row(0x10DE, 0x032C, 1, "NV34 (NV34GLM)"),
    row(0x10DE, 0x032D, 1, "NV34 (GeForce FX Go5100)"),
    row(0x10DE, 0x032E, 1, "NV34 (32Eh)"),
    row(0x10DE, 0x032F, 1, "NV34 (NV34GL)"),
    row(0x10DE, 0x0330, 1, "NV35 (GeForce FX 5900 Ultra)"),
    row(0x10DE, 0x0331, 1, "NV35 (GeForce FX 5900"),
    row(0x10DE, 0x0332, 1, "NV35 (332h)"),
    row(0x10DE, 0x0333, 1, "NV38 (NV38-U (333h)"),
    row(0x10DE, 0x0334, 1, "NV38 (334h)"),
    row(0x10DE, 0x0335, 1, "NV35 (335h)"),
    row(0x10DE, 0x0336, 1, "NV35 (336h)"),
    row(0x10DE, 0x0337, 1, "NV35 (337h)"),
    row(0x10DE, 0x0338, 1, "NV35 (Quadro FX 3000)"),
    row(0x10DE, 0x0339, 1, "NV35 (339h)"),
    row(0x10DE, 0x033A, 1, "NV35 (33Ah)"),
    row(0x10DE, 0x033B, 1, "NV35 (33Bh)"),
    row(0x10DE, 0x033C, 1, "NV35 (33Ch)"),
    row(0x10DE, 0x033D, 1, "NV35 (33Dh)"),
    row(0x10DE, 0x033E, 1, "NV35 (33Eh)"),
    row(0x10DE, 0x033F, 1, "NV35 (33Fh)"),
    row(0x10DE, 0x0340, 1, "NV36 (340h)"),
    row(0x10DE, 0x0341, 1, "NV36 (GeForce 5700"),
    row(0x10DE, 0x0342, 1, "NV36 (342h)"),
    row(0x10DE, 0x0343, 1, "NV36 (343h)"),
    row(0x10DE, 0x0344, 1, "NV36 (344h)"),
    row(0x10DE, 0x0345, 1, "NV36 (345h)"),
    row(0x10DE, 0x0346, 1, "NV36 (346h)"),
    row(0x10DE, 0x0347, 1, "NV36 (NV36M ,347h)"),
    row(0x10DE, 0x0348, 1, "NV36 (NV36M ,348h)"),
    row(0x10DE, 0x0349, 1, "NV36 (NV36M Pro ,349h)"),
    row(0x10DE, 0x034A, 1, "NV36 (34Ah)"),
    row(0x10DE, 0x034B, 1, "NV36 (NV36MAP ,34B)"),
    row(0x10DE, 0x034C, 1, "NV36 (NV36GLM ,34Ch)"),
    row(0x10DE, 0x034D, 1, "NV36 (34Dh)"),
    row(0x10DE, 0x034E, 1, "NV36 (NV36GL ,34Eh)"),
    row(0x10DE, 0x034F, 1, "NV36 (NV36GL ,34Fh)"),
    row(0x10DE, 0x0090, 1, "G70"),
    row(0x10DE, 0x0091, 1, "G70"),
    row(0x10DE, 0x0092, 1, "G70"),
    row(0x10DE, 0x0093, 1, "G70"),
    row(0x10DE, 0x0094, 1, "G70"),
    row(0x10DE, 0x0095, 1, "G70 (095h)"),
    row(0x10DE, 0x0096, 1, "G70 (096h)"),
    row(0x10DE, 0x0097, 1, "G70 (097h)"),
    row(0x10DE, 0x0098, 1, "G70"),
    row(0x10DE, 0x0099, 1, "G70"),
    row(0x10DE, 0x009A, 1, "G70 (09Ah)"),
    row(0x10DE, 0x009B, 1, "G70 (09Bh)"),
    row(0x10DE, 0x009C, 1, "G70GL"),
    row(0x10DE, 0x009D, 1, "G70GL"),
    row(0x10DE, 0x009E, 1, "G70GL"),
    row(0x10DE, 0x009F, 1, "G70 (09Fh)"),
};
// The table is documented with 421 rows: a row lost or doubled in an edit stops the build.
static_assert(std::size(kDeviceRows) == 421);

}  // namespace

// A view of the rows, not a copy; the array has static storage, so the view stays valid for the
// whole run. The extern declaration in the header gives this const object external linkage;
// without it the name would be private to this source file and users elsewhere would not link.
const std::span<const TX_PCIDEVINFO> device = kDeviceRows;

// Set as soon as a device is found, before its window is mapped. The initial 0 is no marker for
// "none", because bus 0, device 0, function 0 is a legal address as well.
WORD nv_bus_dev = 0;

// Asks the BIOS for one ID pair and one instance. The chip type it hands back is simply the device
// ID that was asked for, and both outputs keep their old values when nothing is found, which lets
// mapNV reuse the same variables from row to row.
short get_pci_busDeviceNo(WORD PCI_vend, WORD PCI_dev, WORD* bus_dev, WORD* nvchip_type) {
    std::uint16_t bdf = 0;
    // The platform call takes the device ID before the vendor ID, the reverse of this function's
    // own parameters, so the two must not be swapped back. Any nonzero status counts as "not
    // found", whatever its reason.
    if (plat::pcibios_find_device(PCI_dev, PCI_vend, static_cast<std::uint16_t>(nIndex), &bdf) != 0)
        return 0;
    *bus_dev = bdf;
    *nvchip_type = PCI_dev;
    return 1;
}

// Joins two 16-bit BIOS reads into one dword. The -1 for failure has the same bits as a register
// that really holds 0xFFFFFFFF, so a caller cannot tell the two apart; mapNV treats both as
// unusable when it reads the command register.
int PCI_read_config_reg(WORD busDeviceNo, int reg) {
    std::uint16_t lo = 0, hi = 0;
    if (plat::pcibios_read16(bus_of(busDeviceNo), devfn_of(busDeviceNo), offset_of(reg), &lo) !=
        0) {
        std::printf("Reading PCI config lsw failed\n");
        return -1;
    }
    // Configuration space is little-endian, so the upper half lies two bytes further on: register
    // 4 is read at 0x10 and then at 0x12. The offset is a multiple of 4 and at most 0xFC, so
    // adding 2 cannot overflow the byte.
    if (plat::pcibios_read16(bus_of(busDeviceNo), devfn_of(busDeviceNo),
                             static_cast<BYTE>(offset_of(reg) + 2), &hi) != 0) {
        std::printf("Reading PCI config msw failed\n");
        return -1;
    }
    // The high word is widened to DWORD before the shift; as a plain int, a value with its top bit
    // set would be shifted into the sign. With hi 0xE000 and lo 0x0008 the result has the bits
    // 0xE0000008, a negative int, which is why mapNV casts it back to DWORD before using it.
    return static_cast<int>((static_cast<DWORD>(hi) << 16) | lo);
}

// Takes a whole dword so that a value from PCI_read_config_reg can be passed straight back, but
// only its low 16 bits reach the device. For register 1 this matters: the upper half is the PCI
// status word, where writing a 1 clears a bit, and a 16-bit write leaves it alone.
void PCI_write_config_word(WORD busDeviceNo, int reg, DWORD value) {
    plat::pcibios_write16(bus_of(busDeviceNo), devfn_of(busDeviceNo), offset_of(reg),
                          static_cast<std::uint16_t>(value));
}

// Runs in a fixed order: search the table, switch on memory decoding, read and map the base
// address, publish the windows, then enable the engines. The outputs are not set together:
// *device_index is written once a device is found, even if the mapping then fails, while
// *nvchip_type is written only at the very end. Callers should use the chip type only after
// NVBOOL_True.
TX_NVBOOL mapNV(WORD* nvchip_type, short* device_index) {
    WORD busDeviceNo = 0;
    WORD chip = 0;
    // Doubles as the loop's stop signal: -1 means no row has matched yet, and any value from 0 up
    // ends the search.
    int found = -1;
    // The first match wins, so a machine with several supported models gets the one listed
    // earliest, not the one in the lowest slot. With only a TNT2 (0x0028) present and nIndex 0,
    // rows 0 to 3 are skipped, row 4 (0x0020) is queried without success, and row 5 matches, so
    // found becomes 5.
    for (std::size_t r = 0; r < device.size() && found < 0; ++r) {
        // Rows not marked 1 are never put to the BIOS. That keeps out the 0x0000 placeholder IDs
        // as well as listed but disabled devices such as 0x002A, which stay unfound even when
        // present.
        if (device[r].OK != 1) continue;
        // The table stores its IDs as DWORD while the BIOS takes 16 bits; the listed values all
        // fit, so the casts lose nothing. busDeviceNo and chip are filled only by the row that
        // matches, and so still describe that row after the loop.
        if (get_pci_busDeviceNo(static_cast<WORD>(device[r].vendID),
                                static_cast<WORD>(device[r].devID), &busDeviceNo, &chip) == 1)
            found = static_cast<int>(r);
    }
    // Leaves before any global or output has been changed, so an adapter mapped by an earlier call
    // stays usable.
    if (found < 0) {
        std::printf("\nSupported device not found. Supported devices are:\n");
        // Applies the same OK test as the search, so the list shows just the rows that could have
        // matched. In the format, 15 is the least width, padding short names on the left, and .32
        // is the most characters read, needed because a full 32-character name has no terminator.
        for (const TX_PCIDEVINFO& d : device)
            if (d.OK == 1) std::printf("%15.32s (PCI ID=0x%02x)\n", d.name, d.devID);
        return NVBOOL_False;
    }
    *device_index = static_cast<short>(found);
    nv_bus_dev = busDeviceNo;

    // A failed read (said by the read itself) is neither written back nor mapped. The command
    // word is switched before the base is read, so a base that cannot be mapped puts it back.
    const DWORD cmd = static_cast<DWORD>(PCI_read_config_reg(busDeviceNo, 1));
    // Stays in its default state on each path that does not map anything, and the valid() test
    // further down relies on that to recognise the failure.
    plat::Window w;
    if (cmd != 0xFFFFFFFFu) {
        // Bit 1 of the PCI command word is memory space enable; until it is set the card does not
        // answer at its memory address, so this has to come before the mapping is used. The other
        // bits are kept: a command word of 0x0005 is written as 0x0007.
        PCI_write_config_word(busDeviceNo, 1, cmd | 2);
        // Register 4 is the first base address register, at offset 0x10. The value is kept whole
        // because its low bits are flags in PCI, bit 0 telling an I/O base from a memory base, and
        // PCI_memory_bar needs them to sort it.
        const DWORD bar = static_cast<DWORD>(PCI_read_config_reg(busDeviceNo, 4));
        const PciBar kind = PCI_memory_bar(bar);
        // This message and the next give the particular reason; the general "Cannot map" line
        // still follows, because w has not been mapped in either case.
        if (kind == kBarUnassigned) std::printf("NV PCI base address not assigned.\n");
        if (kind == kBarIo) std::printf("NV PCI base address is an I/O port.\n");
        // This mmap yields a plat::Window, unlike the POSIX function of that name, which returns a
        // pointer. Its failure is noticed only through valid() below, and the requested length is
        // what bounds the offsets the rest of the program can use.
        if (kind == kBarMemory) w = mmap(bar, kNvWindowSize, 0, 0, 0, 0);
        // For an unassigned or I/O base the command word read at the start is written back, so in
        // the example above 0x0007 returns to 0x0005 and memory decoding is left as it was found.
        if (kind != kBarMemory) PCI_write_config_word(busDeviceNo, 1, cmd);
    }
    // Collects the failures of all the steps above: a command register that could not be read, a
    // base of the wrong kind, and a mapping that was refused. The global windows have not been
    // touched yet, so they keep what they held before the call.
    if (!w.valid()) {
        std::printf("Cannot map %.32s with PCI ID=0x%02x.\n", device[found].name,
                    device[found].devID);
        return NVBOOL_False;
    }
    // Published only after the check, and before the register access below, which already goes
    // through nv_base.
    nv_base = w;
    nv_base_char = w;
    // The program sees the window at the physical address it asked for.
    std::printf("NV PCI base address: 0x%08x.\n", w.phys);

    // Sets one bit and keeps the rest of the register, and writes only if the bit is clear.
    // Reading 0x00001111 leads to a write of 0x00101111; reading 0x00101111 leads to no write at
    // all, so calling mapNV again does not disturb engines that are already enabled.
    DWORD r = plat::read32(nv_base, kNvEngineEnableReg);
    if ((r & kNvEngineEnableBit) == 0)
        plat::write32(nv_base, kNvEngineEnableReg, r | kNvEngineEnableBit);
    *nvchip_type = chip;
    return NVBOOL_True;
}

// Expects a row number such as mapNV stores in *device_index, from 0 to 420. The span's index
// operator does no range check, so a negative or larger number must be kept out by the caller.
void display_PCI_device_info(short device_index) {
    const TX_PCIDEVINFO& d = device[device_index];
    // The precision of 32 stops the read at the end of the field for a name that fills it and has
    // no terminator.
    std::printf("Chip name=%.32s, ", d.name);
    std::printf("VendorID=0x%04X, ", d.vendID);
    // The 02 is a least width, not a limit: device 0x0028 prints as 0x28 and 0x0141 as 0x141. For
    // the TNT2 row the whole line reads "Chip name=TNT2, VendorID=0x10DE, DeviceID=0x28".
    std::printf("DeviceID=0x%02X\n", d.devID);
}
