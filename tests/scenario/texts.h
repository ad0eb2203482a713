// What the program prints that the tests look for, each text kept once: a changed message is one
// edit in the program and one here, and a test that asserts a text absent uses the constant
// another test asserts present, so a renamed message cannot make the absence check pass unseen.
#pragma once

#include <string>

namespace scenario {

// What hvburn prints first: the banner, then the line that names the vendor it found.
inline const std::string kBanner = "\nHalvorn Flash Utility V1.6\n";
inline const std::string kAti = kBanner + "\nThis is ATi VGA card\n";
inline const std::string kNv = kBanner + "\nThis is NVIDIA VGA card\n";
inline const std::string kSt = kBanner + "\nThis is ST VGA card\n\n";
inline const std::string kUnknown = kBanner + "\nThis VGA card is UNKNOWN\n\n";
// What the NV engine prints before it touches the card, and once it has mapped the one at
// F0000000h.
inline const std::string kNvWarning =
    "The attached monitor may flicker\nas the PROM pins are enabled and disabled!\n\n";
inline const std::string kNvMapped = kNv + kNvWarning + "NV PCI base address: 0xf0000000.\n";

// The engines' fixed lines that more than one test looks for.
inline const std::string kNoConfig = "Error opening hvburn.cfg\n";
inline const std::string kParallel = "Parallel ROM\n";
inline const std::string kSerial = "Serial ROM\n";
inline const std::string kAlreadyProgrammed = "Rom already programmed.\n";
inline const std::string kForce = "Use '-f' to force flashing.\n";
inline const std::string kNoMatch = "\nThe VGA BIOS file does not match with VGA card!\n";
inline const std::string kFlashType = "Flash type = ";
inline const std::string kBytesVerified = " bytes verified";  // after "<n> of <size>"
inline const std::string kVerifyError = "Verify Error";
// The failure banner, before the error ID (on standard output when it is no terminal).
inline const std::string kErrorBanner = "\n   ERROR ";
inline const std::string kPromRefused = "Error: Could not enable the PROM pins!\n";
inline const std::string kNvAccessError = "Error: accessing EEPROM\n";
inline const std::string kNvUpdated = "Flash Update Successful.\n";
inline const std::string kNvUpdateFailed = "Flash Update Failed.\n";
inline const std::string kNvNoMiscompares = "successfully, no miscompares.\n";
// The adapter listing's header and the note that closes it.
inline const std::string kHeader =
    "adapter bn dn dID       asic       flash  ID    flash type   remap lock romsize"
    "\n======= == == ==== =============== ===== ==== ============== ===== ==== =======\n";
inline const std::string kNote = "\nNote: * - Active/boot-up device.\n";

}  // namespace scenario
