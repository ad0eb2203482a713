/*
 * Forwards allocation and stream calls to the real functions while keeping two sets of pointers
 * still outstanding. The wrappers add entries only between track_begin and track_end, and a free
 * or fclose removes its entry. What remains at track_end is released or merely forgotten.
 */
#include "track.h"

#include <cstdio>
#include <cstdlib>
#include <unordered_set>

extern "C" {
void* __real_malloc(std::size_t n);
void* __real_calloc(std::size_t n, std::size_t size);
void __real_free(void* p);
FILE* __real_fopen(const char* name, const char* mode);
FILE* __real_fdopen(int fd, const char* mode);
int __real_fclose(FILE* f);
}

namespace {

bool tracking = false;

// Built on first use, and never destroyed: frees may come after static destructors have run.
std::unordered_set<void*>& blocks() {
    static auto* s = new std::unordered_set<void*>;
    return *s;
}
std::unordered_set<FILE*>& files() {
    static auto* s = new std::unordered_set<FILE*>;
    return *s;
}

}  // namespace

extern "C" {

void* __wrap_malloc(std::size_t n) {
    void* p = __real_malloc(n);
    if (tracking && p != nullptr) blocks().insert(p);
    return p;
}

void* __wrap_calloc(std::size_t n, std::size_t size) {
    void* p = __real_calloc(n, size);
    if (tracking && p != nullptr) blocks().insert(p);
    return p;
}

void __wrap_free(void* p) {
    // The entry must go, or track_end(true) would free this block a second time. Blocks from
    // before track_begin are not in the set, and erasing them does nothing.
    if (p != nullptr && !blocks().empty()) blocks().erase(p);
    __real_free(p);
}

FILE* __wrap_fopen(const char* name, const char* mode) {
    FILE* f = __real_fopen(name, mode);
    if (tracking && f != nullptr) files().insert(f);
    return f;
}

// The BIOS files come through fdopen, after their type has been checked on the descriptor.
FILE* __wrap_fdopen(int fd, const char* mode) {
    FILE* f = __real_fdopen(fd, mode);
    if (tracking && f != nullptr) files().insert(f);
    return f;
}

int __wrap_fclose(FILE* f) {
    if (f != nullptr && !files().empty()) files().erase(f);
    return __real_fclose(f);
}

}  // extern "C"

namespace fz {

void track_begin() {
    blocks().clear();
    files().clear();
    tracking = true;
}

void track_end(bool release) {
    tracking = false;
    if (release) {
        // Calling the real functions keeps the sets unchanged while they are iterated. Files go
        // first, since closing flushes and a stream's buffer may be one of the blocks.
        for (FILE* f : files()) __real_fclose(f);
        for (void* p : blocks()) __real_free(p);
    }
    blocks().clear();
    files().clear();
}

}  // namespace fz
