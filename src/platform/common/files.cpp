// Opening the BIOS files the program commands read: the same on real hardware and on the
// simulated PC, since both read the user's files from the host's file system.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "platform/platform.h"

namespace plat {

std::FILE* open_regular_file(const char* path) {
    if (path == nullptr) return nullptr;
    // Without O_NONBLOCK, opening a FIFO would wait for a writer; the type is judged on the
    // opened file itself, so a name swapped in between cannot slip past the check.
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return nullptr;
    }
    const int fl = fcntl(fd, F_GETFL);
    if (fl < 0 || fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) {
        close(fd);
        return nullptr;
    }
    std::FILE* fp = fdopen(fd, "rb");
    if (fp == nullptr) close(fd);
    return fp;
}

}  // namespace plat
