// Program entry: banner, vendor decision, configuration, switches, one command, and the report of
// its result through the exit status, errorid.tmp and the error banner.
#include "front/hvburn.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ati/asicinfo.h"
#include "ati/aticmd.h"
#include "front/config.h"
#include "front/vgabios.h"
#include "hw/flags.h"
#include "hw/release.h"
#include "nv/zephlow.h"
#include "platform/platform.h"

const char* const revision = HVBURN_REVISION;

namespace {

constexpr int kProgramTries = 5;
constexpr int kSetupFailed = 3;
constexpr std::uint8_t kAttrBlinkLightRed = 0x8C;
constexpr std::uint8_t kAttrLightRed = 0x0C;
const char* const kErrorIdFlash = "0FL01";

void print_error_ids() {
    std::printf("Description                      Error ID\n");
    std::printf("-------------------------------  --------\n");
    std::printf("Flash programming                0FL01   \n");
    std::printf("Flash lock check                 0FL02   \n");
    std::printf("Flash checksum                   0FL03   \n");
}

// Another program reads the result from errorid.tmp, so the file holds this run's result or
// nothing: written whole (a planted link is replaced, not followed), and when that fails an
// earlier run's file is removed rather than left to speak for this one. The result still shows
// on screen and in the exit status.
void write_errorid_file(const char* text) {
    char line[16];
    const int n = std::snprintf(line, sizeof line, "%s\n", text);
    const int err = plat::write_file_whole("errorid.tmp", line, static_cast<std::size_t>(n));
    if (err == 0) return;
    plat::report_file_error("errorid.tmp", err);
    if (const int gone = plat::remove_file("errorid.tmp"); gone != 0) {
        std::fprintf(stderr,
                     "hvburn: no result could be written to errorid.tmp, and what stands there "
                     "could not be removed: %s\n",
                     plat::file_error_reason(gone));
    } else {
        std::fprintf(stderr, "hvburn: no result could be written to errorid.tmp\n");
    }
}

// The banner, then the wait for '1' so that an operator cannot miss a failed flash.
void report_failure(const char* errorid, bool ps, bool nw) {
    char banner[12] = "ERROR      ";
    if (errorid != nullptr) std::memcpy(banner + 6, errorid, 5);
    if (ps) write_errorid_file(errorid != nullptr ? errorid : "");
    std::printf("\n   ");
    for (int j = 0; j < 11; ++j) {
        plat::put_char_attr(banner[j], j < 5 ? kAttrBlinkLightRed : kAttrLightRed);
        int row = 0, col = 0;
        plat::get_cursor(&row, &col);
        plat::set_cursor(row, col + 1);
    }
    if (!nw) {
        std::printf(" : press '1' to continue\n");
        std::fflush(stdout);
        int key;
        do {
            while (!plat::key_waiting()) {
            }
            key = plat::key_noecho();
        } while (key != '1');
    }
}

int finish(int result, const char* errorid, bool ps, bool nw) {
    if (result != 0) {
        report_failure(errorid, ps, nw);
    } else if (ps) {
        write_errorid_file("PASS");
    }
    std::fflush(stdout);
    return result;
}

// The program command is retried while the adapter cannot be set up for writing.
int program_with_retries(const char* fn, const char* rb, bool ps, bool nw, int mac = 0) {
    for (int attempt = 0; attempt < kProgramTries; ++attempt) {
        int r = ComLnProgram("0", fn, rb, mac);
        if (r != kSetupFailed) return r;
    }
    return finish(kSetupFailed, kErrorIdFlash, ps, nw);
}

bool confirm_force() {
    std::printf("WARNING !!! Are you sure to force flashing?(y/n) ");
    std::fflush(stdout);
    int key = plat::key_noecho();
    std::printf("%c\n", key);
    if (std::tolower(key) != 'y') return false;
    std::printf("\n");
    return true;
}

}  // namespace

void printhelp() {
    std::printf("\nExample of use: HVB15 -p BIOS.ROM\n");
    std::printf(" -p <filename>  Flash the ROM using <filename>, then do compare and checksum.\n");
    std::printf(" -s <filename>  Read ROM and save to <filename>.\n");
    std::printf(" -v            Display VGA card model name and BIOS version.\n");
    std::printf(" -c            Display ROM check sum.\n");
}

