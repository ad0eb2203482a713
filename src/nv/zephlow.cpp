// The NV engine is not built yet: it says so where diagnostics go and reports failure.
#include "nv/zephlow.h"

#include <cstdio>

int zephlow(int /*argc*/, char** /*argv*/) {
    std::fflush(stdout);
    std::fputs("hvburn: the NV engine is not built yet\n", stderr);
    return 1;
}
