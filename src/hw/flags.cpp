// Process-wide switches and findings, and the debug printer.
#include "hw/flags.h"

#include <cstdarg>
#include <cstdio>

int force = 0;
int uncheck = 0;
int debugMode = 0;
int DualVGA = 0;
std::uint8_t host_clk_override_flag = 0;

void dprintf(const char* fmt, ...) {
    if (!debugMode) return;
    va_list ap;
    va_start(ap, fmt);
    std::vprintf(fmt, ap);
    va_end(ap);
    std::fflush(stdout);
}
