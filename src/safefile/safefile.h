// Files the simulator and the tools write and read.
//
// The tools run as root, often in a directory other users can write to (a capture taken in /tmp,
// a machine unpacked from a bug report). A name there may be a link planted by someone else, a
// FIFO that never ends, or /dev/zero. So an output is never opened by its name: it is written to a
// fresh temporary name beside it and renamed over the name only when every byte, the flush, the
// sync and the close have succeeded, and a name that holds anything but a regular file is refused.
// An input is read only when it is a regular file, and only up to a size no real input reaches.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>

namespace safefile {

// Machine files: the largest a capture writes (every display function with its registers) is a few
// KiB, a hand-made one with hundreds of devices still far below this.
constexpr std::size_t kMachineLimit = 1u << 20;
// lspci -xxxx dumps: an extended configuration space prints as about 14 KiB, so this holds the
// dump of some 4,000 PCI Express functions, more than any machine has.
constexpr std::size_t kDumpLimit = 64u << 20;
// ROM files: the largest flash part the simulator models holds 16 MiB.
constexpr std::size_t kRomLimit = 16u << 20;

// Reads the regular file `path`, at most `limit` bytes. On error: false, and *error is one line
// naming the file and the reason ("dump.txt: not a regular file").
bool read(const std::string& path, std::size_t limit, std::string* out, std::string* error);

// One output being written. open() refuses a name that is a symbolic link, a directory or any
// other non-regular file, and creates the temporary file; commit() makes it the named file. A file
// not committed is removed with the object. Errors are one line: "cannot write PATH: REASON".
class Output {
  public:
    Output() = default;
    ~Output() { discard(); }
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;

    bool open(const std::string& path, std::string* error);
    // The stream to write to while the output is open; nullptr otherwise.
    std::FILE* stream() const { return f_; }
    bool is_open() const { return f_ != nullptr; }
    // Flushes, syncs and closes the temporary file, renames it over the name and syncs the
    // directory. On any failure the temporary file is removed and the name keeps what it held.
    bool commit(std::string* error);
    // Drops the temporary file; the name keeps what it held.
    void discard();
    const std::string& path() const { return path_; }

  private:
    bool fail(const std::string& why, std::string* error);
    static ssize_t put(void* self, const char* data, std::size_t n);
    static int end(void* self);

    std::string path_;
    std::string tmp_;
    int fd_ = -1;
    std::FILE* f_ = nullptr;  // writes to fd_ through put(), which keeps the first error
    int write_error_ = 0;     // errno of the first write that failed
};

// Whether an output may be written at `path`: false, with *error as Output::open gives it, when
// the name holds a symbolic link, a directory or another non-regular file. A run that writes its
// output at the end asks first, so that a planted name stops it before it starts.
bool can_write(const std::string& path, std::string* error);

// The whole file in one call: open, write, commit.
bool write(const std::string& path, std::string_view bytes, std::string* error);

// Removes the regular file `path` (none there is fine); a name that holds anything else is
// refused the way Output::open refuses it.
bool remove(const std::string& path, std::string* error);

}  // namespace safefile
