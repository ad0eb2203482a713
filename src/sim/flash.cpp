/*
 * Keeps a part's cells as a shared mapping of an image file and applies the bit physics to them.
 * open() walks to the image one directory at a time, fills a short file up to the part's size with
 * FFh and only then maps it. program_slow() and store() work out the new cell value from the stuck
 * bits first, let wear() count the attempt afterwards, and bump changes_ when the cell really
 * changes. plain_ decides whether the header's one-load paths apply, so it is worked out again
 * whenever the mapping or the stuck-bit list is replaced.
 */
#include "sim/flash.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace sim {

FlashStorage::~FlashStorage() {
    if (cells_ != nullptr) {
        msync(cells_, size_, MS_SYNC);
        munmap(cells_, size_);
    }
    if (fd_ >= 0) close(fd_);
}

namespace {

// Opens the image `name` below the directory `dirfd` without leaving it: no absolute name, no
// "..", no symbolic link on the way or at the end, nothing but a regular file (created when
// absent). On error: -1 and *why.
int open_inside(int dirfd, const std::string& name, std::string* why) {
    if (name.empty() || name[0] == '/') {
        *why = "must be a name relative to the machine file's directory";
        return -1;
    }
    std::vector<std::string> parts;
    for (std::size_t at = 0; at <= name.size();) {
        std::size_t end = name.find('/', at);
        if (end == std::string::npos) end = name.size();
        std::string part = name.substr(at, end - at);
        if (part == "..") {
            *why = "must stay inside the machine file's directory";
            return -1;
        }
        // Empty parts and "." name the directory already reached, so "a//./b.rom" is walked as a,
        // then b.rom.
        if (!part.empty() && part != ".") parts.push_back(part);
        at = end + 1;
    }
    if (parts.empty() || name.back() == '/') {
        *why = "is a directory";
        return -1;
    }
    // The walk holds the directory it has reached; leave() lets go of it (never of the caller's)
    // and gives `fd` back.
    int at = dirfd;
    auto leave = [&](int fd) {
        if (at != dirfd) close(at);
        return fd;
    };
    for (std::size_t k = 0; k + 1 < parts.size(); ++k) {
        // Each step opens one name relative to the directory held. O_NOFOLLOW covers just the last
        // name of a path, so the whole path in one call would still follow links on the way.
        const int next =
            openat(at, parts[k].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) {
            *why = errno == ENOTDIR || errno == ELOOP
                       ? "leads through '" + parts[k] + "', which is not a directory of its own"
                       : std::string("cannot be opened: ") + std::strerror(errno);
            return leave(-1);
        }
        leave(0);
        at = next;
    }
    const char* last = parts.back().c_str();
    // Looked at before it is opened: opening a device or a FIFO can itself have effects.
    struct stat st {};
    if (fstatat(at, last, &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode)) {
        *why = S_ISLNK(st.st_mode)   ? "is a symbolic link"
               : S_ISDIR(st.st_mode) ? "is a directory"
                                     : "is not a regular file";
        return leave(-1);
    }
    const int fd = openat(at, last, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd < 0) {
        *why = errno == ELOOP ? "is a symbolic link"
                              : std::string("cannot be opened: ") + std::strerror(errno);
        return leave(-1);
    }
    // The name can come to mean another file between the look and the open, so the opened
    // descriptor itself is checked too.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        *why = "is not a regular file";
        return leave(-1);
    }
    return leave(fd);
}

}  // namespace