namespace {

int run(int argc, char** argv) {
    std::printf("\nHalvorn Flash Utility %s\n", revision);
    plat::enable_pointer_access();
    int iType = CheckVGABIOS();
    switch (iType) {
        case 0:
            std::printf("\nThis is ATi VGA card\n");
            break;
        case 1: {
            std::printf("\nThis is NVIDIA VGA card\n");
            std::fflush(stdout);
            // A production line reads an NV board's result from errorid.tmp as it reads an ATI
            // board's. The NV engine would read -ps as -p with the file "s", so the switch is the
            // front end's and taken out first; only the exact word, so "-p s" still names "s".
            std::vector<char*> nv_words(argv, argv + argc);
            bool ps = false;
            for (std::size_t i = 1; i < nv_words.size();) {
                if (std::strcmp(nv_words[i], "-ps") != 0) {
                    ++i;
                    continue;
                }
                ps = true;
                nv_words.erase(nv_words.begin() + static_cast<std::ptrdiff_t>(i));
            }
            const int nv_argc = static_cast<int>(nv_words.size());
            nv_words.push_back(nullptr);
            char command = 0;
            const int nv_result = zephlow(nv_argc, nv_words.data(), &command);
            // What a failed NV command left set up goes back while the windows still work.
            release_all();
            plat::disable_pointer_access();
            // PASS when the command ran to its end, the flash error ID when it failed; nothing
            // when no command ran (the usage). The exit status stays 0 whatever the result.
            if (ps && command != 0) write_errorid_file(nv_result == 0 ? "PASS" : kErrorIdFlash);
            break;
        }
        case 2:
            std::printf("\nThis is ST VGA card\n\n");
            break;
        case 3:
            std::printf("\nThis is SiS VGA card\n\n");
            break;
        default:
            std::printf("\nThis VGA card is UNKNOWN\n\n");
            break;
    }
    if (iType != 0) {
        std::fflush(stdout);
        return 0;
    }

    FILE* fp = open_config();
    if (fp == nullptr) {
        std::printf("Error opening hvburn.cfg\n");
        return 1;
    }
    asicinfo = static_cast<ASICINFO*>(std::calloc(kMaxAsic, sizeof(ASICINFO)));
    rominfo = static_cast<ROMINFO*>(std::calloc(kMaxRom, sizeof(ROMINFO)));
    if (asicinfo == nullptr || rominfo == nullptr) {
        std::printf("Memory allocation error\n");
        std::free(asicinfo);
        std::free(rominfo);
        asicinfo = nullptr;
        rominfo = nullptr;
        std::fclose(fp);
        return 1;
    }
    if (argc <= 1) {
        std::fclose(fp);
        printhelp();
        return 0;
    }

    // Global switches may stand anywhere; each is taken out of the command line.
    std::vector<char*> words(argv, argv + argc);
    bool ps = false, nw = false;
    for (std::size_t i = 1; i < words.size();) {
        const char* w = words[i];
        if (std::strcmp(w, "-ps") == 0) {
            ps = true;
        } else if (std::strcmp(w, "-nw") == 0) {
            nw = true;
        } else if (std::strcmp(w, "-d") == 0) {
            debugMode = 1;
        } else if (std::strcmp(w, "-f") == 0) {
            force = 1;
        } else if (std::strcmp(w, "-nl") == 0) {
            std::fclose(fp);
            print_error_ids();
            return 1;
        } else {
            ++i;
            continue;
        }
        words.erase(words.begin() + static_cast<std::ptrdiff_t>(i));
    }

    readconfig(fp);
    std::fclose(fp);
    if (nasic == 0) {
        std::printf("No ASIC is defined in hvburn.cfg\n");
        return 1;
    }
    if (nrom == 0) {
        std::printf("No ROM is defined in hvburn.cfg\n");
        return 1;
    }

    auto word = [&](std::size_t i) -> const char* { return i < words.size() ? words[i] : nullptr; };
    const char* cmd = word(1);
    if (cmd == nullptr) {
        // Switches only: nothing to do, the same as an empty command line.
        printhelp();
        return 0;
    }
    if (cmd[0] != '-' && cmd[0] != '/') {
        printhelp();
        return 1;
    }
    std::size_t letters = std::strlen(cmd + 1);
    if (letters >= 3) {
        printhelp();
        return 0;
    }
    if (letters == 2) {
        // The inverted-wiring programmer of the R200 boards, named by the program command's
        // own advice; it takes the words of -p and is retried like it.
        if (std::strcmp(cmd + 1, "pi") == 0)
            return program_with_retries(word(2), word(3), ps, nw, 2);
        if (std::strcmp(cmd + 1, "pm") != 0) {
            printhelp();
            return 0;
        }
        int r = ComLnProgram(word(2), word(3), word(4), 1);
        if (r == 2) return 2;
        return finish(r, kErrorIdFlash, ps, nw);
    }

    switch (std::tolower(static_cast<unsigned char>(cmd[1]))) {
        case 'c':
            ComKDChecksum();
            return finish(0, nullptr, ps, nw);
        case 'i':
            return ComLnInfo();
        case 'p':
            return program_with_retries(word(2), word(3), ps, nw);
        case 's':
            return ComLnSave("0", word(2), word(3));
        case 'u':
            if (!confirm_force()) return 0;
            uncheck = 1;
            return program_with_retries(word(2), word(3), ps, nw);
        case 'v':
            ComKDInfo();
            return finish(0, nullptr, ps, nw);
        default:
            printhelp();
            return 1;
    }
}

}  // namespace

int hvburn_main(int argc, char** argv) {
    release_at_exit_and_signals();
    const int result = run(argc, argv);
    // A command that returned with an adapter still set up (the listing gives up on a serial
    // part that never answers, say) leaves nothing displaced behind it.
    release_all();
    return result;
}
