/*
 * Stops the program from writing, replacing or removing the simulated machine's flash image files
 * through the C library calls wrapped here. protect() stores the list of images, and each wrapper
 * asks refused() about its path before it hands the call on to the real function. Files are
 * compared by device and inode, not by name, so a hard link or another spelling of the path is
 * caught too. Until protect() has run the list is empty and every call goes through.
 */
#include "guard.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

namespace simguard {
namespace {

std::vector<sim::Machine::ImageFile> g_images;

// Refuses the call when `path` (seen from `dirfd`) is an image: says so once per call.
bool refused(int dirfd, const char* path, bool follow) {
    // A null path is left to the real call; freopen, for one, accepts it.
    if (g_images.empty() || path == nullptr) return false;
    struct stat st {};
    // A path that cannot be looked up, such as a file about to be created, is no existing image.
    // The real call then reports whatever error there is.
    if (fstatat(dirfd, path, &st, follow ? 0 : AT_SYMLINK_NOFOLLOW) != 0) return false;
    for (const auto& img : g_images)
        if (img.dev == st.st_dev && img.ino == st.st_ino) {
            std::fprintf(stderr,
                         "hvburn-sim: %s is the flash image %s of the simulated machine; "
                         "refused to write it\n",
                         path, img.path.c_str());
            // Set after the message, since fprintf may itself change errno and the caller must see
            // this value.
            errno = ETXTBSY;
            return true;
        }
    return false;
}

// O_RDONLY with O_TRUNC counts as writing because it can still empty the file. O_RDONLY with
// O_CREAT does not, since it leaves an existing file's contents alone.
bool writes(int flags) {
    return (flags & O_ACCMODE) != O_RDONLY || (flags & O_TRUNC) != 0;
}

// "r" and "rb" only read; "r+", "rb+", "w" and "a" all count as writing.
bool writes(const char* mode) {
    return mode != nullptr && (mode[0] != 'r' || std::strchr(mode, '+') != nullptr);
}

}  // namespace

// A later call replaces the whole list, so only the images of the machine given last are guarded.
void protect(const sim::Machine& m) {
    g_images = m.image_files();
}

// Makes the same comparison as refused() but prints no message, for a caller that wants to decide
// for itself. *which is set only when the answer is true.
bool is_image(const char* path, bool follow, std::string* which) {
    struct stat st {};
    if (fstatat(AT_FDCWD, path, &st, follow ? 0 : AT_SYMLINK_NOFOLLOW) != 0) return false;
    for (const auto& img : g_images)
        if (img.dev == st.st_dev && img.ino == st.st_ino) {
            *which = img.path.string();
            return true;
        }
    return false;
}

}  // namespace simguard

