// Files written whole, the same on real hardware and on the simulated PC.
//
// A root program in a shared directory must never write through a name someone else planted:
// every file is made under a fresh temporary name (mkstemp: O_CREAT | O_EXCL, so no link is ever
// followed), written and fsync'd, and renamed over the final name, which replaces a planted
// symlink instead of following it. The directory is fsync'd too, so after a power cut the name
// holds either the old file or the whole new one.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform.h"

#ifndef HVBURN_DATADIR_FROM_BINDIR
#error \
    "HVBURN_DATADIR_FROM_BINDIR (the data directory, relative to the program's) comes from the build"
#endif

namespace plat {
namespace {

std::string dir_of(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string base_of(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

int write_all(int fd, const void* data, std::size_t len) {
    const auto* p = static_cast<const unsigned char*>(data);
    while (len > 0) {
        const ssize_t n = ::write(fd, p, len);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return EIO;
        p += n;
        len -= static_cast<std::size_t>(n);
    }
    return 0;
}

// What the final name holds now: nothing, a regular file or a symlink may be replaced; anything
// else is not ours to replace.
int check_target(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? 0 : errno;
    if (S_ISLNK(st.st_mode)) return 0;  // replaced by the rename, never followed
    if (S_ISDIR(st.st_mode)) return EISDIR;
    if (!S_ISREG(st.st_mode)) return EINVAL;
    return 0;
}

// fsync of a directory, after a rename in it; 0 or an errno value.
int sync_dir(const char* dir) {
    const int fd = ::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno;
    int err = ::fsync(fd) == 0 ? 0 : errno;
    // Some file systems cannot sync a directory; the rename itself has still happened.
    if (err == EINVAL || err == EROFS) err = 0;
    ::close(fd);
    return err;
}

}  // namespace

int write_file_whole(const char* path, const void* data, std::size_t len) {
    if (path == nullptr || *path == '\0') return ENOENT;
    const std::string final_name = path;
    if (const int err = check_target(final_name); err != 0) return err;
    const std::string dir = dir_of(final_name);
    std::string tmp = dir + "/." + base_of(final_name) + ".XXXXXX";
    std::vector<char> name(tmp.begin(), tmp.end());
    name.push_back('\0');
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return errno;
    tmp = name.data();
    // mkstemp makes the file 0600; a file the user asked for gets the usual mode under umask.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    int err = ::fchmod(fd, 0666 & ~mask) == 0 ? 0 : errno;
    if (err == 0) err = write_all(fd, data, len);
    if (err == 0 && ::fsync(fd) != 0) err = errno;
    if (::close(fd) != 0 && err == 0) err = errno;
    // Checked again just before the rename: the name may have changed while the file was written.
    if (err == 0) err = check_target(final_name);
    if (err == 0 && ::rename(tmp.c_str(), final_name.c_str()) != 0) err = errno;
    if (err != 0) {
        ::unlink(tmp.c_str());
        return err;
    }
    return sync_dir(dir.c_str());
}

int remove_file(const char* path) {
    struct stat st {};
    if (::lstat(path, &st) != 0) return errno == ENOENT ? 0 : errno;
    if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) return EINVAL;
    if (::unlink(path) != 0) return errno == ENOENT ? 0 : errno;
    return sync_dir(dir_of(path).c_str());
}

namespace {

// Up to max bytes from fd into buf; *len counts them. 0 at the end of the file or of buf.
int read_up_to(int fd, unsigned char* buf, std::size_t max, std::size_t* len) {
    while (*len < max) {
        const ssize_t n = ::read(fd, buf + *len, max - *len);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) break;
        *len += static_cast<std::size_t>(n);
    }
    return 0;
}

// A regular file opened for reading: never through a symlink, and O_NONBLOCK so that a FIFO at
// the name cannot hold the open until some writer comes. -1 with *err set otherwise.
int open_regular(const char* path, struct stat* st, int* err) {
    const int fd = ::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        *err = errno;
        return -1;
    }
    *err = ::fstat(fd, st) == 0 ? 0 : errno;
    if (*err == 0 && !S_ISREG(st->st_mode)) *err = S_ISDIR(st->st_mode) ? EISDIR : EINVAL;
    if (*err != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

int can_write_whole(const char* path) {
    if (path == nullptr || *path == '\0') return ENOENT;
    if (const int err = check_target(path); err != 0) return err;
    // The effective user decides, as it will for the temporary file; for root only a read-only
    // file system or a missing directory says no.
    if (::faccessat(AT_FDCWD, dir_of(path).c_str(), W_OK | X_OK, AT_EACCESS) != 0) return errno;
    return 0;
}

int read_regular_file(const char* path, void* buf, std::size_t max, std::size_t* len) {
    *len = 0;
    struct stat st {};
    int err = 0;
    const int fd = open_regular(path, &st, &err);
    if (fd < 0) return err;
    err = read_up_to(fd, static_cast<unsigned char*>(buf), max, len);
    if (err == 0 && *len == max) {
        // One byte more says the file is larger than the reader will take.
        unsigned char more = 0;
        std::size_t extra = 0;
        err = read_up_to(fd, &more, 1, &extra);
        if (err == 0 && extra != 0) err = EFBIG;
    }
    ::close(fd);
    return err;
}

std::FILE* open_input_file(const char* path, int* err) {
    // The user's own name for the file: a link they give is theirs to give, so it is followed.
    const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        *err = errno;
        return nullptr;
    }
    struct stat st {};
    *err = ::fstat(fd, &st) == 0 ? 0 : errno;
    if (*err == 0 && !S_ISREG(st.st_mode)) *err = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    std::FILE* f = *err == 0 ? ::fdopen(fd, "rb") : nullptr;
    if (f == nullptr) {
        if (*err == 0) *err = errno;
        ::close(fd);
    }
    return f;
}

int read_own_file(const char* path, void* buf, std::size_t max, std::size_t* len) {
    *len = 0;
    struct stat st {};
    int err = 0;
    const int fd = open_regular(path, &st, &err);
    if (fd < 0) return err;
    if (st.st_uid != ::geteuid()) err = EPERM;
    if (err == 0) err = read_up_to(fd, static_cast<unsigned char*>(buf), max, len);
    ::close(fd);
    return err;
}

const char* file_error_reason(int err) {
    // The errno values these functions give for their own refusals say little by themselves.
    switch (err) {
        case ELOOP:
            return "a symbolic link, not followed";
        case EINVAL:
            return "not a regular file";
        default:
            return std::strerror(err);
    }
}

void report_file_error(const char* path, int err) {
    std::fprintf(stderr, "hvburn: %s: %s\n", *path != '\0' ? path : "(an empty file name)",
                 file_error_reason(err));
    std::fflush(stderr);
}

int installed_file(const char* name, char* path, std::size_t max) {
    // The kernel's own link to the program file: the real installation even when the program was
    // started through a symlink or a relative name.
    char exe[4096];
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return n < 0 ? errno : ENOENT;
    exe[n] = '\0';
    std::string dir(exe);
    dir.erase(dir.rfind('/') + 1);
    const std::string full = dir + HVBURN_DATADIR_FROM_BINDIR "/" + name;
    if (full.size() + 1 > max) return ENAMETOOLONG;
    std::memcpy(path, full.c_str(), full.size() + 1);
    return 0;
}

int make_own_dir(const char* path) {
    if (::mkdir(path, 0700) != 0 && errno != EEXIST) return errno;
    struct stat st {};
    if (::lstat(path, &st) != 0) return errno;
    if (!S_ISDIR(st.st_mode)) return ENOTDIR;
    // Nobody else may plant names in it either.
    if (st.st_uid != ::geteuid() || (st.st_mode & 022) != 0) return EPERM;
    return 0;
}

}  // namespace plat
