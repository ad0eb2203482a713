// The ATI commands that are not built yet: each says so where diagnostics go and reports failure.
#include "ati/aticmd.h"

#include <cstdio>

namespace {
int not_built(const char* what) {
    std::fflush(stdout);
    std::fprintf(stderr, "hvburn: the ATI %s command is not built yet\n", what);
    return 1;
}
}  // namespace

int ComLnInfo() {
    return not_built("adapter listing");
}

int ComLnProgram(const char* /*num*/, const char* /*fn*/, const char* /*rb*/, int /*mac*/) {
    return not_built("program");
}
