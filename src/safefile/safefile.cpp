/*
 * Reads, writes and removes files by name, and refuses to write over or remove anything but a
 * regular file. An output passes from the caller's stdio stream through put() into a temporary
 * file's descriptor, and commit() turns that file into the named one. The calls go open(), writes
 * to stream(), then commit(); discard() undoes an unfinished output and also runs from fail(), the
 * destructor and the start of open(). Functions return false on failure and leave a one-line
 * reason in *error.
 */
#include "safefile/safefile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace safefile {
namespace {

// What a name holds when it is not a regular file, as the end of a message; "" for a regular file
// or none at all.
std::string not_regular(const struct stat& st) {
    if (S_ISREG(st.st_mode)) return "";
    // This case can be met because the callers fill st with lstat(); stat() would describe the
    // link's target.
    if (S_ISLNK(st.st_mode)) return "it is a symbolic link";
    if (S_ISDIR(st.st_mode)) return "it is a directory";
    return "it is not a regular file";
}

// The name must hold nothing or a regular file; the rename replaces that name, never what a link
// there points to, but a planted link means the user named a file someone else chose.
bool check_name(const std::string& path, std::string* why) {
    const std::string base = std::filesystem::path(path).filename().string();
    // A path ending in a slash has an empty filename, so "out/" is refused here without asking the
    // file system.
    if (base.empty() || base == "." || base == "..") {
        *why = "it is a directory";
        return false;
    }
    struct stat st {};
    if (lstat(path.c_str(), &st) == 0) {
        *why = not_regular(st);
        // An empty reason is the verdict "regular file", so the message doubles as the result.
        return why->empty();
    }
    if (errno == ENOENT) return true;
    *why = std::strerror(errno);
    return false;
}

}  // namespace

// The type is checked on the open descriptor, so the file checked is the file read. A link to a
// regular file is followed. When opening or the type check fails, *out is untouched; after a later
// failure it holds what was read so far.
bool read(const std::string& path, std::size_t limit, std::string* out, std::string* error) {
    // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        *error = path + ": " + std::strerror(errno);
        return false;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        *error =
            path + ": " + (S_ISDIR(st.st_mode) ? "it is a directory" : "it is not a regular file");
        ::close(fd);
        return false;
    }
    out->clear();
    char buf[1 << 16];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *error = path + ": " + std::strerror(errno);
            ::close(fd);
            return false;
        }
        if (n == 0) break;
        // Counts bytes really read, not st_size, so a file that grows meanwhile is still bounded.
        // With a limit of 65536, one full buffer passes and a single byte more fails before it is
        // appended.
        if (out->size() + static_cast<std::size_t>(n) > limit) {
            *error = path + ": longer than " + std::to_string(limit) + " bytes";
            ::close(fd);
            return false;
        }
        out->append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return true;
}

// Builds the message from path_, then drops the temporary file. The constant false lets callers
// return the call itself.
bool Output::fail(const std::string& why, std::string* error) {
    *error = "cannot write " + path_ + ": " + why;
    discard();
    return false;
}

// Looks at the name only: nothing is created, so a directory without write permission shows up
// later, in open().
bool can_write(const std::string& path, std::string* error) {
    std::string why;
    if (check_name(path, &why)) return true;
    *error = "cannot write " + path + ": " + why;
    return false;
}

bool Output::open(const std::string& path, std::string* error) {
    discard();
    // Set before the check, because fail() names path_ in its message.
    path_ = path;
    std::string why;
    if (!check_name(path, &why)) return fail(why, error);
    const std::filesystem::path p(path);
    // Appended, not prepended: GCC 12 at -O3 warns falsely (-Wrestrict) on a literal + string.
    std::string name = ".";
    // The temporary file sits in the target's own directory, since rename() cannot cross file
    // systems: "out/a.rom" gives "out/.a.rom.XXXXXX".
    name += p.filename().string();
    name += ".XXXXXX";
    tmp_ = (p.parent_path() / name).string();
    // mkostemp() replaces the X's in place, so tmp_ then holds the real name that commit() renames
    // and discard() unlinks.
    fd_ = mkostemp(tmp_.data(), O_CLOEXEC);
    if (fd_ < 0) {
        // No file was created, so discard() must find no name to unlink.
        tmp_.clear();
        return fail(std::strerror(errno), error);
    }
    // The file gets the mode a plain create would give it; mkstemp makes it private.
    const mode_t mask = umask(0);
    // umask() can be read only by setting it, so the old value goes back at once. A mask of 022
    // gives the file mode 0644.
    umask(mask);
    write_error_ = 0;
    // The stream can neither read nor seek; stdio hands its buffer to put() and fclose() calls
    // end().
    const cookie_io_functions_t io = {nullptr, put, nullptr, end};
    if (fchmod(fd_, 0666 & ~mask) != 0 || (f_ = fopencookie(this, "w", io)) == nullptr)
        return fail(std::strerror(errno), error);
    return true;
}

