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

bool FlashStorage::open(const std::filesystem::path& path, std::uint32_t size, std::string* error) {
    path_ = path;
    size_ = size;
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0644);
    if (fd < 0) {
        *error = "cannot open image '" + path.string() + "': " + std::strerror(errno);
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
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) {
        *error = "cannot map image '" + path.string() + "': " + std::strerror(errno);
        close(fd);
        return false;
    }
    fd_ = fd;
    cells_ = static_cast<std::uint8_t*>(p);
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
        if (s.offset != off || s.times == 0 || (v & s.mask) == s.mask) continue;
        // This program still fails; after it the cell takes the next one.
        if (--s.times == 0) s.mask = 0;
    }
}

std::uint8_t FlashStorage::read(std::uint32_t off) const {
    if (size_ == 0) return 0xFF;
    off %= size_;
    return cells_[off] | stuck_mask(off);
}

void FlashStorage::program(std::uint32_t off, std::uint8_t v) {
    if (size_ == 0) return;
    off %= size_;
    std::uint8_t next = cells_[off] & static_cast<std::uint8_t>(v | stuck_mask(off));
    if (!stuck_.empty()) wear(off, v);
    if (next != cells_[off]) {
        cells_[off] = next;
        ++changes_;
    }
}

void FlashStorage::store(std::uint32_t off, std::uint8_t v) {
    if (size_ == 0) return;
    off %= size_;
    const std::uint8_t want = v;
    v |= stuck_mask(off);
    if (!stuck_.empty()) wear(off, want);
    if (cells_[off] != v) {
        cells_[off] = v;
        ++changes_;
    }
}

void FlashStorage::erase(std::uint32_t off, std::uint32_t len) {
    if (off >= size_) return;
    if (len > size_ - off) len = size_ - off;
    std::memset(cells_ + off, 0xFF, len);
    ++changes_;
}

void FlashStorage::sync() const {
    if (cells_ != nullptr) msync(cells_, size_, MS_SYNC);
}

}  // namespace sim
