// Backups of a part before it is written, and the journal entry of the HDCP kilobyte.
#include "hw/backup.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace {

constexpr int kMaxSequence = 9999;
constexpr DWORD kMaxKept = 0x400;

struct Owner {
    BYTE bus = 0;
    BYTE devfn = 0;
    WORD ids[4] = {};  // vendor, device, subsystem vendor, subsystem
};

Owner owner;
bool have_owner = false;
std::string last_backup;
BYTE held[kMaxKept];
DWORD nheld = 0;

WORD config_word(BYTE bus, BYTE devfn, BYTE reg) {
    WORD v = 0xFFFF;
    if (plat::pcibios_read16(bus, devfn, reg, &v) != plat::kPciSuccessful) v = 0xFFFF;
    return v;
}

// "01:00.0", as the user finds the adapter in lspci.
std::string where(const Owner& o) {
    char s[16];
    std::snprintf(s, sizeof s, "%02x:%02x.%x", o.bus, o.devfn >> 3, o.devfn & 7);
    return s;
}

// The adapter's name in file names: location and the ids that tell one board from another.
std::string stem(const Owner& o) {
    char s[48];
    std::snprintf(s, sizeof s, "%02x.%02x.%x-%04x-%04x-%04x-%04x", o.bus, o.devfn >> 3, o.devfn & 7,
                  o.ids[0], o.ids[1], o.ids[2], o.ids[3]);
    return s;
}

// The backup directory, made when absent; "" with *off when backups are switched off, "" with
// *err set when it cannot be used.
std::string directory(bool* off, int* err) {
    *off = false;
    *err = 0;
    const char* dir = plat::setting("HVBURN_BACKUP_DIR");
    if (dir == nullptr || *dir == '\0') dir = "hvburn-backup";
    if (std::strcmp(dir, "off") == 0) {
        *off = true;
        return "";
    }
    *err = plat::make_own_dir(dir);
    return *err == 0 ? dir : "";
}

bool taken(const std::string& path) {
    std::size_t n = 0;
    return plat::read_own_file(path.c_str(), nullptr, 0, &n) != ENOENT;
}

// A file of ours that holds exactly these bytes.
bool holds(const std::string& path, const BYTE* data, DWORD len) {
    std::vector<BYTE> have(static_cast<std::size_t>(len) + 1);
    std::size_t n = 0;
    if (plat::read_own_file(path.c_str(), have.data(), have.size(), &n) != 0) return false;
    return n == len && std::memcmp(have.data(), data, len) == 0;
}

std::string entry_path() {
    bool off = false;
    int err = 0;
    const std::string dir = directory(&off, &err);
    if (dir.empty()) return "";
    return dir + "/" + stem(owner) + ".hdcp";
}

bool erased(const BYTE* b, DWORD n) {
    for (DWORD i = 0; i < n; ++i)
        if (b[i] != 0xFF) return false;
    return true;
}

}  // namespace

bool backup_flash(BYTE bus, BYTE devfn, const BYTE* data, DWORD len) {
    owner.bus = bus;
    owner.devfn = devfn;
    owner.ids[0] = config_word(bus, devfn, 0x00);
    owner.ids[1] = config_word(bus, devfn, 0x02);
    owner.ids[2] = config_word(bus, devfn, 0x2C);
    owner.ids[3] = config_word(bus, devfn, 0x2E);
    have_owner = true;
    nheld = 0;
    last_backup.clear();
    bool off = false;
    int err = 0;
    const std::string dir = directory(&off, &err);
    if (off) {
        std::fprintf(stderr,
                     "hvburn: HVBURN_BACKUP_DIR=off: the flash of %s is written without a backup; "
                     "HDCP keys are kept in memory only while it is erased\n",
                     where(owner).c_str());
        return true;
    }
    const char* shown = plat::setting("HVBURN_BACKUP_DIR");
    if (shown == nullptr || *shown == '\0') shown = "hvburn-backup";
    if (err != 0) {
        std::fprintf(stderr,
                     "hvburn: no backup of the flash of %s: directory %s: %s; not writing it\n",
                     where(owner).c_str(), shown, std::strerror(err));
        return false;
    }
    // A new name for every backup: the next free number. When the newest backup of this adapter
    // already holds exactly these bytes (a listing run again, say), it stands for this one too.
    std::string newest;
    std::string path;
    for (int seq = 1; seq <= kMaxSequence && path.empty(); ++seq) {
        char tail[16];
        std::snprintf(tail, sizeof tail, "-%04d.rom", seq);
        const std::string p = dir + "/" + stem(owner) + tail;
        if (taken(p))
            newest = p;
        else
            path = p;
    }
    if (!newest.empty() && holds(newest, data, len)) {
        last_backup = newest;
        std::fprintf(stderr, "hvburn: the flash of %s is as backed up in %s\n",
                     where(owner).c_str(), newest.c_str());
        return true;
    }
    err = path.empty() ? EEXIST : plat::write_file_whole(path.c_str(), data, len);
    if (err != 0) {
        std::fprintf(stderr, "hvburn: no backup of the flash of %s in %s: %s; not writing it\n",
                     where(owner).c_str(), shown, std::strerror(err));
        return false;
    }
    last_backup = path;
    std::fprintf(stderr, "hvburn: the flash of %s is backed up in %s\n", where(owner).c_str(),
                 path.c_str());
    return true;
}

const char* backup_name() {
    return last_backup.c_str();
}

bool hold_hdcp(BYTE* kb, DWORD n) {
    if (n == 0 || n > kMaxKept) return true;
    const std::string path = have_owner ? entry_path() : "";
    BYTE entry[kMaxKept];
    std::size_t got = 0;
    const bool have_entry = !path.empty() &&
                            plat::read_own_file(path.c_str(), entry, sizeof entry, &got) == 0 &&
                            got == n && !erased(entry, n);
    // Programming only clears bits: a kilobyte erased by a run that was cut off, or cut off
    // while it was put back, has every one bit of the entry still set.
    bool from_entry = have_entry;
    for (DWORD i = 0; i < n && from_entry; ++i) from_entry = (kb[i] & entry[i]) == entry[i];
    if (from_entry && std::memcmp(kb, entry, n) != 0) {
        std::memcpy(kb, entry, n);
        std::fprintf(stderr,
                     "hvburn: the HDCP area of %s was left erased by an interrupted run; it is "
                     "programmed from %s\n",
                     where(owner).c_str(), path.c_str());
    } else if (!from_entry && !erased(kb, n) && !path.empty()) {
        if (const int err = plat::write_file_whole(path.c_str(), kb, n); err != 0) {
            std::fprintf(stderr,
                         "hvburn: cannot keep the HDCP area of %s in %s: %s; not writing it\n",
                         where(owner).c_str(), path.c_str(), std::strerror(err));
            return false;
        }
    }
    std::memcpy(held, kb, n);
    nheld = n;
    return true;
}

const BYTE* held_hdcp(DWORD n) {
    return nheld == n && n != 0 ? held : nullptr;
}

void retire_hdcp() {
    nheld = 0;
    if (!have_owner) return;
    const std::string path = entry_path();
    if (!path.empty()) (void)plat::remove_file(path.c_str());
}