// Stdio's write callback: repeats short writes until all n bytes are out, and keeps the first
// errno for commit() to report.
ssize_t Output::put(void* self, const char* data, std::size_t n) {
    auto* o = static_cast<Output*>(self);
    std::size_t done = 0;
    while (done < n) {
        const ssize_t w = ::write(o->fd_, data + done, n - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            if (o->write_error_ == 0) o->write_error_ = w < 0 ? errno : EIO;
            return -1;
        }
        done += static_cast<std::size_t>(w);
    }
    return static_cast<ssize_t>(n);
}

int Output::end(void* self) {
    auto* o = static_cast<Output*>(self);
    const int r = o->fd_ >= 0 ? ::close(o->fd_) : 0;
    // Cleared even when close() fails, so that discard() does not close the same number again.
    o->fd_ = -1;
    return r;
}

bool Output::commit(std::string* error) {
    if (f_ == nullptr) return fail("it is not open", error);
    int e = 0;
    // The flush must come before fsync(), which knows nothing of bytes still in stdio's buffer.
    // ferror() also catches an earlier failed write that the caller did not check.
    if (std::fflush(f_) != 0 || std::ferror(f_))
        e = write_error_ != 0 ? write_error_ : EIO;
    else if (fsync(fd_) != 0)
        e = errno;
    // The stream is closed even after an error, and the earlier error is the one reported.
    if (std::fclose(f_) != 0 && e == 0) e = errno;
    f_ = nullptr;
    if (e != 0) return fail(std::strerror(e), error);
    if (std::rename(tmp_.c_str(), path_.c_str()) != 0) return fail(std::strerror(errno), error);
    // The temporary name is gone; an empty tmp_ keeps the destructor from unlinking it.
    tmp_.clear();
    // The rename is durable once the directory is.
    std::filesystem::path dir = std::filesystem::path(path_).parent_path();
    if (dir.empty()) dir = ".";
    const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // EINVAL is let through: it means this directory does not support syncing. The rename has
    // already happened, so failures here bypass fail().
    if (dfd < 0 || (fsync(dfd) != 0 && errno != EINVAL)) {
        const int de = errno;
        if (dfd >= 0) ::close(dfd);
        *error = "cannot write " + path_ + ": its directory: " + std::strerror(de);
        return false;
    }
    ::close(dfd);
    return true;
}

void Output::discard() {
    if (f_ != nullptr) {
        std::fclose(f_);
        f_ = nullptr;
    }
    // fclose() has already closed the descriptor through end(); this serves an open() that failed
    // before the stream existed.
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    if (!tmp_.empty()) {
        ::unlink(tmp_.c_str());
        tmp_.clear();
    }
}

bool write(const std::string& path, std::string_view bytes, std::string* error) {
    Output out;
    if (!out.open(path, error)) return false;
    // Empty input skips fwrite(), whose count of 0 would say nothing, and still commits an empty
    // file.
    if (!bytes.empty() &&
        std::fwrite(bytes.data(), 1, bytes.size(), out.stream()) != bytes.size()) {
        // Saved first, because discard() makes calls that may change errno.
        const int e = errno;
        out.discard();
        *error = "cannot write " + path + ": " + std::strerror(e != 0 ? e : EIO);
        return false;
    }
    return out.commit(error);
}

bool remove(const std::string& path, std::string* error) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return true;
        *error = "cannot write " + path + ": " + std::strerror(errno);
        return false;
    }
    if (std::string why = not_regular(st); !why.empty()) {
        *error = "cannot write " + path + ": " + why;
        return false;
    }
    // ENOENT here means the file vanished after lstat(), which is the result wanted anyway.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        *error = "cannot write " + path + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

}  // namespace safefile