bool FlashStorage::open(const std::filesystem::path& dir, const std::string& name,
                        std::uint32_t size, std::string* error) {
    const std::filesystem::path path = dir / name;
    path_ = path;
    size_ = size;
    const int dirfd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dirfd < 0) {
        *error = "cannot open image '" + name + "': " + std::strerror(errno);
        return false;
    }
    std::string why;
    const int fd = open_inside(dirfd, name, &why);
    close(dirfd);
    if (fd < 0) {
        *error = "image '" + name + "' " + why;
        return false;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        *error = "cannot read image '" + path.string() + "': " + std::strerror(errno);
        close(fd);
        return false;
    }
    auto have = static_cast<std::uint64_t>(st.st_size);
    if (have > size) {
        *error = "image '" + path.string() + "' holds " + std::to_string(have) +
                 " bytes, more than the part's " + std::to_string(size);
        close(fd);
        return false;
    }
    if (have < size) {
        // A new part, or a short BIOS file dropped in by hand: the cells past it are erased.
        std::vector<std::uint8_t> ff(size - have, 0xFF);
        if (pwrite(fd, ff.data(), ff.size(), static_cast<off_t>(have)) !=
            static_cast<ssize_t>(ff.size())) {
            *error = "cannot extend image '" + path.string() + "': " + std::strerror(errno);
            close(fd);
            return false;
        }
    }
    // Mapped after the file has its full size, since touching a mapped page wholly past the end of
    // a file raises SIGBUS.
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) {
        *error = "cannot map image '" + path.string() + "': " + std::strerror(errno);
        close(fd);
        return false;
    }
    fd_ = fd;
    cells_ = static_cast<std::uint8_t*>(p);
    // For 0x20000 the mask is 0x1FFFF; for 0x18000 the test gives 0x10000, so the mask stays 0 and
    // wrap() takes the modulo.
    mask_ = size > 1 && (size & (size - 1)) == 0 ? size - 1 : 0;
    plain_ = plain();
    return true;
}

bool FlashStorage::identity(dev_t* dev, ino_t* ino) const {
    struct stat st {};
    if (fd_ < 0 || fstat(fd_, &st) != 0) return false;
    *dev = st.st_dev;
    *ino = st.st_ino;
    return true;
}

std::uint8_t FlashStorage::stuck_mask(std::uint32_t off) const {
    std::uint8_t m = 0;
    for (const StuckBits& s : stuck_)
        if (s.offset == off) m |= s.mask;
    return m;
}

void FlashStorage::wear(std::uint32_t off, std::uint8_t v) {
    for (StuckBits& s : stuck_) {
        // A value that leaves all of the entry's bits at 1 asks nothing of the weak cell and does
        // not use up a failure.
        if (s.offset != off || s.times == 0 || (v & s.mask) == s.mask) continue;
        // This program still fails; after it the cell takes the next one.
        if (--s.times == 0) s.mask = 0;
    }
}

std::uint8_t FlashStorage::read_slow(std::uint32_t off) const {
    if (size_ == 0) return 0xFF;
    off = wrap(off);
    return cells_[off] | stuck_mask(off);
}

void FlashStorage::program_slow(std::uint32_t off, std::uint8_t v) {
    if (size_ == 0) return;
    off = wrap(off);
    // A cell at FFh programmed with 00h under a stuck mask of 04h becomes 04h. This is settled
    // before wear() runs, because the last counted failure releases the mask and must itself still
    // fail.
    std::uint8_t next = cells_[off] & static_cast<std::uint8_t>(v | stuck_mask(off));
    if (!stuck_.empty()) wear(off, v);
    if (next != cells_[off]) {
        cells_[off] = next;
        ++changes_;
    }
}

void FlashStorage::store(std::uint32_t off, std::uint8_t v) {
    if (size_ == 0) return;
    off = wrap(off);
    const std::uint8_t want = v;
    v |= stuck_mask(off);
    // wear() gets the value asked for, since v by now has the stuck bits set and would not look
    // like a failed attempt.
    if (!stuck_.empty()) wear(off, want);
    if (cells_[off] != v) {
        cells_[off] = v;
        ++changes_;
    }
}

void FlashStorage::erase(std::uint32_t off, std::uint32_t len) {
    if (off >= size_) return;
    // Compared by subtraction, as off + len could wrap past 32 bits. An erase stops at the part's
    // end and does not fold back to its start.
    if (len > size_ - off) len = size_ - off;
    std::memset(cells_ + off, 0xFF, len);
    ++changes_;
}

void FlashStorage::sync() const {
    if (cells_ != nullptr) msync(cells_, size_, MS_SYNC);
}

}  // namespace sim
