// The NV engine's output routine.
#include "nv/print.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

WORD ZEPHLOW_PRINTF(const char* msg, ...) {
    char line[kZephlowLine];
    va_list ap;
    va_start(ap, msg);
    int n = std::vsnprintf(line, sizeof line, msg, ap);
    va_end(ap);
    if (n < 0) return 0;
    if (n < kZephlowLine) {
        std::fputs(line, stdout);
        return static_cast<WORD>(n);
    }
    // Longer than the line buffer: formatted again into room of its own and written whole, so
    // that a long file name neither overruns the line nor loses the line end.
    char* whole = static_cast<char*>(std::malloc(static_cast<std::size_t>(n) + 1));
    if (whole == nullptr) {
        std::fputs(line, stdout);
        return kZephlowLine - 1;
    }
    va_start(ap, msg);
    std::vsnprintf(whole, static_cast<std::size_t>(n) + 1, msg, ap);
    va_end(ap);
    std::fputs(whole, stdout);
    std::free(whole);
    return n > 0xFFFF ? 0xFFFF : static_cast<WORD>(n);
}