// The wrapped calls. Each checks, then does what it was asked through the real call.
extern "C" {
// The names follow the linker's --wrap option: a call to fopen is bound to __wrap_fopen, and
// __real_fopen to the library's function. C linkage keeps the names exactly as the linker looks
// for them.
std::FILE* __real_fopen(const char* path, const char* mode);
std::FILE* __real_fopen64(const char* path, const char* mode);
std::FILE* __real_freopen(const char* path, const char* mode, std::FILE* f);
int __real_open(const char* path, int flags, ...);
int __real_open64(const char* path, int flags, ...);
int __real_openat(int dirfd, const char* path, int flags, ...);
int __real_openat64(int dirfd, const char* path, int flags, ...);
int __real_creat(const char* path, mode_t mode);
int __real_truncate(const char* path, off_t len);
int __real_rename(const char* from, const char* to);
int __real_renameat(int fromfd, const char* from, int tofd, const char* to);
int __real_renameat2(int fromfd, const char* from, int tofd, const char* to, unsigned flags);
int __real_unlink(const char* path);
int __real_unlinkat(int dirfd, const char* path, int flags);
int __real_remove(const char* path);

using simguard::refused;
using simguard::writes;

std::FILE* __wrap_fopen(const char* path, const char* mode) {
    if (writes(mode) && refused(AT_FDCWD, path, true)) return nullptr;
    return __real_fopen(path, mode);
}
std::FILE* __wrap_fopen64(const char* path, const char* mode) {
    if (writes(mode) && refused(AT_FDCWD, path, true)) return nullptr;
    return __real_fopen64(path, mode);
}
std::FILE* __wrap_freopen(const char* path, const char* mode, std::FILE* f) {
    if (writes(mode) && refused(AT_FDCWD, path, true)) return nullptr;
    return __real_freopen(path, mode, f);
}

// open's mode is there only when the call creates a file.
#define HV_MODE_ARG(flags, mode)                     \
    mode_t mode = 0;                                 \
    if (((flags) & (O_CREAT | O_TMPFILE)) != 0) {    \
        va_list ap;                                  \
        va_start(ap, flags);                         \
        mode = static_cast<mode_t>(va_arg(ap, int)); \
        va_end(ap);                                  \
    }

// With O_NOFOLLOW the check looks at a symbolic link itself, as the real call does; without it, a
// link that leads to an image is refused. When no mode was passed, the 0 handed on is ignored.
int __wrap_open(const char* path, int flags, ...) {
    HV_MODE_ARG(flags, mode)
    if (writes(flags) && refused(AT_FDCWD, path, (flags & O_NOFOLLOW) == 0)) return -1;
    return __real_open(path, flags, mode);
}
int __wrap_open64(const char* path, int flags, ...) {
    HV_MODE_ARG(flags, mode)
    if (writes(flags) && refused(AT_FDCWD, path, (flags & O_NOFOLLOW) == 0)) return -1;
    return __real_open64(path, flags, mode);
}
// The same dirfd serves the check and the real call, so a relative path means the same file in
// both.
int __wrap_openat(int dirfd, const char* path, int flags, ...) {
    HV_MODE_ARG(flags, mode)
    if (writes(flags) && refused(dirfd, path, (flags & O_NOFOLLOW) == 0)) return -1;
    return __real_openat(dirfd, path, flags, mode);
}
int __wrap_openat64(int dirfd, const char* path, int flags, ...) {
    HV_MODE_ARG(flags, mode)
    if (writes(flags) && refused(dirfd, path, (flags & O_NOFOLLOW) == 0)) return -1;
    return __real_openat64(dirfd, path, flags, mode);
}
int __wrap_creat(const char* path, mode_t mode) {
    // creat has no flags to test: it always opens for writing and truncates.
    if (refused(AT_FDCWD, path, true)) return -1;
    return __real_creat(path, mode);
}
int __wrap_truncate(const char* path, off_t len) {
    if (refused(AT_FDCWD, path, true)) return -1;
    return __real_truncate(path, len);
}
// A rename neither replaces nor moves an image name.
int __wrap_rename(const char* from, const char* to) {
    // Both names are looked up without following links, because rename acts on a link itself.
    // Replacing an image would leave its path leading to a different inode, one the list does not
    // know. A target that does not exist yet passes.
    if (refused(AT_FDCWD, to, false) || refused(AT_FDCWD, from, false)) return -1;
    return __real_rename(from, to);
}
int __wrap_renameat(int fromfd, const char* from, int tofd, const char* to) {
    if (refused(tofd, to, false) || refused(fromfd, from, false)) return -1;
    return __real_renameat(fromfd, from, tofd, to);
}
// An exchange of two names through flags is covered as well, since an image on either side is
// refused.
int __wrap_renameat2(int fromfd, const char* from, int tofd, const char* to, unsigned flags) {
    if (refused(tofd, to, false) || refused(fromfd, from, false)) return -1;
    return __real_renameat2(fromfd, from, tofd, to, flags);
}
int __wrap_unlink(const char* path) {
    // Removing a symbolic link that points to an image is allowed, as the image stays; removing
    // any hard link of the image is refused.
    if (refused(AT_FDCWD, path, false)) return -1;
    return __real_unlink(path);
}
int __wrap_unlinkat(int dirfd, const char* path, int flags) {
    if (refused(dirfd, path, false)) return -1;
    return __real_unlinkat(dirfd, path, flags);
}
int __wrap_remove(const char* path) {
    if (refused(AT_FDCWD, path, false)) return -1;
    return __real_remove(path);
}
}
